"""Module entry, create and exec: what an import of tolvenarch sets up, and
how it fails. Every case runs in a fresh interpreter, with stand-in
LangChain packages unless the real ones are the point."""

from __future__ import annotations

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from support.scenario import assert_init_failure, module_entries, run_scenario

REPO_ROOT = Path(__file__).resolve().parents[1]

VERSION_WARNING = (
    "compile time Python version 3.12 of module 'tolvenarch' does not match runtime version 3.13"
)
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINITIALISATION = (
    "Module 'tolvenarch' has already been imported. Re-initialisation is not supported."
)

# The names the import binds after the entries that the host and create put
# there, in binding order (the stand-in langchain.agents has no __all__, so
# line 10 adds its other public names and its two submodules).
STANDIN_NAMESPACE_ORDER = [
    "__builtins__",
    "create_sql_agent",
    "SQLDatabaseToolkit",
    "SQLDatabase",
    "OpenAI",
    "AgentExecutor",
    "AgentType",
    "ChatOpenAI",
    "create_engine",
    "os",
    "initialize_agent",
    "Tool",
    "agent_toolkits",
    "agent_types",
    "pymysql",
    "DatabaseConnector",
    "AgentRunner",
    "__test__",
]

# Lets a scenario drive create and exec itself: the definition, and the
# host functions that run its slots.
CTYPES_PROLOGUE = """
import ctypes, importlib.util, sys
origin = importlib.util.find_spec("tolvenarch").origin
lib = ctypes.PyDLL(origin)
lib.PyInit_tolvenarch.restype = ctypes.c_void_p
definition = lib.PyInit_tolvenarch()
from_def_and_spec = ctypes.pythonapi.PyModule_FromDefAndSpec2
from_def_and_spec.restype = ctypes.py_object
from_def_and_spec.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.restype = ctypes.c_int
exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
API_VERSION = 1013
"""


def script(*parts: str) -> str:
    """Joins scenario pieces, each dedented on its own."""
    return "\n".join(textwrap.dedent(part) for part in parts)


def test_fresh_import_namespace(standins):
    result = run_scenario(
        """
        import builtins, importlib.util, sys
        spec = importlib.util.find_spec("tolvenarch")
        import tolvenarch
        names = list(vars(tolvenarch))
        first = names[: names.index("__builtins__")]
        functions = [n for n, v in vars(tolvenarch).items()
                     if callable(v) and getattr(v, "__self__", None) is tolvenarch]
        report(
            builtins_is_module=tolvenarch.__builtins__ is builtins,
            test=repr(tolvenarch.__test__),
            test_is_dict=type(tolvenarch.__test__) is dict,
            doc=tolvenarch.__doc__,
            functions=functions,
            first=sorted(first),
            rest=names[len(first):],
            name=tolvenarch.__name__,
            file_is_origin=tolvenarch.__file__ == spec.origin,
            loader_is_spec_loader=tolvenarch.__loader__ is tolvenarch.__spec__.loader,
            package=tolvenarch.__package__,
            in_sys_modules=sys.modules["tolvenarch"] is tolvenarch,
        )
        """,
        path=[standins.path],
    )
    data = result.data
    assert data["builtins_is_module"]
    assert data["test"] == "{}" and data["test_is_dict"]
    assert data["doc"] is None
    assert data["functions"] == []
    # What the host and create put there; no __path__ for a top-level module.
    assert data["first"] == sorted(
        ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
    )
    assert data["rest"] == STANDIN_NAMESPACE_ORDER
    assert data["name"] == "tolvenarch"
    assert data["file_is_origin"] and data["loader_is_spec_loader"]
    assert data["package"] == ""
    assert data["in_sys_modules"]
    # Importing prints nothing.
    assert result.output == ""


def test_import_again_after_removal_from_sys_modules(standins):
    data = run_scenario(
        """
        import importlib, sys, standin_registry
        import tolvenarch
        first = tolvenarch
        before = dict(vars(tolvenarch))
        runs = list(standin_registry.runs)
        # A statement that ran again would execute the stand-ins anew.
        for name in [m for m in sys.modules if m.split(".")[0] in ("langchain", "pymysql")]:
            del sys.modules[name]
        del sys.modules["tolvenarch"]
        import tolvenarch
        second = tolvenarch
        reloaded = importlib.reload(tolvenarch)
        after = vars(tolvenarch)
        report(
            identical=second is first and reloaded is first,
            registered=sys.modules["tolvenarch"] is first,
            same_names=list(after) == list(before),
            # reload() itself renews __spec__, __loader__ and __file__.
            rebound=[k for k in before if after.get(k) is not before[k]
                     and (not k.startswith("__") or k in ("__builtins__", "__test__"))],
            runs_before=runs,
            runs_after=standin_registry.runs,
        )
        """,
        path=[standins.path],
    ).data
    assert data["identical"] and data["registered"]
    assert data["same_names"]
    assert data["rebound"] == []
    assert data["runs_after"] == data["runs_before"]


def test_create_after_initialisation_returns_the_module_and_exec_refuses_another(standins):
    data = run_scenario(
        script(
            CTYPES_PROLOGUE,
            """
        import types
        import tolvenarch
        again = from_def_and_spec(definition, importlib.util.find_spec("tolvenarch"), API_VERSION)
        other = types.ModuleType("other")
        try:
            exec_def(other, definition)
            refused = None
        except BaseException as exc:
            refused = failure(exc)
        report(again_is_module=again is tolvenarch, refused=refused,
               other_names=sorted(vars(other)), still_usable=tolvenarch.__test__ == {})
            """,
        ),
        path=[standins.path],
    ).data
    assert data["again_is_module"]
    assert data["refused"]["type"] == "RuntimeError"
    assert data["refused"]["message"] == REINITIALISATION
    assert module_entries(data["refused"]) == []
    assert data["other_names"] == ["__doc__", "__loader__", "__name__", "__package__", "__spec__"]
    assert data["still_usable"]


@pytest.mark.parametrize(
    "spec_source, expected",
    [
        pytest.param(
            "types.SimpleNamespace(name='custom', loader='L', origin='O', parent='P',"
            " submodule_search_locations=['S'])",
            {
                "__name__": "custom",
                "__loader__": "L",
                "__file__": "O",
                "__package__": "P",
                "__path__": ["S"],
            },
            id="all-four-copied",
        ),
        pytest.param(
            "types.SimpleNamespace(name='custom', loader=None, origin=None, parent=None,"
            " submodule_search_locations=None)",
            {"__name__": "custom", "__loader__": None, "__file__": None, "__package__": None},
            id="none-copied-except-path",
        ),
        pytest.param(
            "types.SimpleNamespace(name='custom')",
            {"__name__": "custom", "__loader__": None, "__package__": None},
            id="missing-attributes-skipped",
        ),
    ],
)
def test_create_copies_spec_attributes(standins, spec_source, expected):
    data = run_scenario(
        script(
            CTYPES_PROLOGUE,
            f"""
        import types
        spec = {spec_source}
        module = from_def_and_spec(definition, spec, API_VERSION)
        keys = ["__name__", "__loader__", "__file__", "__package__", "__path__"]
        report(entries={{k: vars(module)[k] for k in keys if k in vars(module)}})
            """,
        ),
        path=[standins.path],
    ).data
    assert data["entries"] == expected


def test_create_failure_leaves_the_module_importable(standins):
    data = run_scenario(
        script(
            CTYPES_PROLOGUE,
            """
        import types

        class Spec:
            name = "custom"
            @property
            def origin(self):
                raise ValueError("origin unreadable")

        try:
            from_def_and_spec(definition, Spec(), API_VERSION)
            created = None
        except BaseException as exc:
            created = failure(exc)
        module, error = try_import()
        report(created=created, error=error, complete="AgentRunner" in vars(module or object))
            """,
        ),
        path=[standins.path],
    ).data
    created = data["created"]
    assert (created["type"], created["message"]) == ("ValueError", "origin unreadable")
    assert data["error"] is None and data["complete"]


@pytest.mark.parametrize(
    "value, expected_name", [(0, "tolvenarch"), (1, "__main__"), (-7, "__main__")]
)
def test_module_is_main_flag_renames_the_module(standins, value, expected_name):
    data = run_scenario(
        """
        import ctypes, importlib.util, sys
        lib = ctypes.CDLL(importlib.util.find_spec("tolvenarch").origin)
        flag = ctypes.c_int.in_dll(lib, "tolvenarch_module_is_main")
        initial = flag.value
        flag.value = PARAMS
        import tolvenarch
        report(initial=initial, after=flag.value, name=tolvenarch.__name__,
               spec_name=tolvenarch.__spec__.name,
               registered=sys.modules["tolvenarch"] is tolvenarch,
               main_untouched=sys.modules["__main__"] is not tolvenarch)
        """,
        path=[standins.path],
        params=value,
    ).data
    assert data["initial"] == 0
    assert data["after"] == value  # the module never writes it
    assert data["name"] == expected_name
    assert data["spec_name"] == "tolvenarch"
    assert data["registered"] and data["main_untouched"]


def test_print_deleted_before_import(standins):
    data = run_scenario(
        """
        import builtins, sys
        saved = builtins.print
        del builtins.print
        module, error = try_import()
        builtins.print = saved
        left = "tolvenarch" in sys.modules
        retried, retry_error = try_import()
        report(error=error, left_in_sys_modules=left, retry_error=retry_error,
               retried_complete=retried is not None and "__test__" in vars(retried))
        """,
        path=[standins.path],
    ).data
    assert_init_failure(data["error"], "NameError", "name 'print' is not defined", 1)
    assert not data["left_in_sys_modules"]
    assert data["retry_error"] is None and data["retried_complete"]


def test_cached_print_is_fetched_at_import(standins):
    # A print replaced after the import does not reach the module: the agent
    # runner reports through the print that was there at import.
    data = run_scenario(
        """
        import builtins
        calls = []
        builtins.print = lambda *a, **k: calls.append(a)
        import tolvenarch
        builtins.print = lambda *a, **k: calls.append(("late",) + a)
        tolvenarch.AgentRunner("llm", "toolkit")
        report(calls=[[repr(x) for x in c] for c in calls])
        """,
        path=[standins.path],
    ).data
    assert [c[0] for c in data["calls"]] == ["'Agent runner instance:'"]


# Breakages that fail the import, with how the scenario repairs them in the
# same process, the exception and the line of the "init tolvenarch" entry.
REPAIRS = [
    pytest.param(
        "missing-package",
        "ModuleNotFoundError",
        "No module named 'langchain.chat_models'",
        7,
        id="missing-package",
    ),
    pytest.param(
        "raising-package",
        "RuntimeError",
        "stand-in failure",
        3,
        id="raising-package",
    ),
    pytest.param(
        "missing-name",
        "ImportError",
        "cannot import name SQLDatabaseToolkit",
        2,
        id="missing-name",
    ),
]


@pytest.mark.parametrize("breakage, exc_type, message, line", REPAIRS)
def test_failed_import_repaired_and_retried(standins, breakage, exc_type, message, line):
    module = {
        "missing-package": "langchain.chat_models",
        "raising-package": "langchain.sql_database",
        "missing-name": "langchain.agents.agent_toolkits",
    }[breakage]
    repaired = {"file": str(standins.file(module)), "source": standins.source(module)}
    if breakage == "missing-package":
        standins.remove_module(module)
    elif breakage == "raising-package":
        standins.fail_on_import(module)
    else:
        standins.remove_name(module, "SQLDatabaseToolkit")
    # langchain.agents keeps the module under import, so that the scenario can
    # look at the module that the failure dropped.
    standins.define(
        "langchain.agents",
        "_importing",
        "_importing = __import__('sys').modules.get('tolvenarch')",
    )
    data = run_scenario(
        """
        import importlib, sys, standin_registry
        module, error = try_import()
        dropped = sys.modules["langchain.agents"]._importing
        runs_failed = list(standin_registry.runs)
        with open(PARAMS["file"], "w", encoding="utf-8") as f:
            f.write(PARAMS["source"])
        sys.modules.pop(PARAMS["module"], None)
        importlib.invalidate_caches()
        retried, retry_error = try_import()
        report(
            error=error,
            left_in_sys_modules=module is not None,
            dropped_names=sorted(n for n in vars(dropped) if not n.startswith("__")),
            retry_error=retry_error,
            fresh=retried is not dropped,
            retried_names=sorted(n for n in vars(retried) if not n.startswith("__"))
            if retried else None,
            retried_test=repr(getattr(retried, "__test__", None)),
            reran=standin_registry.runs[len(runs_failed):],
        )
        """,
        path=[standins.path],
        params=dict(repaired, module=module),
    ).data
    assert_init_failure(data["error"], exc_type, message, line, last=breakage != "raising-package")
    assert data["retry_error"] is None
    assert data["fresh"]
    assert data["retried_test"] == "{}"
    expected = sorted(n for n in STANDIN_NAMESPACE_ORDER if not n.startswith("__"))
    assert data["retried_names"] == expected
    # Names bound before the failing line stay in the dropped module.
    bound_before = STANDIN_NAMESPACE_ORDER[1:line]
    assert data["dropped_names"] == sorted(bound_before)
    # The retry runs every statement again: the repaired module is imported.
    assert module in data["reran"]


def _try_python313() -> tuple[str | None, str]:
    """A working python3.13 (its real executable) and, if none, why."""
    candidates = []
    found = shutil.which("python3.13")
    if found:
        candidates.append(found)
    pyenv = shutil.which("pyenv")
    if pyenv:
        versions = subprocess.run(
            [pyenv, "versions", "--bare"], capture_output=True, text=True, timeout=30
        ).stdout.split()
        for version in versions:
            if version.startswith("3.13"):
                prefix = subprocess.run(
                    [pyenv, "prefix", version], capture_output=True, text=True, timeout=30
                ).stdout.strip()
                if prefix:
                    candidates.append(os.path.join(prefix, "bin", "python3.13"))
    probe = "import sys; print(sys.version_info[:2] == (3, 13)); print(sys.executable)"
    for candidate in candidates:
        try:
            proc = subprocess.run(
                [candidate, "-c", probe], capture_output=True, text=True, timeout=30
            )
        except OSError:
            continue
        lines = proc.stdout.split()
        if proc.returncode == 0 and lines[:1] == ["True"]:
            return lines[1], ""
    return None, f"no working python3.13 found (tried {candidates or 'nothing'})"


@pytest.fixture(scope="session")
def extension_313(tmp_path_factory):
    """(python3.13, the directory of the module built for it), or a skip."""
    python, why = _try_python313()
    if python is None:
        pytest.skip(why)
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    has_headers = subprocess.run(
        [
            python,
            "-c",
            "import os, sysconfig; print(os.path.exists(os.path.join("
            "sysconfig.get_paths()['include'], 'Python.h')))",
        ],
        capture_output=True,
        text=True,
        timeout=30,
    ).stdout.strip()
    if has_headers != "True":
        pytest.skip(f"{python} has no development headers (Python.h)")
    build = tmp_path_factory.mktemp("build313")
    # The compiler runs without the sanitizer runtime that a sanitizer run
    # preloads into the interpreters.
    build_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    configure = subprocess.run(
        [
            cmake,
            "-S",
            str(REPO_ROOT),
            "-B",
            str(build),
            f"-DPython_EXECUTABLE={python}",
            "-DTOLVENARCH_ANY_PYTHON=ON",
            "-DCMAKE_BUILD_TYPE=Debug",
        ],
        capture_output=True,
        text=True,
        timeout=300,
        env=build_env,
    )
    if configure.returncode != 0:
        if "Development" in configure.stdout + configure.stderr:
            pytest.skip(f"CMake finds no 3.13 development files:\n{configure.stderr[-2000:]}")
        pytest.fail(f"configuring the 3.13 build failed:\n{configure.stdout}\n{configure.stderr}")
    compiled = subprocess.run(
        [cmake, "--build", str(build), "-j8"],
        capture_output=True,
        text=True,
        timeout=600,
        env=build_env,
    )
    if compiled.returncode != 0:
        pytest.fail(
            "the sources do not build against Python 3.13:\n"
            + (compiled.stdout + compiled.stderr)[-4000:]
        )
    return python, str(build)


@pytest.fixture
def standins_313(standins):
    # 3.13 has none of the dependencies installed.
    standins.add_sqlalchemy()
    standins.add_pymysql()
    return standins


def test_other_interpreter_version_warns_and_goes_on(extension_313, standins_313):
    python, build = extension_313
    data = run_scenario(
        """
        import sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module, error = try_import()
        report(
            version=list(sys.version_info[:2]),
            error=error,
            warnings=[[w.category.__name__, str(w.message)] for w in caught
                      if "tolvenarch" in str(w.message)],
            complete=module is not None and "__test__" in vars(module),
        )
        """,
        python=python,
        path=[standins_313.path, build],
    ).data
    assert data["version"] == [3, 13]
    assert data["error"] is None
    assert data["warnings"] == [["RuntimeWarning", VERSION_WARNING]]
    assert data["complete"]


def test_version_warning_as_error_fails_without_init_entry(extension_313, standins_313):
    python, build = extension_313
    data = run_scenario(
        """
        import sys, warnings
        module, error = try_import()
        left = "tolvenarch" in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        retried, retry_error = try_import()
        report(error=error, left=left, retry_error=retry_error,
               complete=retried is not None and "__test__" in vars(retried))
        """,
        python=python,
        args=["-W", "error::RuntimeWarning"],
        path=[standins_313.path, build],
    ).data
    error = data["error"]
    assert (error["type"], error["message"]) == ("RuntimeWarning", VERSION_WARNING)
    assert module_entries(error) == []
    assert not data["left"]
    # The failure came before anything was kept: the next import starts afresh.
    assert data["retry_error"] is None and data["complete"]


SUBINTERPRETER = """
import json, os, sys, _xxsubinterpreters as interpreters
out = os.path.abspath("subinterpreter.json")
code = '''
import json, sys, traceback
sys.path[:0] = %r
try:
    import tolvenarch
    outcome = {"type": None, "module_file": tolvenarch.__file__}
except BaseException as exc:
    outcome = {"type": type(exc).__name__, "message": str(exc),
               "entries": [[e.filename, e.name, e.lineno]
                           for e in traceback.extract_tb(exc.__traceback__)]}
with open(%r, "w") as f:
    json.dump(outcome, f)
''' % (sys.path, out)


def in_subinterpreter(isolated):
    interp = interpreters.create(isolated=isolated)
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
    with open(out) as f:
        return json.load(f)
"""


@pytest.mark.parametrize(
    "first_import",
    ["succeeds", "fails"],
)
def test_second_interpreter_is_refused(standins, first_import):
    if first_import == "fails":
        standins.remove_module("langchain.chat_models")
    data = run_scenario(
        script(
            SUBINTERPRETER,
            """
        module, error = try_import()
        sub = in_subinterpreter(isolated=False)
        # The refusal leaves the main interpreter's module as it was.
        usable = None
        if module is not None:
            usable = (sys.modules["tolvenarch"] is module
                      and module.DatabaseConnector().connect()["connected"] is False)
        report(main_error=error, sub=sub, main_still_usable=usable)
            """,
        ),
        path=[standins.path],
    ).data
    assert (data["main_error"] is None) == (first_import == "succeeds")
    assert data["main_still_usable"] is (True if first_import == "succeeds" else None)
    sub = data["sub"]
    assert (sub["type"], sub["message"]) == ("ImportError", INTERPRETER_CHANGE)
    assert module_entries(sub) == []


def test_second_interpreter_first_keeps_the_main_one_out(standins):
    data = run_scenario(
        script(
            SUBINTERPRETER,
            """
        sub = in_subinterpreter(isolated=False)
        module, error = try_import()
        report(sub=sub, main_error=error)
            """,
        ),
        path=[standins.path],
    ).data
    assert data["sub"]["type"] is None
    error = data["main_error"]
    assert (error["type"], error["message"]) == ("ImportError", INTERPRETER_CHANGE)
    assert module_entries(error) == []


def test_isolated_interpreter_is_refused_before_create(standins):
    data = run_scenario(
        script(
            SUBINTERPRETER,
            """
        sub = in_subinterpreter(isolated=True)
        module, error = try_import()
        report(sub=sub, main_error=error)
            """,
        ),
        path=[standins.path],
    ).data
    assert data["sub"]["type"] == "ImportError"
    assert "does not support loading in subinterpreters" in data["sub"]["message"]
    # The host refused it before create ran, so no interpreter was recorded.
    assert data["main_error"] is None


@pytest.mark.parametrize(
    "existing",
    [None, "object()"],
    ids=["no-entry", "entry-left-alone"],
)
def test_import_under_another_name(standins, existing):
    data = run_scenario(
        """
        import importlib.util, sys
        origin = importlib.util.find_spec("tolvenarch").origin
        if PARAMS is not None:
            sys.modules["tolvenarch"] = placeholder = eval(PARAMS)
        spec = importlib.util.spec_from_file_location("pkg.tolvenarch", origin)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules["tolvenarch"]
        report(
            name=module.__name__,
            package=module.__package__,
            registered=entry is module,
            left_alone=PARAMS is not None and entry is placeholder,
            test=repr(module.__test__),
        )
        """,
        path=[standins.path],
        params=existing,
    ).data
    assert data["name"] == "pkg.tolvenarch"
    assert data["package"] == "pkg"
    assert data["test"] == "{}"
    if existing is None:
        assert data["registered"]
    else:
        assert data["left_alone"] and not data["registered"]


def test_failure_under_another_name_keeps_the_added_entry(standins):
    # The entry that exec adds under "tolvenarch" survives the failure, since
    # the host only removes the name the importer used.
    standins.remove_module("langchain.chat_models")
    data = run_scenario(
        """
        import importlib.util, sys
        origin = importlib.util.find_spec("tolvenarch").origin
        spec = importlib.util.spec_from_file_location("pkg.tolvenarch", origin)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
            error = None
        except BaseException as exc:
            error = failure(exc)
        report(error=error, entry_is_dropped_module=sys.modules.get("tolvenarch") is module)
        """,
        path=[standins.path],
    ).data
    assert_init_failure(
        data["error"], "ModuleNotFoundError", "No module named 'langchain.chat_models'", 7
    )
    assert data["entry_is_dropped_module"]

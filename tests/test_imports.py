"""The thirteen import statements: the namespace they build, and the
exceptions and lines of their failures. Every case runs in a fresh
interpreter, with stand-in LangChain packages except where the real ones
are the point."""

from __future__ import annotations

import pytest

from support.scenario import assert_init_failure, module_entries, run_scenario

# The module body's import statements, as Python itself runs them: the
# reference that the module's namespace is compared with.
STATEMENTS = """\
from langchain.agents import create_sql_agent
from langchain.agents.agent_toolkits import SQLDatabaseToolkit
from langchain.sql_database import SQLDatabase
from langchain.llms.openai import OpenAI
from langchain.agents import AgentExecutor
from langchain.agents.agent_types import AgentType
from langchain.chat_models import ChatOpenAI
from sqlalchemy import create_engine
import os
from langchain.agents import *
from langchain.llms import OpenAI
from langchain.sql_database import SQLDatabase
import pymysql
"""

# langchain.chat_models (line 7) keeps the module under import, so that a
# scenario can look at the namespace of the module that a failure dropped.
KEEP_IMPORTING = "_importing = __import__('sys').modules.get('tolvenarch')"


def keep_importing(standins):
    standins.define("langchain.chat_models", "_importing", KEEP_IMPORTING)


@pytest.mark.parametrize("packages", ["real", "standins"])
def test_namespace_is_what_the_statements_bind(standins, packages):
    data = run_scenario(
        """
        import os, sys, warnings
        warnings.simplefilter("ignore")
        import tolvenarch
        import langchain.llms, langchain.llms.openai, sqlalchemy
        reference = {}
        exec(PARAMS, reference)
        # Entries the host adds (__builtins__, __warningregistry__) are not bindings.
        reference = {k: v for k, v in reference.items() if not k.startswith("__")}
        ours = vars(tolvenarch)
        report(
            missing=[k for k in reference if k not in ours],
            different=[k for k in reference if k in ours and ours[k] is not reference[k]],
            order=[k for k in ours if k in reference] == list(reference),
            extra=sorted(k for k in ours if k not in reference and not k.startswith("__")),
            os=tolvenarch.os is os,
            pymysql=tolvenarch.pymysql is sys.modules["pymysql"],
            create_engine=tolvenarch.create_engine is sqlalchemy.create_engine,
            openai_from_llms=tolvenarch.OpenAI is langchain.llms.OpenAI,
            openai_is_not_line_4s=tolvenarch.OpenAI is not langchain.llms.openai.OpenAI,
            zero_shot=str(tolvenarch.AgentType.ZERO_SHOT_REACT_DESCRIPTION.value),
            from_uri=callable(getattr(tolvenarch.SQLDatabase, "from_uri", None)),
            names=sorted(ours),
        )
        """,
        path=[standins.path] if packages == "standins" else None,
        params=STATEMENTS,
        timeout=120,
    ).data
    assert data["missing"] == [] and data["different"] == []
    assert data["order"]
    assert data["extra"] == ["AgentRunner", "DatabaseConnector"]
    assert data["os"] and data["pymysql"] and data["create_engine"]
    assert data["openai_from_llms"]
    if packages == "standins":
        # The stand-ins offer two different OpenAI objects; LangChain may not.
        assert data["openai_is_not_line_4s"]
    assert data["zero_shot"] == "zero-shot-react-description"
    assert data["from_uri"]
    for name in (
        "create_sql_agent",
        "SQLDatabaseToolkit",
        "SQLDatabase",
        "AgentExecutor",
        "AgentType",
        "ChatOpenAI",
        "create_engine",
        "os",
        "pymysql",
        "__test__",
    ):
        assert name in data["names"]


def test_statements_bypass_a_replaced_import_function(standins):
    data = run_scenario(
        """
        import builtins
        seen = []
        original = builtins.__import__

        def recording(name, globals=None, locals=None, fromlist=(), level=0):
            seen.append((globals or {}).get("__name__"))
            return original(name, globals, locals, fromlist, level)

        builtins.__import__ = recording
        module, error = try_import()
        builtins.__import__ = original
        report(error=error, from_module=seen.count("tolvenarch"), used=bool(seen))
        """,
        path=[standins.path],
    ).data
    assert data["error"] is None
    assert data["used"]  # the stand-ins' own imports do go through it
    assert data["from_module"] == 0


def remove_line_12_name(standins):
    # SQLDatabase is there for line 3 and gone by line 12.
    standins.define(
        "langchain.chat_models",
        "_sabotage",
        """
        import langchain.sql_database as _db
        del _db.SQLDatabase, _db
        """,
    )


def remove_name(module, name):
    def setup(standins):
        if module == "sqlalchemy":
            standins.add_sqlalchemy()
        standins.remove_name(module, name)

    return setup


@pytest.mark.parametrize(
    "setup, name, line",
    [
        pytest.param(
            remove_name("langchain.agents", "create_sql_agent"),
            "create_sql_agent",
            1,
            id="1-create_sql_agent",
        ),
        pytest.param(
            remove_name("langchain.agents.agent_toolkits", "SQLDatabaseToolkit"),
            "SQLDatabaseToolkit",
            2,
            id="2-SQLDatabaseToolkit",
        ),
        pytest.param(
            remove_name("langchain.sql_database", "SQLDatabase"),
            "SQLDatabase",
            3,
            id="3-SQLDatabase",
        ),
        pytest.param(remove_name("langchain.llms.openai", "OpenAI"), "OpenAI", 4, id="4-OpenAI"),
        pytest.param(
            remove_name("langchain.agents", "AgentExecutor"),
            "AgentExecutor",
            5,
            id="5-AgentExecutor",
        ),
        pytest.param(
            remove_name("langchain.agents.agent_types", "AgentType"),
            "AgentType",
            6,
            id="6-AgentType",
        ),
        pytest.param(
            remove_name("langchain.chat_models", "ChatOpenAI"), "ChatOpenAI", 7, id="7-ChatOpenAI"
        ),
        pytest.param(
            remove_name("sqlalchemy", "create_engine"), "create_engine", 8, id="8-create_engine"
        ),
        pytest.param(
            remove_name("langchain.llms", "OpenAI"), "OpenAI", 11, id="11-OpenAI-of-langchain.llms"
        ),
        pytest.param(remove_line_12_name, "SQLDatabase", 12, id="12-SQLDatabase"),
    ],
)
def test_missing_name(standins, setup, name, line):
    setup(standins)
    data = run_scenario(
        """
        import sys
        module, error = try_import()
        report(error=error, left="tolvenarch" in sys.modules)
        """,
        path=[standins.path],
    ).data
    assert_init_failure(data["error"], "ImportError", f"cannot import name {name}", line)
    assert not data["left"]


def removed(module):
    return lambda standins: standins.remove_module(module)


def raising(module, exception="RuntimeError('stand-in failure')", *, shadow=None):
    def setup(standins):
        if shadow == "sqlalchemy":
            standins.add_sqlalchemy()
        elif shadow == "pymysql":
            standins.add_pymysql()
        standins.fail_on_import(module, exception)

    return setup


@pytest.mark.parametrize(
    "setup, exc_type, message, line, raised_in",
    [
        pytest.param(
            removed("langchain.agents"),
            "ModuleNotFoundError",
            "No module named 'langchain.agents'",
            1,
            None,
            id="1-missing",
        ),
        pytest.param(
            removed("langchain.agents.agent_toolkits"),
            "ModuleNotFoundError",
            "No module named 'langchain.agents.agent_toolkits'",
            2,
            None,
            id="2-missing",
        ),
        pytest.param(
            removed("langchain.sql_database"),
            "ModuleNotFoundError",
            "No module named 'langchain.sql_database'",
            3,
            None,
            id="3-missing",
        ),
        pytest.param(
            removed("langchain.llms.openai"),
            "ModuleNotFoundError",
            "No module named 'langchain.llms.openai'",
            4,
            None,
            id="4-missing",
        ),
        pytest.param(
            raising("langchain.llms"),
            "RuntimeError",
            "stand-in failure",
            4,
            "langchain/llms/__init__.py",
            id="4-parent-raising",
        ),
        pytest.param(
            removed("langchain.agents.agent_types"),
            "ModuleNotFoundError",
            "No module named 'langchain.agents.agent_types'",
            6,
            None,
            id="6-missing",
        ),
        pytest.param(
            removed("langchain.chat_models"),
            "ModuleNotFoundError",
            "No module named 'langchain.chat_models'",
            7,
            None,
            id="7-missing",
        ),
        pytest.param(
            raising("langchain.chat_models", "SystemExit(3)"),
            "SystemExit",
            "3",
            7,
            "langchain/chat_models.py",
            id="7-system-exit",
        ),
        pytest.param(
            raising("sqlalchemy", shadow="sqlalchemy"),
            "RuntimeError",
            "stand-in failure",
            8,
            "sqlalchemy.py",
            id="8-raising",
        ),
        pytest.param(
            raising("langchain.agents", "KeyboardInterrupt"),
            "KeyboardInterrupt",
            "",
            1,
            "langchain/agents/__init__.py",
            id="1-keyboard-interrupt",
        ),
        pytest.param(
            raising("pymysql", shadow="pymysql"),
            "RuntimeError",
            "stand-in failure",
            13,
            "pymysql.py",
            id="13-raising",
        ),
    ],
)
def test_missing_or_failing_package(standins, setup, exc_type, message, line, raised_in):
    setup(standins)
    data = run_scenario(
        """
        import sys
        module, error = try_import()
        report(error=error, left="tolvenarch" in sys.modules)
        """,
        path=[standins.path],
    ).data
    error = data["error"]
    assert_init_failure(error, exc_type, message, line, last=raised_in is None)
    if raised_in is not None:
        # The entry comes right before the frames of the code that raised.
        entries = error["entries"]
        after = entries[entries.index(module_entries(error)[0]) + 1]
        assert after[0].endswith(raised_in) and after[1] == "<module>"
    assert not data["left"]


@pytest.mark.parametrize(
    "setup_source, entry_name, name, outcome",
    [
        pytest.param(
            "langchain.agents:create_sql_agent",
            "langchain.agents.create_sql_agent",
            "create_sql_agent",
            "bound",
            id="package",
        ),
        pytest.param(
            "langchain.sql_database:SQLDatabase",
            "langchain.sql_database.SQLDatabase",
            "SQLDatabase",
            "bound",
            id="plain-module",
        ),
        pytest.param(
            "renamed",
            "renamed.SQLDatabase",
            "SQLDatabase",
            "bound",
            id="by-the-module-own-name",
        ),
        pytest.param(
            "getattr-attribute-error-subclass",
            "langchain.sql_database.SQLDatabase",
            "SQLDatabase",
            "bound",
            id="attribute-error-subclass",
        ),
        pytest.param(
            "getattr-value-error",
            "langchain.sql_database.SQLDatabase",
            "SQLDatabase",
            "ImportError",
            id="other-error-no-fallback",
        ),
        pytest.param(
            "not-a-module",
            "langchain.sql_database.SQLDatabase",
            "SQLDatabase",
            "ImportError",
            id="not-a-module",
        ),
    ],
)
def test_sys_modules_fallback(standins, setup_source, entry_name, name, outcome):
    module = "langchain.agents" if name == "create_sql_agent" else "langchain.sql_database"
    standins.remove_name(module, name)
    if setup_source == "renamed":
        standins.define(module, "__name__", "__name__ = 'renamed'")
    elif setup_source.startswith("getattr-"):
        error = "ValueError" if setup_source == "getattr-value-error" else "Missing"
        standins.define(
            module,
            "__getattr__",
            f"""
            class Missing(AttributeError):
                pass


            def __getattr__(name):
                if name == "SQLDatabase":
                    raise {error}(name)
                raise AttributeError(name)
            """,
        )
    data = run_scenario(
        """
        import sys, types
        entry = sys.modules[PARAMS["entry"]] = types.ModuleType(PARAMS["entry"])
        if PARAMS["not_a_module"]:
            sys.modules["langchain.sql_database"] = types.SimpleNamespace()
        module, error = try_import()
        report(error=error,
               bound=module is not None and getattr(module, PARAMS["name"]) is entry)
        """,
        path=[standins.path],
        params={"entry": entry_name, "name": name, "not_a_module": setup_source == "not-a-module"},
    ).data
    if outcome == "bound":
        assert data["error"] is None
        assert data["bound"]
    else:
        line = 1 if name == "create_sql_agent" else 3
        assert_init_failure(data["error"], "ImportError", f"cannot import name {name}", line)
        # The ImportError replaces what the attribute read raised.
        assert data["error"]["context"] is None


# What the scenario puts into sys.modules under "pymysql" before the import.
PLAIN_IMPORT_ENTRIES = {
    "spec-not-initializing": "module_with(Spec(False))",
    "spec-initializing": "module_with(Spec(True))",
    "spec-without-flag": "module_with(types.SimpleNamespace())",
    "spec-none": "types.ModuleType('pymysql')",
    "no-spec-attribute": "NoSpec()",
    "spec-raising": "RaisingSpec()",
    "flag-raising": "module_with(Spec(ValueError('flag unreadable')))",
    "flag-truth-raising": "module_with(Spec(Untruthful()))",
}


# The host's sys.modules lookup reads the flag once and the module once
# more; the import function, called only for a module still initialising,
# reads it a third time before it hands back the entry.
@pytest.mark.parametrize(
    "case, flag_reads",
    [
        ("spec-not-initializing", 2),
        ("spec-initializing", 3),
        ("spec-without-flag", 0),
        ("spec-none", 0),
        ("no-spec-attribute", 0),
        ("spec-raising", 0),
        ("flag-raising", 2),
        # A flag that is neither true nor false counts as initialising.
        ("flag-truth-raising", 3),
    ],
)
def test_plain_import_of_a_module_in_sys_modules(standins, case, flag_reads):
    data = run_scenario(
        """
        import sys, types

        class Spec:
            reads = 0

            def __init__(self, value):
                self.value = value

            @property
            def _initializing(self):
                Spec.reads += 1
                if isinstance(self.value, BaseException):
                    raise self.value
                return self.value

        class Untruthful:
            def __bool__(self):
                raise ValueError("neither true nor false")

        class NoSpec:
            __slots__ = ()

        class RaisingSpec:
            @property
            def __spec__(self):
                raise ValueError("spec unreadable")

        def module_with(spec):
            module = types.ModuleType("pymysql")
            module.__spec__ = spec
            return module

        entry = sys.modules["pymysql"] = eval(PARAMS)
        module, error = try_import()
        report(error=error, bound=module is not None and module.pymysql is entry,
               reads=Spec.reads)
        """,
        path=[standins.path],
        params=PLAIN_IMPORT_ENTRIES[case],
    ).data
    assert data["error"] is None
    assert data["bound"]
    assert data["reads"] == flag_reads


def test_plain_import_blocked_by_none_in_sys_modules(standins):
    data = run_scenario(
        """
        import sys
        sys.modules["pymysql"] = None
        module, error = try_import()
        report(error=error)
        """,
        path=[standins.path],
    ).data
    assert_init_failure(
        data["error"], "ModuleNotFoundError", "import of pymysql halted; None in sys.modules", 13
    )


def test_plain_import_of_a_module_importing_tolvenarch(standins):
    # pymysql imports tolvenarch while it is itself being imported: line 13
    # finds it initialising, and the import function hands back the same
    # partly made module (the import lock is the thread's own).
    standins.add_pymysql()
    standins.define("pymysql", "_circular", "import tolvenarch as _tolvenarch")
    data = run_scenario(
        """
        import sys
        module, error = try_import("pymysql")
        report(error=error, bound=sys.modules["tolvenarch"].pymysql is module)
        """,
        path=[standins.path],
    ).data
    assert data["error"] is None
    assert data["bound"]


STAR_CANDIDATES = ["Tool", "initialize_agent", "_private_helper", "counted", "agent_types"]


@pytest.mark.parametrize(
    "all_source, copied",
    [
        pytest.param(None, ["initialize_agent", "Tool", "agent_types"], id="no-all"),
        pytest.param(
            "['Tool', '_private_helper']",
            ["Tool", "_private_helper"],
            id="all-with-underscore-name",
        ),
        pytest.param("('initialize_agent',)", ["initialize_agent"], id="all-as-tuple"),
        pytest.param(
            "['counted', 'Tool', 'counted']",
            ["counted", "Tool"],
            id="listed-twice-first-place-last-value",
        ),
        pytest.param(
            "EndsAtIndexError()", ["Tool", "initialize_agent"], id="items-until-index-error"
        ),
    ],
)
def test_star_import_copies(standins, all_source, copied):
    if all_source is not None:
        standins.define(
            "langchain.agents",
            "__all__",
            f"""
            class EndsAtIndexError:
                # Reports no length: only IndexError ends the names.
                def __len__(self):
                    return 0

                def __getitem__(self, index):
                    return ["Tool", "initialize_agent"][index]


            def __getattr__(name):
                global _counted
                if name == "counted":
                    _counted += 1
                    return _counted
                raise AttributeError(name)


            _counted = 0
            __all__ = {all_source}
            """,
        )
    data = run_scenario(
        """
        import tolvenarch, langchain.agents
        names = list(vars(tolvenarch))
        report(
            copied=[n for n in names if n in PARAMS],
            same=[n for n in PARAMS if n in names and n != "counted"
                  and getattr(tolvenarch, n) is getattr(langchain.agents, n)],
            counted_is_last_read=vars(tolvenarch).get("counted")
            == getattr(langchain.agents, "_counted", None),
        )
        """,
        path=[standins.path],
        params=STAR_CANDIDATES,
    ).data
    assert data["copied"] == copied
    assert sorted(data["same"]) == sorted(n for n in copied if n != "counted")
    if "counted" in copied:
        # Read once per listing: the value read last wins.
        assert data["counted_is_last_read"]


# langchain.agents as a plain module (its submodules already imported), so
# that the host's own handling of a package's from-list does not look at
# __all__ first and only the star import's own rules apply.
AS_PLAIN_MODULE = """
import sys
import langchain.agents.agent_toolkits, langchain.agents.agent_types
agents = sys.modules["langchain.agents"]
del agents.__path__
"""


@pytest.mark.parametrize(
    "setup, exc_type, message, assigned, raised_by_python",
    [
        pytest.param(
            "agents.__all__ = ['Tool', 'missing_name']",
            "AttributeError",
            "module 'langchain.agents' has no attribute 'missing_name'",
            [],
            False,
            id="listed-name-missing",
        ),
        pytest.param(
            "agents.__all__ = 5",
            "TypeError",
            "'int' object does not support indexing",
            [],
            False,
            id="all-not-a-sequence",
        ),
        pytest.param(
            "agents.__all__ = ['Tool', 5]",
            "TypeError",
            None,
            [],
            False,
            id="all-item-not-a-string",
        ),
        pytest.param(
            "agents.__all__ = Breaking()",
            "ValueError",
            "names broke",
            [],
            True,
            id="all-item-raising",
        ),
        pytest.param(
            "vars(agents)['\\udcff'] = 1; agents.__all__ = ['Tool', '\\udcff', 'initialize_agent']",
            "UnicodeEncodeError",
            None,
            ["Tool"],
            False,
            id="name-not-utf8",
        ),
        pytest.param(
            "vars(agents)[5] = 'five'",
            "TypeError",
            None,
            [],
            False,
            id="dict-key-not-a-string",
        ),
        pytest.param(
            "sys.modules['langchain.agents'] = NoDict()",
            "ImportError",
            "from-import-* object has no __dict__ and no __all__",
            [],
            False,
            id="no-dict-and-no-all",
        ),
    ],
)
def test_star_import_failure(standins, setup, exc_type, message, assigned, raised_by_python):
    # The stand-in langchain.agents is imported before tolvenarch here, so
    # the module under import is kept by a module that line 7 imports.
    keep_importing(standins)
    data = run_scenario(
        AS_PLAIN_MODULE
        + """
class Breaking:
    def __getitem__(self, index):
        if index == 0:
            return "Tool"
        raise ValueError("names broke")


class NoDict:
    __slots__ = ("create_sql_agent", "AgentExecutor")

    def __init__(self):
        self.create_sql_agent = agents.create_sql_agent
        self.AgentExecutor = agents.AgentExecutor


exec(PARAMS)
module, error = try_import()
dropped = sys.modules["langchain.chat_models"]._importing
report(
    error=error,
    bound_before=[n for n in ("create_sql_agent", "os") if n in vars(dropped)],
    assigned=[n for n in ("Tool", "initialize_agent", "_private_helper") if n in vars(dropped)],
)
""",
        path=[standins.path],
        params=setup,
    ).data
    assert_init_failure(data["error"], exc_type, message, 10, last=not raised_by_python)
    assert data["bound_before"] == ["create_sql_agent", "os"]
    # Every value is read before the first is assigned; assignments made
    # before a failing one stay.
    assert data["assigned"] == assigned


def test_star_import_of_a_package_listing_a_missing_name(standins):
    # As a package, the host's from-list handling passes over the missing
    # name (it might have been a submodule); the star import then fails on it.
    keep_importing(standins)
    standins.set_all("langchain.agents", ["Tool", "missing_name"])
    data = run_scenario(
        """
        import sys
        module, error = try_import()
        dropped = sys.modules["langchain.chat_models"]._importing
        report(error=error, tool_bound="Tool" in vars(dropped),
               os_bound="os" in vars(dropped))
        """,
        path=[standins.path],
    ).data
    assert_init_failure(
        data["error"],
        "AttributeError",
        "module 'langchain.agents' has no attribute 'missing_name'",
        10,
    )
    assert not data["tool_bound"] and data["os_bound"]


def test_failure_reaches_the_importer_unwrapped(standins):
    standins.define(
        "langchain.chat_models",
        "_fail",
        """
        try:
            raise KeyError("inner")
        except KeyError as exc:
            raise LookupError("outer") from exc
        """,
    )
    data = run_scenario(
        """
        module, error = try_import()
        report(error=error)
        """,
        path=[standins.path],
    ).data
    error = data["error"]
    assert_init_failure(error, "LookupError", "outer", 7, last=False)
    assert (error["cause"], error["context"]) == ("KeyError", "KeyError")
    # The stand-in's own frame stays beneath the module's entry.
    assert error["entries"][-1][0].endswith("chat_models.py")

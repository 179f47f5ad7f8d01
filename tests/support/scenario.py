"""Run a scenario script in a fresh interpreter and collect what it saw.

The module can be initialised only once per process, so every import-time
case runs in a subprocess of its own::

    result = run_scenario('''
        ok, error = try_import("tolvenarch")
        report(error=error, name=ok and ok.__name__)
    ''', path=[standins.path])
    assert result.data["error"] is None

Inside the scenario these helpers are defined before the script runs:

``report(**values)``
    Prints ``values`` as one JSON document, the scenario's last line of
    standard output (objects JSON cannot hold are given by their ``repr``).
    It runs a garbage collection first, so damaged reference counts tend to
    show up as a crash of the scenario rather than go unnoticed. Call it
    once, at the end: reaching it shows the process is still usable.
``failure(exc)``
    ``{"type": ..., "message": str(exc), "entries": [[file, name, line], ...],
    "context": ..., "cause": ...}`` for an exception: the entries are its
    traceback as ``traceback.extract_tb`` gives it (the innermost entry
    last); context and cause are the type names of ``__context__`` and
    ``__cause__`` (or ``None``). ``failure(None)`` is ``None``.
``try_import(name="tolvenarch")``
    Imports as the ``import`` statement does (through ``__import__``) and
    gives ``(module, None)`` after a successful import, ``(None,
    failure(exc))`` after a failed one; any exception, ``BaseException``
    included, counts.
``PARAMS``
    The ``params`` given to `run_scenario`, through JSON (``None`` if none).
``INIT_ENTRY_NAME``
    "init tolvenarch", the traceback name of the module's initialisation.

The script's own file is ``scenario.py`` in a fresh temporary directory
(the process's working directory), so its tracebacks show real lines.
"""

from __future__ import annotations

import dataclasses
import importlib.util
import json
import os
import site
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path
from typing import Any

import pytest

from support.entries import ENTRY_FILE

REPORT_MARK = "@@scenario-report@@ "

# The traceback name that the module's initialisation gives its entries.
INIT_ENTRY_NAME = "init tolvenarch"

_PROLOGUE = f"""\
import gc as _gc
import json as _json
import os as _os
import sys as _sys
import traceback as _traceback

INIT_ENTRY_NAME = {INIT_ENTRY_NAME!r}

# The scenario's own directory is no place to import from: the given path
# entries come first.
_here = _os.path.dirname(_os.path.abspath(__file__))
if _sys.path and _os.path.abspath(_sys.path[0]) == _here:
    del _sys.path[0]


def report(**values):
    _gc.collect()
    text = _json.dumps(values, default=repr)
    _sys.stdout.flush()
    _sys.stdout.write({REPORT_MARK!r} + text + "\\n")
    _sys.stdout.flush()


def failure(exc):
    if exc is None:
        return None
    return {{
        "type": type(exc).__name__,
        "message": str(exc),
        "entries": [[e.filename, e.name, e.lineno]
                    for e in _traceback.extract_tb(exc.__traceback__)],
        "context": type(exc.__context__).__name__ if exc.__context__ is not None else None,
        "cause": type(exc.__cause__).__name__ if exc.__cause__ is not None else None,
    }}


def try_import(name="tolvenarch"):
    try:
        __import__(name)
        return _sys.modules[name], None
    except BaseException as exc:
        return None, failure(exc)


with open(_os.path.join(_here, "params.json"), encoding="utf-8") as _f:
    PARAMS = _json.load(_f)


_scenario_file = _os.path.join(_here, "scenario.py")
with open(_scenario_file, encoding="utf-8") as _f:
    _scenario_code = compile(_f.read(), _scenario_file, "exec")
del _f
exec(_scenario_code)
"""


@dataclasses.dataclass
class ScenarioResult:
    """What a scenario left behind: ``data`` is the document it passed to
    ``report`` (``None`` if it never reported)."""

    data: Any
    stdout: str
    stderr: str
    returncode: int

    @property
    def output(self) -> str:
        """Standard output without the report line."""
        return "".join(
            line
            for line in self.stdout.splitlines(keepends=True)
            if not line.startswith(REPORT_MARK)
        )


def extension_dir() -> str | None:
    """The directory from which this interpreter would import the built
    extension, or ``None`` if it cannot find one. Nothing is imported."""
    spec = importlib.util.find_spec("tolvenarch")
    if spec is None or not spec.origin:
        return None
    return str(Path(spec.origin).parent)


def _site_directories() -> set[str]:
    found = set(site.getsitepackages())
    if site.ENABLE_USER_SITE:
        found.add(site.getusersitepackages())
    return found


def _describe(result: ScenarioResult, problem: str) -> str:
    return (
        f"scenario {problem} (exit status {result.returncode})\n"
        f"--- stdout ---\n{result.stdout}\n--- stderr ---\n{result.stderr}"
    )


def run_scenario(
    script: str,
    *,
    path: list[str] | None = None,
    env: dict[str, str] | None = None,
    timeout: float = 60,
    python: str | None = None,
    args: list[str] | None = None,
    params: Any = None,
    check: bool = True,
) -> ScenarioResult:
    """Run ``script`` (dedented) in a fresh interpreter and return what it
    reported.

    ``path`` entries come first on the child's ``sys.path`` (through
    ``PYTHONPATH``, so they are in place before ``site`` runs); the directory
    of the extension under test follows them. ``env`` entries are added to
    (a value of ``None`` removes them from) the inherited environment.
    ``python`` runs another interpreter; its ``PYTHONPATH`` then holds only
    ``path``. ``args`` are interpreter options (``["-X", "dev"]``).
    ``params`` (anything JSON can hold) reaches the scenario as ``PARAMS``.

    With ``check`` (the default) the test fails, showing the scenario's
    output, when the process exits with a non-zero status or is killed by a
    signal, or when the scenario never called ``report``. Pass
    ``check=False`` to examine such an outcome yourself.
    """
    source = textwrap.dedent(script)
    child_env = dict(os.environ)
    entries = [str(p) for p in (path or [])]
    if python is None:
        python = sys.executable
        built = extension_dir()
        # An installed module is found anyway; a site directory placed on
        # PYTHONPATH would come before the standard library.
        if built is not None and built not in _site_directories():
            entries.append(built)
        inherited = os.environ.get("PYTHONPATH")
        if inherited:
            entries.append(inherited)
    if entries:
        child_env["PYTHONPATH"] = os.pathsep.join(entries)
    else:
        child_env.pop("PYTHONPATH", None)
    # Stand-ins are rewritten within the same second; stale bytecode would
    # hide the change.
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    child_env.pop("PYTHONSTARTUP", None)
    for key, value in (env or {}).items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value

    with tempfile.TemporaryDirectory(prefix="scenario-") as workdir:
        Path(workdir, "scenario.py").write_text(source, encoding="utf-8")
        Path(workdir, "params.json").write_text(json.dumps(params), encoding="utf-8")
        runner = Path(workdir, "run_scenario.py")
        runner.write_text(_PROLOGUE, encoding="utf-8")
        try:
            proc = subprocess.run(
                [python, *(args or []), str(runner)],
                cwd=workdir,
                env=child_env,
                capture_output=True,
                text=True,
                timeout=timeout,
            )
        except subprocess.TimeoutExpired as exc:
            out, err = (
                s.decode(errors="replace") if isinstance(s, bytes) else (s or "")
                for s in (exc.stdout, exc.stderr)
            )
            pytest.fail(
                f"scenario timed out after {timeout} s\n"
                f"--- stdout ---\n{out}\n--- stderr ---\n{err}"
            )

    data = None
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith(REPORT_MARK):
            data = json.loads(line[len(REPORT_MARK) :])
            break
    result = ScenarioResult(data, proc.stdout, proc.stderr, proc.returncode)
    if check:
        if proc.returncode < 0:
            pytest.fail(_describe(result, f"was killed by signal {-proc.returncode}"))
        if proc.returncode != 0:
            pytest.fail(_describe(result, "failed"))
        if data is None:
            pytest.fail(_describe(result, "did not report"))
    return result


def module_entries(error: dict) -> list[list]:
    """The traceback entries of a `failure` document that the module itself
    added (file "tolvenarch/base"), outermost first."""
    return [entry for entry in error["entries"] if entry[0] == ENTRY_FILE]


def assert_init_failure(
    error: dict | None, exc_type: str, message: str | None, line: int, *, last: bool = True
) -> None:
    """``error`` (a `failure` document) is an import failure with exactly
    this exception type and text (``message=None``: any text) and exactly
    one entry of the module, "init tolvenarch" at ``line``. With ``last``
    that entry is the innermost one (the failure was raised by the module or
    the host, not by Python code beneath it)."""
    assert error is not None, "the import succeeded"
    assert error["type"] == exc_type, error
    if message is not None:
        assert error["message"] == message, error
    expected = [ENTRY_FILE, INIT_ENTRY_NAME, line]
    assert module_entries(error) == [expected], error["entries"]
    if last:
        assert error["entries"][-1] == expected, error["entries"]

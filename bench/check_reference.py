"""Checks that the plain-Python classes behave as the module does on every
path the benchmark measures: the same status records, return values,
attributes, printed lines and exception types. run.py runs it before the
benchmark, so a comparison is never made against a reference that drifted.

    python bench/check_reference.py      # exit status 1 and the differences
"""

from __future__ import annotations

import contextlib
import io
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import standins  # noqa: E402
from cases import CREDENTIALS  # noqa: E402


def _observe(ns, scenario):
    """What a caller sees of one scenario: its result and the printed text."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = scenario(ns)
        except Exception as exc:  # noqa: BLE001 - the type is what is compared
            result = ("raised", type(exc).__name__)
    return result, out.getvalue()


def _connect(credentials, database):
    def scenario(ns):
        ns.SQLDatabase = database
        c = ns.DatabaseConnector(*credentials)
        status = c.connect()
        returned = c.getdbinstance()
        return (status is c.connection_status, dict(status), c.db,
                returned if not isinstance(returned, dict) else ("record", dict(returned)))
    return scenario


def _runner(create, llm_toolkit=standins.model_and_toolkit):
    def scenario(ns):
        ns.create_sql_agent = create
        r = ns.AgentRunner(*llm_toolkit())
        return (r.agent_runner, type(r.error).__name__, r.verbose, r.agent_type,
                r.run("How many orders?"))
    return scenario


def _binding(ns):
    c = ns.DatabaseConnector()
    try:
        c.connect(1)
    except TypeError:
        return "TypeError"
    return "no error"


def _code(ns):
    connect, init = ns.DatabaseConnector.connect, ns.AgentRunner.__init__
    return (connect.__code__.co_varnames[:connect.__code__.co_argcount],
            init.__code__.co_varnames[:init.__code__.co_argcount], init.__defaults__,
            ns.DatabaseConnector.__init__.__defaults__)


SCENARIOS = {
    "constructor and a credential missing":
        _connect(("user", None, "localhost", "shop"), standins.StandInDatabase),
    "connect and getdbinstance succeeding": _connect(CREDENTIALS, standins.StandInDatabase),
    "from_uri raising": _connect(CREDENTIALS, standins.FailingDatabase),
    "agent built and printed": _runner(standins.create_sql_agent),
    "create_sql_agent raising": _runner(standins.failing_create_sql_agent),
    "create_sql_agent returning None": _runner(lambda **kw: None),
    "a binding error": _binding,
    "__code__ and __defaults__": _code,
}


def main() -> int:
    # LangChain shows its deprecation warnings whatever the filters say.
    warnings.simplefilter("ignore")
    with contextlib.redirect_stderr(io.StringIO()):
        import tolvenarch

        import reference

    failures = 0
    for name, scenario in SCENARIOS.items():
        saved = [(m, n, getattr(m, n)) for m in (tolvenarch, reference)
                 for n in ("SQLDatabase", "create_sql_agent")]
        try:
            module, plain = _observe(tolvenarch, scenario), _observe(reference, scenario)
        finally:
            for m, n, value in saved:
                setattr(m, n, value)
        if module != plain:
            failures += 1
            print(f"differs: {name}\n  module: {module!r}\n  plain:  {plain!r}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

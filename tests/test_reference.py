"""The module against its plain-Python description, bench/reference.py: on
every path both give the same status records, results, attributes, printed
lines and exceptions (type and message), so the reference that the
benchmark measures against cannot drift from the module."""

from __future__ import annotations

import contextlib
import io
import sys
from pathlib import Path

import pytest

import tolvenarch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

import reference  # noqa: E402
import standins  # noqa: E402

CREDENTIALS = ("user", "secret", "localhost", "shop")


def observe(ns, scenario):
    """What a caller sees of one scenario: its result, or the exception's
    type and message, and the printed text."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = scenario(ns)
        except Exception as exc:
            result = ("raised", type(exc).__name__, str(exc))
    return result, out.getvalue()


def described(error):
    return None if error is None else (type(error).__name__, str(error))


def connecting(credentials, database):
    def scenario(ns):
        ns.SQLDatabase = database
        c = ns.DatabaseConnector(*credentials)
        fields = (c.db_user, c.db_password, c.db_host, c.db_name, c.db, dict(c.connection_status))
        status = c.connect()
        returned = c.getdbinstance()
        return (
            fields,
            status is c.connection_status,
            dict(status),
            c.db,
            returned if not isinstance(returned, dict) else ("record", dict(returned)),
        )

    return scenario


class FalseAgent(standins.StandInAgent):
    __slots__ = ()

    def __bool__(self):
        return False


class RaisingAgent(standins.StandInAgent):
    __slots__ = ()

    def run(self, query):
        raise LookupError(f"no answer to {query}")


# One of each, so that both namespaces hold the same agent.
FALSE_AGENT, RAISING_AGENT = FalseAgent(), RaisingAgent()


def running(create):
    def scenario(ns):
        ns.create_sql_agent = create
        r = ns.AgentRunner(*standins.model_and_toolkit())
        built = (r.agent_runner, described(r.error), r.verbose, r.agent_type)
        return built, r.run("How many orders?")

    return scenario


def keywords_seen(ns):
    seen = []

    def create(**kwargs):
        seen.append(sorted(kwargs))
        return standins.AGENT

    ns.create_sql_agent = create
    llm, toolkit = standins.model_and_toolkit()
    r = ns.AgentRunner(llm, toolkit, False, "agent type")
    return seen, r.verbose, r.agent_type


def binding_error(ns):
    # Only the type: the module words its count errors as built-in functions do.
    try:
        ns.DatabaseConnector().connect(1)
    except TypeError:
        return "TypeError"
    return "no error"


def signatures(ns):
    def parameters(f):
        return f.__code__.co_varnames[: f.__code__.co_argcount], f.__defaults__

    return [
        parameters(f)
        for f in (
            ns.DatabaseConnector.__init__,
            ns.DatabaseConnector.connect,
            ns.DatabaseConnector.getdbinstance,
            ns.AgentRunner.__init__,
            ns.AgentRunner.run,
        )
    ]


def raising(error):
    def create(**kwargs):
        raise error

    return create


SCENARIOS = {
    "a credential missing": connecting(
        ("user", None, "localhost", "shop"), standins.StandInDatabase
    ),
    "every credential missing": connecting((), standins.StandInDatabase),
    "an empty credential is given": connecting(("", "", "", ""), standins.StandInDatabase),
    "numbers as credentials": connecting((7, 1.5, "localhost", 0), standins.StandInDatabase),
    "connect and getdbinstance succeeding": connecting(CREDENTIALS, standins.StandInDatabase),
    "from_uri raising": connecting(CREDENTIALS, standins.FailingDatabase),
    "agent built and printed": running(standins.create_sql_agent),
    "agent that is false": running(lambda **kw: FALSE_AGENT),
    "agent whose run raises": running(lambda **kw: RAISING_AGENT),
    "create_sql_agent raising": running(standins.failing_create_sql_agent),
    "create_sql_agent raising a KeyError": running(raising(KeyError("llm"))),
    "create_sql_agent returning None": running(lambda **kw: None),
    "the keywords of create_sql_agent": keywords_seen,
    "a binding error": binding_error,
    "signatures and defaults": signatures,
}


@pytest.fixture
def isolated():
    """Puts back the globals that the scenarios rebind in both namespaces."""
    names = ("SQLDatabase", "create_sql_agent")
    saved = [(ns, name, getattr(ns, name)) for ns in (tolvenarch, reference) for name in names]
    yield
    for ns, name, value in saved:
        setattr(ns, name, value)


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_module_behaves_as_the_reference(isolated, scenario):
    assert observe(tolvenarch, scenario) == observe(reference, scenario)


def test_comparison_sees_a_difference(isolated):
    # The check itself: a reference that drifted in a message is caught.
    class Drifted(reference.DatabaseConnector):
        def __init__(self, *args):
            super().__init__(*args)
            self.connection_status["message"] = ""

    drifted = type("Namespace", (), {"DatabaseConnector": Drifted, "SQLDatabase": None})
    scenario = SCENARIOS["a credential missing"]
    assert observe(tolvenarch, scenario) != observe(drifted, scenario)

"""What the benchmark measures: cases, each with the same statement written for
the module, for the plain-Python classes and, where there is one, for the
floor (the underlying call alone).

A variant's statement is compiled into a loop whose names are the loop
function's own locals, as `timeit` does, so the loop adds the same small cost
to every variant and the empty loop of the same length takes it away again.
"""

from __future__ import annotations

import dataclasses
import textwrap
from collections.abc import Callable
from typing import Any

import standins

MODULE, PLAIN, FLOOR = "module", "plain", "floor"
VARIANTS = (MODULE, PLAIN, FLOOR)


def make_loop(statement: str, names: dict[str, Any]) -> Callable[[int], None]:
    """A function running `statement` n times with `names` as fast locals."""
    params = "".join(f", {name}={name}" for name in names)
    body = textwrap.indent(textwrap.dedent(statement).strip("\n"), " " * 8)
    source = f"def loop(_n{params}):\n    for _ in range(_n):\n{body}\n"
    scope: dict[str, Any] = {}
    exec(compile(source, "<bench loop>", "exec"), dict(names), scope)
    return scope["loop"]


def empty_loop() -> Callable[[int], None]:
    return make_loop("pass", {})


@dataclasses.dataclass
class Variant:
    statement: str
    # Makes the loop's names; called once, before the warm-up.
    setup: Callable[[], dict[str, Any]]
    # Called between segments (not measured), e.g. to close what a call opened.
    after: Callable[[dict[str, Any]], None] | None = None


@dataclasses.dataclass
class Case:
    group: str  # "paths", "real", "masking"
    name: str  # what the table shows
    variants: dict[str, Variant]
    n: int  # calls per segment under callgrind
    n_time: int  # calls per segment when timed
    warm: int  # calls before the first segment
    # Module globals that both the module and the plain classes look up at
    # each call, bound for the case's duration.
    bindings: dict[str, Any] = dataclasses.field(default_factory=dict)
    params: dict[str, Any] = dataclasses.field(default_factory=dict)
    rounds: int | None = None  # fewer rounds than the rest, for slow cases


def _both(statement: str, setup: Callable[[Any], dict[str, Any]]) -> dict[str, Variant]:
    """The module and plain variants of one statement; `setup` gets the
    namespace (the module or the plain classes' module)."""
    return {
        MODULE: Variant(statement, lambda: setup(_NAMESPACES[MODULE])),
        PLAIN: Variant(statement, lambda: setup(_NAMESPACES[PLAIN])),
    }


_NAMESPACES: dict[str, Any] = {}


def use_namespaces(module: Any, plain: Any) -> None:
    _NAMESPACES[MODULE] = module
    _NAMESPACES[PLAIN] = plain


CREDENTIALS = ("user", "secret", "localhost", "shop")
URI = "mysql+pymysql://user:secret@localhost/shop"


def path_cases(quick: bool) -> list[Case]:
    """The module's method paths, over stand-ins of negligible cost."""
    scale = 1 if quick else 2
    n, n_time, warm = 1000 * scale, 20000, 300
    ok = {"SQLDatabase": standins.StandInDatabase, "create_sql_agent": standins.create_sql_agent}
    failing_db = dict(ok, SQLDatabase=standins.FailingDatabase)
    failing_agent = dict(ok, create_sql_agent=standins.failing_create_sql_agent)

    def connector(ns, credentials=CREDENTIALS):
        return {"c": ns.DatabaseConnector(*credentials)}

    def classes(ns):
        return {
            "DatabaseConnector": ns.DatabaseConnector,
            "AgentRunner": ns.AgentRunner,
            "u": "user",
            "p": "secret",
            "h": "localhost",
            "d": "shop",
        }

    def runner_parts(ns):
        llm, toolkit = standins.model_and_toolkit()
        return {"AgentRunner": ns.AgentRunner, "llm": llm, "toolkit": toolkit}

    def built_runner(ns):
        llm, toolkit = standins.model_and_toolkit()
        return {"runner": ns.AgentRunner(llm, toolkit), "q": "How many orders?"}

    def from_uri_floor(db_class):
        return Variant("db_class.from_uri(uri)", lambda: {"db_class": db_class, "uri": URI})

    def agent_floor(create):
        def setup():
            llm, toolkit = standins.model_and_toolkit()
            return {
                "create_sql_agent": create,
                "llm": llm,
                "toolkit": toolkit,
                "agent_type": _NAMESPACES[MODULE].AgentType.ZERO_SHOT_REACT_DESCRIPTION,
            }

        return setup

    create_call = "create_sql_agent(llm=llm, toolkit=toolkit, verbose=True, agent_type=agent_type)"

    cases = [
        Case(
            "paths",
            "DatabaseConnector(u, p, h, d)",
            _both("DatabaseConnector(u, p, h, d)", classes),
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "connect() with a credential missing",
            _both("c.connect()", lambda ns: connector(ns, ("user", None, "localhost", "shop"))),
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "connect() success",
            {**_both("c.connect()", connector), FLOOR: from_uri_floor(standins.StandInDatabase)},
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "getdbinstance() success",
            {
                **_both("c.getdbinstance()", connector),
                FLOOR: from_uri_floor(standins.StandInDatabase),
            },
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "connect() when from_uri raises",
            {
                **_both("c.connect()", connector),
                FLOOR: Variant(
                    """
                  try:
                      db_class.from_uri(uri)
                  except Exception:
                      pass
              """,
                    lambda: {"db_class": standins.FailingDatabase, "uri": URI},
                ),
            },
            n,
            n_time,
            warm,
            failing_db,
        ),
        Case(
            "paths",
            "AgentRunner(llm, toolkit), agent built and printed",
            {
                **_both("AgentRunner(llm, toolkit)", runner_parts),
                FLOOR: Variant(create_call, agent_floor(standins.create_sql_agent)),
            },
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "AgentRunner when create_sql_agent raises",
            {
                **_both("AgentRunner(llm, toolkit)", runner_parts),
                FLOOR: Variant(
                    f"""
                  try:
                      {create_call}
                  except Exception:
                      pass
              """,
                    agent_floor(standins.failing_create_sql_agent),
                ),
            },
            n,
            n_time,
            warm,
            failing_agent,
        ),
        Case(
            "paths",
            "run(q)",
            {
                **_both("runner.run(q)", built_runner),
                FLOOR: Variant(
                    "agent.run(q)", lambda: {"agent": standins.AGENT, "q": "How many orders?"}
                ),
            },
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "a binding error, caught",
            _both(
                """
                 try:
                     c.connect(1)
                 except TypeError:
                     pass
             """,
                connector,
            ),
            n,
            n_time,
            warm,
            ok,
        ),
        Case(
            "paths",
            "reading __code__ and __defaults__",
            _both("DatabaseConnector.connect.__code__; AgentRunner.__init__.__defaults__", classes),
            n,
            n_time,
            warm,
            ok,
        ),
    ]
    return cases


def masking_cases(quick: bool) -> list[Case]:
    """AgentRunner construction over agents of growing printed size, with no
    secret (the walk alone) and with one (walk and masking), with a growing
    number of secrets at one size, and with a growing number of secrets
    that share a long prefix (where a search per secret costs the text times
    the secrets, and no more)."""
    sizes = (1, 16, 256) if quick else (1, 4, 16, 64, 256, 1024)
    counts = (1, 4, 16) if quick else (1, 2, 4, 8, 16, 32, 64)
    alike = (4, 16) if quick else (4, 16, 64)
    fixed_tools = 64
    prefix = 200
    cases = []

    def case(tools, secrets, series, prefix=0):
        llm, toolkit, agent = standins.masking_case(tools, secrets, prefix)

        def create(llm=None, toolkit=None, verbose=False, agent_type=None):
            return agent

        def setup(ns):
            return {"AgentRunner": ns.AgentRunner, "llm": llm, "toolkit": toolkit}

        printed = len("Agent runner instance: ") + len(str(agent))
        n = 4 if prefix else max(4, 4000 // (tools + 8))
        return Case(
            "masking",
            f"{series}: {tools} tools, {secrets} secrets",
            _both("AgentRunner(llm, toolkit)", setup),
            n,
            n * 10,
            max(4, n // 4),
            {"SQLDatabase": standins.StandInDatabase, "create_sql_agent": create},
            {"series": series, "tools": tools, "secrets": secrets, "printed": printed},
        )

    for tools in sizes:
        cases.append(case(tools, 0, "size, no secret"))
        cases.append(case(tools, 1, "size, one secret"))
    for secrets in counts:
        cases.append(case(fixed_tools, secrets, "secrets"))
    for secrets in alike:
        cases.append(case(4, secrets, f"secrets alike in {prefix} characters", prefix))
    return cases

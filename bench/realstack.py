"""The real stack: MariaDB (or MySQL) databases with a chosen number of tables,
LangChain's `SQLDatabase`, `SQLDatabaseToolkit` and `create_sql_agent`, and
a scripted language model.

The databases and their account are made by `prepare` in the driver (outside
callgrind, where making a thousand tables would take long) and named to the
worker through the environment; `drop` removes them again. The account has a
password, so the agent's engine holds a secret and the module masks it.
"""

from __future__ import annotations

import json
import os
import secrets
from typing import Any

from cases import FLOOR, MODULE, PLAIN, Case, Variant

QUESTION = "How many rows does t0000 hold?"
SQL = "SELECT COUNT(*) FROM t0000"
ROWS = 3


def server() -> dict[str, Any]:
    return {
        "host": os.environ.get("TOLVENARCH_MYSQL_HOST", "127.0.0.1"),
        "port": int(os.environ.get("TOLVENARCH_MYSQL_PORT", "3306")),
        "user": os.environ.get("TOLVENARCH_MYSQL_USER", "root"),
        "password": os.environ.get("TOLVENARCH_MYSQL_PASSWORD", ""),
    }


def _admin(**options):
    import pymysql

    return pymysql.connect(autocommit=True, connect_timeout=10, **server(), **options)


def prepare(table_counts: list[int]) -> dict[str, Any]:
    """Makes one database per count and an account that may read them all.
    Returns what the worker needs (see `from_environment`)."""
    from pymysql.constants import CLIENT

    tag = secrets.token_hex(4)
    user = f"tv_bench_{tag}"
    password = f"bench-{secrets.token_hex(8)}"
    made = {"user": user, "password": password, "databases": {}}
    host = server()
    made["host"] = f"{host['host']}:{host['port']}"
    with _admin(client_flag=CLIENT.MULTI_STATEMENTS) as conn, conn.cursor() as cur:
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (user, password))
        for count in table_counts:
            # Under the test account's prefix, the databases that it may make.
            name = f"tolvenarch_test_bench_{tag}_{count}"
            made["databases"][str(count)] = name
            cur.execute(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
            # "_" of a database grant matches any character unless escaped.
            pattern = name.replace("_", "\\_")
            cur.execute(f"GRANT SELECT ON `{pattern}`.* TO %s@'%%'", (user,))
            statements = [
                f"CREATE TABLE `{name}`.t{i:04d} (id INT PRIMARY KEY, name VARCHAR(40),"
                f" quantity INT, placed_on DATE)"
                for i in range(count)
            ]
            statements.append(
                f"INSERT INTO `{name}`.t0000 VALUES "
                + ", ".join(f"({i}, 'row {i}', {i * 7}, '2024-01-0{i + 1}')" for i in range(ROWS))
            )
            # One round trip for all of them; then read every result.
            cur.execute(";\n".join(statements))
            while cur.nextset():
                pass
    return made


def drop(made: dict[str, Any]) -> None:
    with _admin() as conn, conn.cursor() as cur:
        for name in made["databases"].values():
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        cur.execute("DROP USER IF EXISTS %s@'%%'", (made["user"],))


ENVIRONMENT = "TOLVENARCH_BENCH_DATABASES"


def from_environment() -> dict[str, Any] | None:
    text = os.environ.get(ENVIRONMENT)
    return json.loads(text) if text else None


def scripted_model():
    """A LangChain LLM that answers the zero-shot SQL agent: first the
    `sql_db_query` action, then a final answer from the observation."""
    from langchain_core.language_models.llms import LLM

    class ScriptedModel(LLM):
        @property
        def _llm_type(self) -> str:
            return "bench-scripted"

        def _call(self, prompt, stop=None, run_manager=None, **kwargs):
            scratchpad = prompt.rpartition("\nQuestion: ")[2]
            marker = scratchpad.rfind("\nObservation: ")
            if marker < 0:
                return f"Thought: one query answers it.\nAction: sql_db_query\nAction Input: {SQL}"
            observation = scratchpad[marker + len("\nObservation: ") :].split("\nThought:", 1)[0]
            return f"I now know the final answer.\nFinal Answer: {observation.strip()}"

    return ScriptedModel()


def real_cases(made: dict[str, Any], quick: bool) -> list[Case]:
    import langchain_community.utilities as utilities
    from langchain.agents.agent_types import AgentType
    from langchain_community.agent_toolkits import SQLDatabaseToolkit
    from langchain_community.agent_toolkits.sql.base import create_sql_agent

    real = {"SQLDatabase": utilities.SQLDatabase, "create_sql_agent": create_sql_agent}
    user, password, host = made["user"], made["password"], made["host"]
    zero_shot = AgentType.ZERO_SHOT_REACT_DESCRIPTION
    cases = []
    handles: dict[str, Any] = {}

    def dispose(names):
        # Close the pool of the handle just made; the next call makes another.
        connector = names["c"]
        if connector.connection_status["message"] != "Connection successful":
            raise RuntimeError(f"connect() failed: {connector.connection_status['message']}")
        connector.db._engine.dispose()

    def handle_for(count):
        if count not in handles:
            uri = f"mysql+pymysql://{user}:{password}@{host}/{made['databases'][count]}"
            handles[count] = utilities.SQLDatabase.from_uri(uri)
        return handles[count]

    for count in sorted(made["databases"], key=int):
        name = made["databases"][count]
        uri = f"mysql+pymysql://{user}:{password}@{host}/{name}"
        # A hundred tables and more take seconds a call under callgrind.
        big = int(count) >= 100
        rounds = 1 if big else None
        warm = 0 if big else 1

        def connect_setup(ns, name=name):
            return {"c": ns.DatabaseConnector(user, password, host, name)}

        connect = {
            MODULE: Variant("c.connect()", lambda f=connect_setup: f(_ns(MODULE)), dispose),
            PLAIN: Variant("c.connect()", lambda f=connect_setup: f(_ns(PLAIN)), dispose),
            FLOOR: Variant(
                "SQLDatabase.from_uri(uri)",
                lambda uri=uri: {"SQLDatabase": utilities.SQLDatabase, "uri": uri},
            ),
        }
        cases.append(
            Case("real", "connect()", connect, 1, 1, warm, real, {"tables": int(count)}, rounds)
        )

        def agent_setup(ns, count=count):
            llm = scripted_model()
            toolkit = SQLDatabaseToolkit(db=handle_for(count), llm=llm)
            built = ns.AgentRunner(llm, toolkit)
            if built.error is not None or built.agent_runner is None:
                raise RuntimeError(f"AgentRunner failed: {built.error!r}")
            return {
                "AgentRunner": ns.AgentRunner,
                "llm": llm,
                "toolkit": toolkit,
                "create_sql_agent": create_sql_agent,
                "agent_type": zero_shot,
            }

        agent = {
            MODULE: Variant("AgentRunner(llm, toolkit)", lambda f=agent_setup: f(_ns(MODULE))),
            PLAIN: Variant("AgentRunner(llm, toolkit)", lambda f=agent_setup: f(_ns(PLAIN))),
            FLOOR: Variant(
                "create_sql_agent(llm=llm, toolkit=toolkit, verbose=True, agent_type=agent_type)",
                lambda f=agent_setup: f(_ns(MODULE)),
            ),
        }
        cases.append(
            Case("real", "AgentRunner(llm, toolkit)", agent, 3, 3, 2, real, {"tables": int(count)})
        )

    def run_setup(ns):
        llm = scripted_model()
        toolkit = SQLDatabaseToolkit(db=handle_for(min(made["databases"], key=int)), llm=llm)
        runner = ns.AgentRunner(llm, toolkit)
        answer = runner.run(QUESTION)
        if answer != f"[({ROWS},)]":
            raise RuntimeError(f"the scripted question got {answer!r}")
        return {"runner": runner, "agent": runner.agent_runner, "q": QUESTION}

    run = {
        MODULE: Variant("runner.run(q)", lambda: run_setup(_ns(MODULE))),
        PLAIN: Variant("runner.run(q)", lambda: run_setup(_ns(PLAIN))),
        FLOOR: Variant("agent.run(q)", lambda: run_setup(_ns(MODULE))),
    }
    fewest = int(min(made["databases"], key=int))
    cases.append(
        Case("real", "run(q), one scripted question", run, 1, 1, 1, real, {"tables": fewest})
    )
    return cases


def _ns(variant):
    from cases import _NAMESPACES

    return _NAMESPACES[variant]

"""The module against replicated servers, for real: a three-node Galera
cluster behind HAProxy, and a primary with one replica, as
`scripts/cluster start --replica` runs them on the loopback address.

The tests run when that command's settings are in the environment
(``TOLVENARCH_CLUSTER_NODES``, and ``TOLVENARCH_CLUSTER_PRIMARY`` and
``_REPLICA`` for the pair); ``TOLVENARCH_MYSQL_*`` name the proxy. Nodes are
killed, restarted and cut off from the others with the same command, so
every test leaves the cluster with three synced nodes in the proxy's
rotation. The language model is scripted: it asks for one count and answers
with the number it sees, or with the tool's error when the query failed.
"""

from __future__ import annotations

import dataclasses
import os
import re
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pymysql
import pytest
from langchain_core.language_models.llms import LLM

from support.demo import example_env, run_example, unmade_database
from support.mysql import MySQLDatabase, MySQLParams
from tolvenarch import AgentRunner, DatabaseConnector, SQLDatabaseToolkit

pytestmark = [
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    pytest.mark.skipif(
        not os.environ.get("TOLVENARCH_CLUSTER_NODES"),
        reason="no cluster settings (TOLVENARCH_CLUSTER_NODES): run 'scripts/cluster start'"
        " and export what it prints",
    ),
]

CLUSTER = Path(__file__).resolve().parent.parent / "scripts" / "cluster"
COUNT_SQL = "SELECT COUNT(*) FROM events"
QUESTION = "How many events are there?"
LOST = re.compile(r"Lost connection|gone away|\b2013\b|\b2006\b|\b2003\b")


class CountingModel(LLM):
    """A zero-shot ReAct model that asks `sql_db_query` for the count of
    events, then answers "N events." from the observation, or passes the
    tool's error on as the answer."""

    @property
    def _llm_type(self) -> str:
        return "scripted-count"

    def _call(
        self, prompt: str, stop: list[str] | None = None, run_manager: Any = None, **kwargs: Any
    ) -> str:
        scratchpad = prompt.rpartition("\nQuestion: ")[2]
        marker = scratchpad.rfind("\nObservation: ")
        if marker < 0:
            return f"Thought: count them.\nAction: sql_db_query\nAction Input: {COUNT_SQL}"
        observation = scratchpad[marker + len("\nObservation: ") :].split("\nThought:", 1)[0]
        found = re.fullmatch(r"\[\((\d+),\)\]", observation.strip())
        text = f"{found[1]} events." if found else f"the query failed: {observation.strip()}"
        return f"I now know the final answer.\nFinal Answer: {text}"


def address(setting: str) -> tuple[str, int]:
    host, _, port = setting.rpartition(":")
    return host, int(port)


@dataclasses.dataclass
class Cluster:
    params: MySQLParams  # the proxy
    nodes: list[tuple[str, int]]

    def run(self, *args: str) -> str:
        proc = subprocess.run([str(CLUSTER), *args], capture_output=True, text=True, timeout=180)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return proc.stdout

    def node(self, n: int) -> MySQLParams:
        host, port = self.nodes[n - 1]
        return dataclasses.replace(self.params, host=host, port=port)

    def number_of(self, port: int) -> int:
        return [p for _, p in self.nodes].index(port) + 1

    def proxy_view(self) -> dict[int, str]:
        """{node: "UP" | "DOWN" | ...} as HAProxy sees them."""
        view = {}
        for line in self.run("status").splitlines():
            found = re.fullmatch(r"proxy node(\d) (\S+).*", line)
            if found:
                view[int(found[1])] = found[2]
        return view

    def wait_proxy(self, n: int, state: str, limit: float = 30) -> None:
        deadline = time.monotonic() + limit
        while self.proxy_view().get(n) != state:
            assert time.monotonic() < deadline, (
                f"node {n} not {state} in the proxy: {self.proxy_view()}"
            )
            time.sleep(0.25)

    def healthy(self) -> None:
        """Every node synced and in the proxy's rotation; a node that is
        down or cut off is restarted."""
        status = self.run("status")
        for n in range(1, len(self.nodes) + 1):
            line = next(line for line in status.splitlines() if line.startswith(f"node{n} "))
            if not line.endswith(" Synced") or self.proxy_view().get(n) != "UP":
                self.run("restart", str(n))


@pytest.fixture(scope="module")
def cluster(mysql_params) -> Cluster:
    nodes = [address(item) for item in os.environ["TOLVENARCH_CLUSTER_NODES"].split()]
    return Cluster(mysql_params, nodes)


@pytest.fixture
def events(cluster) -> Iterator[MySQLDatabase]:
    """A database of its own on the cluster, made through the proxy, with
    five events; every node synced and in the proxy before and after."""
    cluster.healthy()
    database = MySQLDatabase(cluster.params)
    database.execute("CREATE TABLE events (id INT AUTO_INCREMENT PRIMARY KEY, note VARCHAR(40))")
    for i in range(5):
        database.execute("INSERT INTO events (note) VALUES (%s)", (f"event {i}",))
    try:
        yield database
    finally:
        cluster.healthy()
        database.drop()


@dataclasses.dataclass
class Asker:
    """An agent over a connector of its own, at `host_port`."""

    connector: Any
    runner: Any

    @classmethod
    def open(cls, database: MySQLDatabase, host_port: str) -> Asker:
        params = database.params
        connector = DatabaseConnector(params.user, params.password, host_port, database.name)
        status = connector.connect()
        assert status["connected"], status
        llm = CountingModel()
        return cls(connector, AgentRunner(llm, SQLDatabaseToolkit(db=connector.db, llm=llm)))

    def ask(self) -> str:
        return self.runner.run(QUESTION)

    def port(self) -> int:
        """The SQL port of the node that holds the connection."""
        return int(re.fullmatch(r"\[\((\d+),\)\]", self.connector.db.run("SELECT @@port"))[1])

    def close(self) -> None:
        self.connector.db._engine.dispose()


def rows(params: MySQLParams, database: str, sql: str) -> list[tuple[Any, ...]]:
    """What `sql` gives in `database` on the server of `params`."""
    with params.connect(database=database) as conn, conn.cursor() as cur:
        cur.execute(sql)
        return list(cur.fetchall())


def wait_for(check, limit: float = 30) -> float:
    """Seconds until `check()` is true; fails after `limit`."""
    began = time.monotonic()
    while not check():
        assert time.monotonic() - began < limit, "not within the time limit"
        time.sleep(0.1)
    return time.monotonic() - began


def test_reused_connector_fails_at_most_once_after_its_node_is_killed(cluster, events, capsys):
    asker = Asker.open(events, cluster.params.host_port)
    try:
        assert asker.ask() == "5 events."
        # One pooled connection, so the node it reaches is the agent's.
        assert asker.connector.db._engine.pool.checkedin() == 1
        victim = cluster.number_of(asker.port())
        cluster.run("kill", str(victim))
        events.execute("INSERT INTO events (note) VALUES ('after the kill')")

        first = asker.ask()
        assert first == "6 events." or (
            first.startswith("the query failed: ") and LOST.search(first)
        ), first
        assert asker.ask() == "6 events."
        assert asker.port() != cluster.nodes[victim - 1][1]
    finally:
        asker.close()


def test_fresh_connectors_answer_every_question_across_a_kill(cluster, events, capsys):
    answers, expected, victim = [], [], None
    for i in range(12):
        if i == 4:
            # The node that the last question went to, killed while the
            # proxy still counts it in.
            cluster.run("kill", str(victim))
        asker = Asker.open(events, cluster.params.host_port)
        try:
            answers.append(asker.ask())
            victim = cluster.number_of(asker.port())
        finally:
            asker.close()
        expected.append(f"{5 + i} events.")
        events.execute("INSERT INTO events (note) VALUES (%s)", (f"round {i}",))
    assert answers == expected


def test_a_restarted_node_has_the_rows_written_while_it_was_down(cluster, events, capsys):
    cluster.run("kill", "2")
    for i in range(3):
        events.execute("INSERT INTO events (note) VALUES (%s)", (f"while down {i}",))
    cluster.run("restart", "2")

    node = cluster.node(2)
    notes = rows(node, events.name, "SELECT note FROM events WHERE note LIKE 'while%'")
    assert sorted(notes) == [(f"while down {i}",) for i in range(3)]
    asker = Asker.open(events, node.host_port)
    try:
        assert asker.ask() == "8 events."
    finally:
        asker.close()


def test_an_isolated_node_leaves_the_rotation_and_no_question_fails(cluster, events, capsys):
    isolated = cluster.node(3)
    with isolated.connect() as conn, conn.cursor() as cur:
        cur.execute("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'")
    try:
        wait_for(
            lambda: (
                rows(isolated, events.name, "SHOW GLOBAL STATUS LIKE 'wsrep_ready'")
                == [("wsrep_ready", "OFF")]
            )
        )
        cluster.wait_proxy(3, "DOWN")
        # It still takes logins, so a check of the login alone keeps it in
        # the rotation; its queries fail.
        with isolated.connect(database=events.name, read_timeout=10) as conn, conn.cursor() as cur:
            cur.execute("SET SESSION wsrep_sync_wait = 0")
            with pytest.raises(pymysql.MySQLError) as refused:
                cur.execute(COUNT_SQL)
        assert refused.value.args[0] == 1047, refused.value

        answers = []
        for _ in range(9):
            asker = Asker.open(events, cluster.params.host_port)
            try:
                answers.append(asker.ask())
            finally:
                asker.close()
        assert answers == ["5 events."] * 9
    finally:
        with isolated.connect() as conn, conn.cursor() as cur:
            cur.execute("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'")
        cluster.wait_proxy(3, "UP")


# --- a primary with one replica ---------------------------------------------

replica_only = pytest.mark.skipif(
    not os.environ.get("TOLVENARCH_CLUSTER_REPLICA"),
    reason="no replica settings (TOLVENARCH_CLUSTER_REPLICA): run 'scripts/cluster start --replica'",
)


@pytest.fixture
def pair(mysql_params) -> tuple[MySQLParams, MySQLParams]:
    primary = address(os.environ["TOLVENARCH_CLUSTER_PRIMARY"])
    replica = address(os.environ["TOLVENARCH_CLUSTER_REPLICA"])
    return (
        dataclasses.replace(mysql_params, host=primary[0], port=primary[1]),
        dataclasses.replace(mysql_params, host=replica[0], port=replica[1]),
    )


@replica_only
def test_the_agent_reads_the_replica_and_sees_the_primarys_writes(pair, capsys):
    primary, replica = pair
    database = MySQLDatabase(primary)
    try:
        database.execute(
            "CREATE TABLE events (id INT AUTO_INCREMENT PRIMARY KEY, note VARCHAR(40))"
        )
        database.execute("INSERT INTO events (note) VALUES ('one'), ('two')")
        wait_for(lambda: _count_or_none(replica, database.name) == 2)

        asker = Asker.open(database, replica.host_port)
        try:
            assert asker.port() == replica.port
            assert asker.connector.db.run("SELECT @@read_only") == "[(1,)]"
            assert asker.ask() == "2 events."
            database.execute("INSERT INTO events (note) VALUES ('three')")
            wait_for(lambda: asker.ask() == "3 events.")
        finally:
            asker.close()
    finally:
        database.drop()


def _count_or_none(params: MySQLParams, database: str) -> int | None:
    try:
        return rows(params, database, COUNT_SQL)[0][0]
    except pymysql.MySQLError:  # not there yet
        return None


@replica_only
def test_the_loader_refuses_to_write_to_the_replica(pair):
    primary, replica = pair
    target = unmade_database(primary, "tolvenarch_demo_replica")
    try:
        proc = run_example("sample_shop.py", env=example_env(replica, target.name))
        output = proc.stdout + proc.stderr
        assert proc.returncode == 2, output
        assert "Traceback" not in output, output
        lines = [line for line in output.splitlines() if line.strip()]
        assert len(lines) == 1 and re.search(r"read_only|super_read_only|replica", lines[0]), output
        with replica.connect() as conn, conn.cursor() as cur:
            cur.execute("SHOW DATABASES LIKE %s", (target.name,))
            assert cur.fetchall() == ()
    finally:
        target.drop()
        # What a loader without the refusal wrote goes too.
        with replica.connect() as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{target.name}`")

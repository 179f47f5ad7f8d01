"""The demo's Python side, run as a user runs it: examples/sample_shop.py
loads the sample shop into a database of the test's own, and
examples/ask.py asks it questions in a subprocess, through the module, the
real LangChain agent and the real server. The offline stand-in model answers
by default; an OpenAI-compatible server started by the test stands in for
the network model. Last, mypy checks the examples against the module's stub."""

from __future__ import annotations

import json
import os
import re
import secrets
import subprocess
import sys
import threading
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pymysql
import pytest

from support.mysql import MySQLDatabase, MySQLParams
from support.scenario import extension_dir

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
ANSWER = "Answer (offline stand-in model): "


def example_env(params: MySQLParams, database: str, **extra: str | None) -> dict[str, str]:
    env = dict(os.environ)
    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "TOLVENARCH_DEMO_MODEL"):
        env.pop(name, None)
    env.update(
        TOLVENARCH_MYSQL_HOST=params.host,
        TOLVENARCH_MYSQL_PORT=str(params.port),
        TOLVENARCH_MYSQL_USER=params.user,
        TOLVENARCH_MYSQL_PASSWORD=params.password,
        TOLVENARCH_DEMO_DATABASE=database,
        PYTHONDONTWRITEBYTECODE="1",
    )
    built = extension_dir()
    if built is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [built, env.get("PYTHONPATH")]))
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_example(script: str, *args: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        env=env, capture_output=True, text=True, timeout=120, cwd=ROOT,
    )


def steps_of(proc: subprocess.CompletedProcess[str]) -> str:
    """What the agent printed while it ran (after the printed agent)."""
    before, marker, steps = proc.stdout.partition("Entering new SQL Agent Executor chain")
    assert marker, proc.stdout
    return steps


def answer_of(proc: subprocess.CompletedProcess[str], prefix: str = ANSWER) -> str:
    assert "Traceback" not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    assert proc.returncode == 0, proc.stdout + proc.stderr
    last = proc.stdout.rstrip("\n").rsplit("\n", 1)[-1]
    assert last.startswith(prefix), proc.stdout
    return last[len(prefix):]


@pytest.fixture(scope="module")
def shop(mysql_params: MySQLParams) -> Iterator[MySQLDatabase]:
    """The sample shop, loaded by its own script into a database of its own."""
    database = MySQLDatabase(mysql_params, prefix="tolvenarch_demo_test")
    try:
        proc = run_example("sample_shop.py", env=example_env(mysql_params, database.name))
        assert proc.returncode == 0, proc.stdout + proc.stderr
        yield database
    finally:
        database.drop()


def fingerprint(db: MySQLDatabase) -> list[tuple[Any, ...]]:
    return db.execute("CHECKSUM TABLE customers, products, orders, order_items")


def test_loading_again_gives_the_same_database(shop):
    before = fingerprint(shop)
    counts = shop.execute(
        "SELECT (SELECT COUNT(*) FROM customers), (SELECT COUNT(*) FROM products),"
        " (SELECT COUNT(*) FROM orders), (SELECT COUNT(*) FROM order_items)"
    )[0]
    shop.execute("DELETE FROM order_items WHERE id % 2 = 0")

    proc = run_example("sample_shop.py", env=example_env(shop.params, shop.name))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        f"Sample database '{shop.name}' loaded on {shop.params.host_port}: "
        f"{counts[0]} customers, {counts[1]} products, {counts[2]} orders, "
        f"{counts[3]} order items.\n"
    )
    assert fingerprint(shop) == before
    assert sum(counts) > 300


def expected_orders_in_2024(db):
    [(n,)] = db.execute("SELECT COUNT(*) FROM orders WHERE YEAR(ordered_on) = 2024")
    return f"{n} orders were placed in 2024."


def expected_top_three(db):
    rows = db.execute(
        "SELECT c.name, SUM(oi.quantity * oi.unit_price) AS spent FROM customers c"
        " JOIN orders o ON o.customer_id = c.id JOIN order_items oi ON oi.order_id = o.id"
        " GROUP BY c.id ORDER BY spent DESC LIMIT 3"
    )
    (a, x), (b, y), (c, z) = rows
    return f"The top 3 customers by spending are {a} ({x:,.2f}), {b} ({y:,.2f}) and {c} ({z:,.2f})."


def expected_per_category(db):
    rows = db.execute("SELECT category, COUNT(*) FROM products GROUP BY category ORDER BY category")
    return "Products per category: " + ", ".join(f"{c}: {n}" for c, n in rows) + "."


@pytest.mark.parametrize(
    "question, expected",
    [
        ("How many orders were placed in 2024?", expected_orders_in_2024),
        ("Who are the top 3 customers?", expected_top_three),
        ("how many products are there in each category", expected_per_category),
    ],
    ids=["orders-2024", "top-customers", "per-category"],
)
def test_offline_model_answers_from_the_server(shop, question, expected):
    proc = run_example("ask.py", question, env=example_env(shop.params, shop.name))
    assert answer_of(proc) == expected(shop)
    out = proc.stdout
    assert out.startswith("Model: the offline stand-in model")
    assert f"Question: {question}\n" in out
    assert "\nAgent runner instance: " in out
    steps = steps_of(proc)
    assert "Action: sql_db_query" in steps and "Finished chain" in steps


def test_unknown_question_gets_a_clear_answer(shop):
    proc = run_example("ask.py", "What is the weather in Paris?",
                       env=example_env(shop.params, shop.name))
    answer = answer_of(proc)
    assert answer.startswith("I cannot answer that question. I am the offline stand-in model")
    assert '"How many orders were placed in 2024?"' in answer
    assert "Action:" not in steps_of(proc)


def test_questions_go_through_a_read_only_account(shop):
    reader = f"tv_reader_{secrets.token_hex(4)}"
    password = f"Reader-{secrets.token_hex(6)}"
    env = example_env(shop.params, shop.name, TOLVENARCH_DEMO_READER=reader,
                      TOLVENARCH_DEMO_READER_PASSWORD=password)
    try:
        proc = run_example("sample_shop.py", env=env)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert proc.stdout.endswith(f"Read-only account for the questions: {reader}\n")

        as_reader = example_env(shop.params, shop.name, TOLVENARCH_MYSQL_USER=reader,
                                TOLVENARCH_MYSQL_PASSWORD=password)
        proc = run_example("ask.py", "How many orders were placed in 2024?", env=as_reader)
        assert answer_of(proc) == expected_orders_in_2024(shop)

        with pymysql.connect(host=shop.params.host, port=shop.params.port, user=reader,
                             password=password, database=shop.name) as conn:
            with conn.cursor() as cur:
                cur.execute("SELECT COUNT(*) FROM orders")
                with pytest.raises(pymysql.err.OperationalError) as refused:
                    cur.execute("DELETE FROM orders")
        assert refused.value.args[0] == 1142  # command denied
    finally:
        with shop.params.connect() as conn, conn.cursor() as cur:
            for host in ("%", "localhost"):
                cur.execute("DROP USER IF EXISTS %s@%s", (reader, host))


@pytest.mark.parametrize("right_password", [True, False], ids=["right", "wrong"])
def test_password_is_never_printed(shop, right_password):
    password = f"Demo-{secrets.token_hex(6)}"
    user = shop.create_user(password=password)
    given = password if right_password else password[::-1]
    env = example_env(shop.params, shop.name, TOLVENARCH_MYSQL_USER=user,
                      TOLVENARCH_MYSQL_PASSWORD=given)
    proc = run_example("ask.py", "How many customers are from Sweden?", env=env)
    output = proc.stdout + proc.stderr
    assert given not in output
    if right_password:
        [(n,)] = shop.execute("SELECT COUNT(*) FROM customers WHERE country = 'Sweden'")
        assert answer_of(proc) == f"{n} customers are from Sweden."
    else:
        assert proc.returncode == 2 and "Traceback" not in output
        assert re.search(r"^Could not open the database: .*Access denied for user", proc.stdout,
                         re.MULTILINE), proc.stdout


class OpenAICompatibleServer:
    """A chat-completions endpoint on 127.0.0.1, as llama.cpp or Ollama offer
    one. It replies with the offline model's words, so that the answer still
    depends on the observation that the agent puts into the prompt."""

    def __init__(self) -> None:
        sys.path.insert(0, str(EXAMPLES))
        try:
            from offline_model import reply
        finally:
            sys.path.remove(str(EXAMPLES))
        self.requests: list[tuple[str, str | None, dict[str, Any]]] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                outer.requests.append((self.path, self.headers.get("Authorization"), body))
                text = reply(body["messages"][-1]["content"])
                base = {"id": "chatcmpl-1", "created": 0, "model": body["model"]}
                if body.get("stream"):
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.end_headers()
                    for delta, finish in (({"role": "assistant", "content": text}, None),
                                          ({}, "stop")):
                        chunk = dict(base, object="chat.completion.chunk", choices=[
                            {"index": 0, "delta": delta, "finish_reason": finish}])
                        self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                    self.wfile.write(b"data: [DONE]\n\n")
                    return
                data = json.dumps(dict(base, object="chat.completion", choices=[
                    {"index": 0, "message": {"role": "assistant", "content": text},
                     "finish_reason": "stop"}])).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, format: str, *args: Any) -> None:
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/v1"


@pytest.fixture
def openai_server() -> Iterator[OpenAICompatibleServer]:
    pytest.importorskip("openai")
    server = OpenAICompatibleServer()
    thread = threading.Thread(target=server.httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.httpd.shutdown()
        server.httpd.server_close()
        thread.join()


def test_api_key_selects_the_openai_compatible_model(shop, openai_server):
    key = f"sk-test-{secrets.token_hex(12)}"
    env = example_env(shop.params, shop.name, OPENAI_API_KEY=key,
                      OPENAI_BASE_URL=openai_server.url, TOLVENARCH_DEMO_MODEL="tiny-local")
    proc = run_example("ask.py", "How many orders were placed in 2024?", env=env)
    label = f"chat model 'tiny-local' at {openai_server.url}"
    assert answer_of(proc, f"Answer ({label}): ") == expected_orders_in_2024(shop)
    assert proc.stdout.startswith(f"Model: {label}\n")
    assert key not in proc.stdout + proc.stderr

    # A question and then its observation, both through the chat endpoint.
    assert len(openai_server.requests) == 2
    for path, authorization, body in openai_server.requests:
        assert path == "/v1/chat/completions"
        assert authorization == f"Bearer {key}"
        assert body["model"] == "tiny-local" and body["stop"] == ["\nObservation"]

    # --offline keeps the stand-in although a key is set.
    proc = run_example("ask.py", "--offline", "How many orders were placed in 2024?", env=env)
    assert answer_of(proc) == expected_orders_in_2024(shop)
    assert len(openai_server.requests) == 2


# ---------------------------------------------------------------------------
# The typed stub

MISUSE = '''\
import tolvenarch

connector = tolvenarch.DatabaseConnector("user", "password", "host", "name")
connector.getdbinstance().get_usable_table_names()
runner = tolvenarch.AgentRunner(object(), object())
reveal_type(runner.error)
reveal_type(connector.db)
'''


def installed_stub() -> Path | None:
    """The stub package that an installed wheel put beside the module."""
    found = extension_dir()
    if found is None:
        return None
    stub = Path(found) / "tolvenarch-stubs" / "__init__.pyi"
    return stub if stub.is_file() else None


@pytest.mark.parametrize("source", ["checkout", "installed"])
def test_examples_type_check_against_the_stub(tmp_path, request, source):
    pytest.importorskip("mypy")
    config_cache = getattr(request.config, "cache", None)
    cache = config_cache.mkdir("mypy") if config_cache is not None else tmp_path / "cache"
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    if source == "checkout":
        # pyproject.toml's settings, with the stub from stubs/.
        config = ROOT / "pyproject.toml"
    else:
        stub = installed_stub()
        if stub is None:
            pytest.skip("the module is not installed from a wheel here")
        # The same settings without stubs/: mypy finds tolvenarch-stubs in
        # site-packages on its own.
        config = tmp_path / "mypy.ini"
        config.write_text("[mypy]\nstrict = True\n[mypy-pymysql,pymysql.*]\n"
                          "ignore_missing_imports = True\n")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir", str(cache),
         "--no-error-summary", "--hide-error-context", str(EXAMPLES), str(misuse)],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
    )
    lines = [re.sub(r"^.*misuse\.py:", "misuse.py:", line) for line in proc.stdout.splitlines()]
    # Nothing in the examples; in the misuse, exactly what the stub forbids
    # and the types it gives.
    assert len(lines) == 4, proc.stdout + proc.stderr
    for line, pattern in zip(lines, [
        r'misuse.py:4: error: Item "dict\[str, object\]" of "SQLDatabase \| dict\[str, object\] '
        r'\| None" has no attribute "get_usable_table_names"',
        r'misuse.py:4: error: Item "None" of .* has no attribute "get_usable_table_names"',
        r'misuse.py:6: note: Revealed type is "(builtins\.)?BaseException \| None"',
        r'misuse.py:7: note: Revealed type is '
        r'"langchain_community\.utilities\.sql_database\.SQLDatabase \| None"',
    ]):
        assert re.match(pattern, line), proc.stdout

"""The web page's server, examples/web.py, run as a user runs it and asked
through its JSON API with a plain HTTP client: answers with their SQL and
rows, every error status, the refusal of a foreign Host or Origin, one
question at a time, and a clean stop on Ctrl-C."""

from __future__ import annotations

import json
import secrets
import socket
import subprocess
import sys
import threading
import time
from decimal import Decimal
from typing import Any

import pytest

from support.demo import (  # noqa: F401 - fixtures
    EXAMPLES,
    ROOT,
    example_env,
    running_model_server,
    shop,
)
from support.web import Relay, WebServer, web_server

TOP_THREE = "Who are the top 3 customers?"
IN_2024 = "How many orders were placed in 2024?"
MAX_ROWS = 4


@pytest.fixture(scope="module")
def page(shop):
    with web_server(shop.reader_env(TOLVENARCH_DEMO_MAX_ROWS=str(MAX_ROWS))) as server:
        yield server


@pytest.fixture(scope="module")
def model():
    with running_model_server() as server:
        yield server


@pytest.fixture(scope="module")
def model_page(shop, model):
    env = shop.reader_env(
        OPENAI_API_KEY=f"sk-test-{secrets.token_hex(8)}",
        OPENAI_BASE_URL=model.url,
        TOLVENARCH_DEMO_MODEL_TIMEOUT="20",
    )
    with web_server(env) as server:
        yield server


def as_json(value: Any) -> Any:
    return str(value) if isinstance(value, Decimal) else value


@pytest.mark.parametrize(
    "question, statements, truncated",
    [
        (TOP_THREE, 1, False),
        ("Who are the top 6 customers?", 1, True),
        ("How many orders were placed each year?", 1, False),
        ("What is the weather in Paris?", 0, False),
    ],
    ids=["top-three", "over-the-row-cap", "per-year", "unknown"],
)
def test_answer_with_the_sql_and_rows_behind_it(page, shop, question, statements, truncated):
    status, reply = page.ask(question)
    assert status == 200, reply
    assert set(reply) == {"answer", "statements", "seconds", "model", "tokens"}
    assert isinstance(reply["answer"], str) and reply["answer"]
    assert isinstance(reply["seconds"], float) and 0 <= reply["seconds"] < 60
    assert reply["model"] == "offline stand-in model" and reply["tokens"] is None
    assert len(reply["statements"]) == statements
    for statement in reply["statements"]:
        assert set(statement) == {"sql", "columns", "rows", "truncated", "error"}
        assert statement["error"] is None and statement["truncated"] is truncated
        # The rows as the database has them, Decimal as its text, at most
        # the rows that the model saw.
        rows = shop.execute(statement["sql"])
        assert statement["rows"] == [[as_json(v) for v in row] for row in rows[:MAX_ROWS]]
        assert len(statement["columns"]) == len(rows[0])
        # The answer is made of these rows.
        assert str(rows[0][0]) in reply["answer"]


def test_values_json_cannot_carry_go_as_the_tables_text(shop):
    values = (
        "[Decimal('12.50'), datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 2, 3, 4, 5),"
        " b'\\x00a', 2**60, -2**53 + 1, 1.5, float('nan'), None, True, 'text']"
    )
    script = (
        "import datetime, json, sys; from decimal import Decimal; import web; "
        f"print(json.dumps([web.cell(v) for v in {values}]))"
    )
    proc = subprocess.run(
        [sys.executable, "-c", script],
        cwd=EXAMPLES,
        capture_output=True,
        text=True,
        timeout=120,
        env=example_env(shop.params, shop.name),
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [
        "12.50",
        "2024-02-29",
        "2024-01-02 03:04:05",
        "b'\\x00a'",
        str(2**60),
        -(2**53) + 1,
        1.5,
        "nan",
        None,
        True,
        "text",
    ]


@pytest.mark.parametrize(
    "body, headers, complaint",
    [
        (b"question=How many orders", {}, "not JSON"),
        (b"", {}, "not JSON"),
        (b'{"question": "\xff"}', {}, "not JSON"),
        (b'["How many orders?"]', {}, "no question"),
        (b"{}", {}, "no question"),
        (b'{"question": ""}', {}, "empty"),
        (b'{"question": " \\n\\t "}', {}, "empty"),
        (b'{"question": 42}', {}, "must be text"),
        (b'{"question": null}', {}, "must be text"),
        (b'{"question": ["How?"]}', {}, "must be text"),
        (json.dumps({"question": "x" * 5000}).encode(), {}, "over 4 KiB"),
        (
            json.dumps({"question": "x" * 5000}).encode(),
            {"Transfer-Encoding": "chunked"},
            "over 4 KiB",
        ),
    ],
    ids=[
        "form",
        "nothing",
        "not-utf8",
        "array",
        "no-question",
        "empty",
        "blank",
        "number",
        "null",
        "list",
        "too-big",
        "too-big-chunked",
    ],
)
def test_a_bad_request_is_400_with_one_line(page, body, headers, complaint):
    status, response_headers, data = page.request(
        "POST", "/api/ask", body, {"Content-Type": "application/json", **headers}
    )
    assert status == 400, data
    assert response_headers["content-type"] == "application/json"
    [line] = json.loads(data).values()
    assert complaint in line and "\n" not in line


def test_a_question_of_almost_4_kib_is_asked(page):
    question = IN_2024 + " " * (4096 - len(IN_2024) - len('{"question": ""}') - 1)
    status, reply = page.ask(question)
    assert status == 200 and reply["answer"].endswith("were placed in 2024.")


def no_cors(headers: dict[str, str]) -> None:
    assert not [name for name in headers if name.startswith("access-control-")], headers


@pytest.mark.parametrize(
    "host",
    [
        "evil.example",
        "evil.example:{port}",
        "127.0.0.1.evil.example:{port}",
        "localhost.evil.example",
        "[::2]:{port}",
        "10.0.0.1:{port}",
        "",
        "127.0.0.1:{port}@evil.example",
    ],
)
def test_a_request_for_another_host_is_refused(page, host):
    host = host.format(port=page.port)
    for method, path, body in (
        ("GET", "/", None),
        ("GET", "/api/progress", None),
        ("POST", "/api/ask", json.dumps({"question": IN_2024})),
    ):
        status, headers, data = page.request(method, path, body, {"Host": host})
        assert status == 403, (method, path, data)
        assert "answers only requests for" in json.loads(data)["error"]
        no_cors(headers)


@pytest.mark.parametrize(
    "host", ["127.0.0.1:{port}", "localhost:{port}", "LocalHost", "[::1]:{port}"]
)
def test_the_page_answers_for_the_loopback_names(page, host):
    status, headers, data = page.request("GET", "/", None, {"Host": host.format(port=page.port)})
    assert status == 200 and b'<script src="/page.js"' in data
    # What the page loads comes from its own server, the chart library too.
    assert b"//" not in data.split(b"<body>")[0]
    assert "script-src 'self'" in headers["content-security-policy"]
    status, headers, data = page.request("GET", "/plotly.min.js")
    assert status == 200 and b"plotly.js v" in data[:200]
    no_cors(headers)


@pytest.mark.parametrize(
    "origin, own",
    [
        ("http://evil.example", False),
        ("http://127.0.0.1.evil.example:{port}", False),
        ("https://127.0.0.1:{port}", False),
        ("http://127.0.0.1:{other}", False),
        ("http://localhost", False),
        ("null", False),
        ("http://127.0.0.1:{port}", True),
        ("http://localhost:{port}", True),
        ("http://[::1]:{port}", True),
    ],
)
def test_a_post_from_another_origin_is_refused(page, origin, own):
    origin = origin.format(port=page.port, other=page.port + 1)
    # An empty object passes the guard only to be refused as a bad request.
    status, headers, data = page.request(
        "POST", "/api/ask", b"{}", {"Content-Type": "application/json", "Origin": origin}
    )
    assert status == (400 if own else 403), data
    no_cors(headers)
    status, headers, _ = page.request(
        "OPTIONS",
        "/api/ask",
        None,
        {
            "Origin": origin,
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "content-type",
        },
    )
    assert status >= 400
    no_cors(headers)


def progress_of(server: WebServer) -> dict[str, Any]:
    status, _, data = server.request("GET", "/api/progress")
    assert status == 200
    return json.loads(data)


def test_one_question_at_a_time_with_progress_and_tokens(model_page, model, shop):
    model.mode, model.delay = "slow", 1.0
    before = len(model.requests)
    replies: list[tuple[int, dict[str, Any]]] = []
    first = threading.Thread(target=lambda: replies.append(model_page.ask(IN_2024)))
    first.start()
    seen = []
    try:
        while first.is_alive():
            progress = progress_of(model_page)
            if progress["running"]:
                seen.append(progress)
                if len(seen) == 1:
                    status, refused = model_page.ask("How many orders are there?")
                    assert status == 429 and "Another question" in refused["error"]
            time.sleep(0.1)
    finally:
        first.join()
    [(status, reply)] = replies
    assert status == 200, reply
    [(n,)] = shop.execute("SELECT COUNT(*) FROM orders WHERE YEAR(ordered_on) = 2024")
    assert reply["answer"] == f"{n} orders were placed in 2024."
    assert reply["model"] == "gpt-4o-mini"
    # The tokens that the server reported for each of the question's calls.
    calls = model.requests[before:]
    assert len(calls) == 2
    assert reply["tokens"] == 2 * model.USAGE["total_tokens"]
    # The refused question never reached the model.
    assert all("How many orders are there" not in json.dumps(body) for _, _, body in calls)
    # The steps as they went: the model, the query tool, the model again.
    assert {p["question"] for p in seen} == {IN_2024}
    states = [(p["step"], p["phase"], p["tool"]) for p in seen]
    assert (1, "model", None) in states and (2, "model", "sql_db_query") in states
    assert progress_of(model_page) == {
        "running": False,
        "question": None,
        "step": 0,
        "tool": None,
        "phase": None,
    }


@pytest.mark.parametrize(
    "mode, line",
    [
        ("http-error", "The model server at {url} answered with HTTP 500: the model fell over"),
        ("no-choices", "The model server at {url} sent a"),
        ("babble", "The agent reached its limit of 15 steps without an answer; 15 of the model's"),
    ],
)
def test_a_failing_model_server_is_502_with_the_terminals_line(model_page, model, mode, line):
    model.mode = mode
    status, reply = model_page.ask(IN_2024)
    assert status == 502
    assert reply["error"].startswith(line.format(url=model.url)), reply
    assert "\n" not in reply["error"]


def test_an_unreachable_database_is_503_and_ctrl_c_stops(shop):
    relay = Relay(shop.params.host, shop.params.port)
    server = WebServer(
        shop.reader_env(TOLVENARCH_MYSQL_HOST="127.0.0.1", TOLVENARCH_MYSQL_PORT=str(relay.port))
    )
    try:
        assert server.ask(IN_2024)[0] == 200
        relay.cut()
        status, reply = server.ask(IN_2024)
        assert status == 503
        assert reply == {
            "error": f"Could not open the database: nothing accepts connections at "
            f"127.0.0.1:{relay.port} (is the MySQL server running there?)"
        }
        status, output = server.stop()
    finally:
        server.close()
    assert status == 0, output
    assert output.endswith("\nstopped") and "Traceback" not in output


def test_ctrl_c_stops_while_a_question_runs(shop, model):
    model.mode, model.delay = "slow", 30.0
    env = shop.reader_env(OPENAI_API_KEY="sk-test-x", OPENAI_BASE_URL=model.url)
    with web_server(env) as server:
        asking = threading.Thread(
            target=lambda: server.request("POST", "/api/ask", json.dumps({"question": IN_2024})),
            daemon=True,
        )
        asking.start()
        while not progress_of(server)["running"]:
            time.sleep(0.1)
        started = time.monotonic()
        status, output = server.stop(timeout=15)
    assert status == 0, output
    assert output.endswith("\nstopped; the question that was running is left unanswered"), output
    assert "Traceback" not in output and time.monotonic() - started < 10


def test_a_port_in_use_is_one_line(shop):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        proc = subprocess.run(
            [sys.executable, str(EXAMPLES / "web.py"), "--port", str(port)],
            env=shop.reader_env(),
            cwd=ROOT,
            capture_output=True,
            text=True,
            timeout=120,
        )
    assert proc.returncode == 2 and proc.stderr == ""
    assert proc.stdout == (
        f"Cannot listen on http://127.0.0.1:{port}/: Address already in use "
        "(--port picks another)\n"
    )

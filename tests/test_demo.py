"""The demo's Python side, run as a user runs it: examples/sample_shop.py
loads the sample shop into a database that it makes, and examples/ask.py
asks it questions in a subprocess, through the module, the real LangChain
agent and the real server, as a read-only account. The offline stand-in
model answers by default; a local OpenAI-compatible server stands in for the
network model, well-behaved or not. Last, mypy checks the examples against
the module's stub."""

from __future__ import annotations

import os
import re
import secrets
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from support.demo import (  # noqa: F401 - fixtures
    ANSWER,
    EXAMPLES,
    ROOT,
    Forwarder,
    Terminal,
    answer_of,
    closed_port,
    example_env,
    model_server,
    one_line_failure,
    run_example,
    shop,
)
from support.scenario import extension_dir

QUESTION = "How many orders were placed in 2024?"


def fingerprint(db: Any) -> list[tuple[Any, ...]]:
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


def sql_section(proc: subprocess.CompletedProcess[str]) -> str:
    """What follows the answer: the SQL that the agent ran and its rows."""
    _, marker, section = proc.stdout.partition("\nSQL the agent ran (")
    assert marker, proc.stdout
    return section


@pytest.mark.parametrize(
    "question, expected, first_cell",
    [
        (QUESTION, expected_orders_in_2024, "COUNT(*)"),
        ("Who are the top 3 customers?", expected_top_three, "name"),
        ("how many products are there in each category", expected_per_category, "category"),
    ],
    ids=["orders-2024", "top-customers", "per-category"],
)
def test_offline_model_answers_from_the_server(shop, question, expected, first_cell):
    proc = run_example("ask.py", question, env=shop.reader_env())
    assert answer_of(proc) == expected(shop)
    out = proc.stdout
    assert out.startswith("Model: the offline stand-in model")
    assert f"Question: {question}\n" in out
    # One line about the agent in place of the whole report.
    assert re.search(
        r"^Agent: SQL Agent Executor, zero-shot ReAct, tools sql_db_query, .*--verbose",
        out,
        re.MULTILINE,
    ), out
    assert "Agent runner instance:" not in out and "Entering new" not in out
    # The statement that gave the answer, and a table of its rows, which
    # hold the figures of the answer.
    section = sql_section(proc)
    assert section.startswith("1 statement):\n")
    lines = section.splitlines()
    assert lines[2].startswith("  SELECT ")
    assert lines[3].split(" | ")[0].strip() == first_cell
    assert set(lines[4].replace("+", "")) == {"-", " "}
    first_row = lines[5].split(" | ")
    assert first_row[-1].strip().split(".")[0].replace(",", "") in expected(shop).replace(",", "")


def test_verbose_prints_the_agent_and_its_steps_without_colour_codes(shop):
    proc = run_example("ask.py", "--verbose", QUESTION, env=shop.reader_env())
    assert answer_of(proc) == expected_orders_in_2024(shop)
    out = proc.stdout
    assert "\nAgent runner instance: " in out and "sql_db_query_checker" in out
    before, marker, steps = out.partition("Entering new SQL Agent Executor chain")
    assert marker, out
    assert "Action: sql_db_query" in steps and "Finished chain" in steps
    # LangChain colours the steps; output that is not a terminal gets none.
    assert "\x1b[" not in out


def test_unknown_question_gets_a_clear_answer(shop):
    proc = run_example("ask.py", "What is the weather in Paris?", env=shop.reader_env())
    answer = answer_of(proc)
    assert answer.startswith("I cannot answer that question. I am the offline stand-in model")
    assert f'"{QUESTION}"' in answer
    assert proc.stdout.rstrip().endswith("The agent ran no SQL.")


@pytest.mark.parametrize("leave", ["exit\n", ""], ids=["exit", "end-of-input"])
def test_interactive_session_asks_question_after_question(shop, leave):
    questions = [QUESTION, "", "Who are the top 3 customers?", "What is the weather?"]
    proc = run_example("ask.py", env=shop.reader_env(), input="\n".join(questions) + "\n" + leave)
    assert proc.returncode == 0 and "Traceback" not in proc.stdout + proc.stderr, (
        proc.stdout + proc.stderr
    )
    answers = [line[len(ANSWER) :] for line in proc.stdout.splitlines() if line.startswith(ANSWER)]
    assert answers[:2] == [expected_orders_in_2024(shop), expected_top_three(shop)]
    assert answers[2].startswith("I cannot answer that question.")
    assert len(answers) == 3
    # One agent for the whole session.
    assert proc.stdout.count("Agent: SQL Agent Executor") == 1
    assert proc.stdout.count("SQL the agent ran (1 statement)") == 2
    # No prompt without a terminal: each question is shown before its answer.
    assert "question>" not in proc.stdout
    shown = [line for line in proc.stdout.splitlines() if line.startswith("Question: ")]
    assert shown == [f"Question: {q}" for q in questions if q]


def test_session_leaves_with_the_status_of_its_last_question(shop, model_server):
    model_server.mode = "http-error"
    env, _ = model_env(shop, model_server.url)
    proc = run_example("ask.py", env=env, input=f"{QUESTION}\n{QUESTION}\n")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    # Each failure is one line on standard error; the session goes on.
    lines = proc.stderr.splitlines()
    assert len(lines) == 2 and all(line.startswith("The model server at ") for line in lines), (
        proc.stderr
    )


def test_ctrl_c_in_the_session_stops_the_line_or_the_question_only(shop, model_server):
    env, _ = model_env(shop, model_server.url)
    terminal = Terminal(env)
    try:
        terminal.expect("question> ")
        # At the prompt: the line typed so far goes, a new prompt comes.
        terminal.send(b"half typed")
        terminal.expect("half typed")
        terminal.send(b"\x03")
        terminal.expect("question> ", count=2)
        assert re.search(r"half typed\^?C?\r?\n(\r\n)?question> $", terminal.output), (
            terminal.output
        )

        # During a question: that question stops, the session goes on.
        model_server.mode, model_server.delay = "slow", 30.0
        terminal.send(QUESTION.encode() + b"\r")
        deadline = time.monotonic() + 60
        while not model_server.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        assert model_server.requests, "the question never reached the model server"
        terminal.send(b"\x03")
        terminal.expect("interrupted: the question was stopped")
        terminal.expect("question> ", count=3)

        # The same agent answers the next question.
        model_server.mode = "ok"
        terminal.send(QUESTION.encode() + b"\r")
        terminal.expect("question> ", count=4)
        terminal.send(b"exit\r")
        status = terminal.wait()
    finally:
        terminal.kill()
    out = terminal.output
    assert status == 0, out
    label = f"chat model 'tiny-local' at {model_server.url}"
    assert out.count(f"Answer ({label}): {expected_orders_in_2024(shop)}") == 1, out
    assert out.count("Agent: SQL Agent Executor") == 1 and "Traceback" not in out, out


def test_session_on_a_terminal_keeps_a_history_and_colours_the_sql(shop, tmp_path):
    """On a terminal the line editor keeps what was asked, for the next
    session too, and the SQL is in colour."""
    pty = pytest.importorskip("pty")
    import select

    env = shop.reader_env(XDG_CONFIG_HOME=str(tmp_path))
    pid, fd = pty.fork()
    if pid == 0:  # pragma: no cover - the child, which never returns to pytest
        try:
            os.chdir(ROOT)
            os.execve(sys.executable, [sys.executable, str(EXAMPLES / "ask.py")], env)
        finally:
            os._exit(127)
    seen = b""

    def wait_for_prompt(count: int) -> None:
        nonlocal seen
        deadline = time.monotonic() + 60
        while seen.count(b"question> ") < count and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.5)[0]:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    break

    try:
        wait_for_prompt(1)
        os.write(fd, QUESTION.encode() + b"\r")
        wait_for_prompt(2)
        os.write(fd, b"exit\r")
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    out = seen.decode(errors="replace")
    assert os.waitstatus_to_exitcode(status) == 0, out
    assert ANSWER + expected_orders_in_2024(shop) in out
    assert "\x1b[1;36mSELECT COUNT(*) FROM orders" in out
    history = tmp_path / "tolvenarch" / "demo-history"
    assert history.read_text().splitlines()[-1] == QUESTION


def test_rows_given_to_the_model_are_capped(shop):
    proc = run_example(
        "ask.py",
        "How many products are there in each category?",
        env=shop.reader_env(TOLVENARCH_DEMO_MAX_ROWS="2"),
    )
    answer = answer_of(proc)
    rows = shop.execute(
        "SELECT category, COUNT(*) FROM products GROUP BY category ORDER BY category"
    )
    assert len(rows) > 2
    # The model saw the first two rows only, and was told so.
    assert answer == "Products per category: " + ", ".join(f"{c}: {n}" for c, n in rows[:2]) + "."
    assert f"({len(rows) - 2} more of {len(rows)} rows)" in sql_section(proc)


@pytest.mark.parametrize("right_password", [True, False], ids=["right", "wrong"])
def test_password_is_never_printed(shop, right_password):
    password = f"Demo-{secrets.token_hex(6)}"
    user = shop.database.create_user(password=password)
    given = password if right_password else password[::-1]
    env = example_env(
        shop.params, shop.name, TOLVENARCH_MYSQL_USER=user, TOLVENARCH_MYSQL_PASSWORD=given
    )
    # The account may write in the database, so it takes --allow-writes.
    proc = run_example("ask.py", "--allow-writes", "How many customers are from Sweden?", env=env)
    output = proc.stdout + proc.stderr
    assert given not in output
    if right_password:
        [(n,)] = shop.execute("SELECT COUNT(*) FROM customers WHERE country = 'Sweden'")
        assert answer_of(proc) == f"{n} customers are from Sweden."
    else:
        assert proc.returncode == 2 and "Traceback" not in output
        assert re.fullmatch(
            r"Could not open the database: .*Access denied for user.*\n", proc.stderr
        ), proc.stderr


def test_statement_refused_to_the_reader_is_named_as_such(shop, model_server):
    model_server.mode = "delete"
    env, _ = model_env(shop, model_server.url)
    before = shop.execute("SELECT COUNT(*) FROM orders")
    proc = run_example("ask.py", QUESTION, env=env)
    assert proc.returncode == 3, proc.stdout + proc.stderr
    assert shop.execute("SELECT COUNT(*) FROM orders") == before
    # The answer and the SQL, then one line on standard error.
    assert "Answer (chat model " in proc.stdout
    assert re.search(
        r"^  DELETE FROM orders\n  refused: the account may only read "
        r"\(DELETE command denied to user .*\)$",
        sql_section(proc),
        re.MULTILINE,
    ), proc.stdout
    assert proc.stderr == (
        f"The database refused 1 of the agent's statements: {shop.reader} may only read.\n"
    )


def test_ipv6_address_is_bracketed(shop):
    forwarder = Forwarder(shop.params.host, shop.params.port)
    try:
        proc = run_example(
            "ask.py",
            QUESTION,
            env=shop.reader_env(
                TOLVENARCH_MYSQL_HOST="::1", TOLVENARCH_MYSQL_PORT=str(forwarder.port)
            ),
        )
    finally:
        forwarder.close()
    assert answer_of(proc) == expected_orders_in_2024(shop)
    assert f"Database: {shop.name} on [::1]:{forwarder.port} as " in proc.stdout


def model_env(shop, server_url: str, **extra: str) -> tuple[dict[str, str], str]:
    key = f"sk-test-{secrets.token_hex(12)}"
    env = shop.reader_env(
        OPENAI_API_KEY=key, OPENAI_BASE_URL=server_url, TOLVENARCH_DEMO_MODEL="tiny-local", **extra
    )
    return env, key


def test_api_key_selects_the_openai_compatible_model(shop, model_server):
    env, key = model_env(shop, model_server.url)
    proc = run_example("ask.py", QUESTION, env=env)
    label = f"chat model 'tiny-local' at {model_server.url}"
    assert answer_of(proc, f"Answer ({label}): ") == expected_orders_in_2024(shop)
    assert proc.stdout.startswith(f"Model: {label}\n")
    assert key not in proc.stdout + proc.stderr

    # A question and then its observation, both through the chat endpoint.
    assert len(model_server.requests) == 2
    for path, authorization, body in model_server.requests:
        assert path == "/v1/chat/completions"
        assert authorization == f"Bearer {key}"
        assert body["model"] == "tiny-local" and body["stop"] == ["\nObservation"]
        # Plain replies, which a server that cannot stream gives too.
        assert not body.get("stream")

    # --offline keeps the stand-in although a key is set.
    proc = run_example("ask.py", "--offline", QUESTION, env=env)
    assert answer_of(proc) == expected_orders_in_2024(shop)
    assert len(model_server.requests) == 2


@pytest.mark.parametrize(
    "mode, pattern",
    [
        ("down", r"The model server at {url} cannot be reached: "),
        (
            "slow",
            r"The model server at {url} did not answer within 1 s, asked twice "
            r"\(TOLVENARCH_DEMO_MODEL_TIMEOUT sets the wait for each\)\.$",
        ),
        ("http-error", r"The model server at {url} answered with HTTP 500: the model fell over$"),
        ("not-json", r"The model server at {url} sent a .*(body|reply) that is no chat completion"),
        (
            "no-choices",
            r"The model server at {url} sent a .*(body|reply) that is no chat completion",
        ),
        (
            "babble",
            r"The agent reached its limit of 15 steps without an answer; 15 of the "
            r"model's replies were not in the agent's format, each sent back to it by the "
            r"agent's recovery from parsing errors\.$",
        ),
    ],
    ids=lambda value: value if " " not in value else None,
)
def test_model_server_failures_are_one_line(shop, model_server, mode, pattern):
    url = model_server.url
    if mode == "down":
        url = f"http://127.0.0.1:{closed_port()}/v1"
    model_server.mode, model_server.delay = mode, 5.0
    env, key = model_env(shop, url, TOLVENARCH_DEMO_MODEL_TIMEOUT="1")
    proc = run_example("ask.py", QUESTION, env=env, timeout=90)
    line = one_line_failure(proc, 1)
    assert re.match(pattern.format(url=re.escape(url)), line), proc.stdout
    assert key not in proc.stdout + proc.stderr


@pytest.mark.parametrize(
    "name, value",
    [
        ("TOLVENARCH_DEMO_MAX_ROWS", "many"),
        ("TOLVENARCH_DEMO_MODEL_TIMEOUT", "-3"),
        ("TOLVENARCH_DEMO_CONNECT_TIMEOUT", "0"),
    ],
)
def test_a_wrong_setting_is_one_line(shop, name, value):
    proc = run_example("ask.py", QUESTION, env=shop.reader_env(**{name: value}))
    assert one_line_failure(proc, 2) == f"{name}={value!r} must be a positive number"


def test_ctrl_c_gives_one_line_and_status_130(shop, model_server):
    model_server.mode, model_server.delay = "slow", 30.0
    env, _ = model_env(shop, model_server.url)
    proc = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "ask.py"), QUESTION],
        env=env,
        cwd=ROOT,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not model_server.requests and time.monotonic() < deadline:
            time.sleep(0.05)
        assert model_server.requests, "the question never reached the model server"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 130, out + err
    assert err == "interrupted\n", err
    assert "Traceback" not in out and f"Question: {QUESTION}\n" in out


# ---------------------------------------------------------------------------
# The README's code, run as it stands but for the names of the server


def readme_block(marker: str) -> str:
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.DOTALL)
    [block] = [block for block in blocks if marker in block]
    return block


def run_code(code: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    env = dict(
        env, PYTHONPATH=os.pathsep.join(filter(None, [str(EXAMPLES), env.get("PYTHONPATH")]))
    )
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120, cwd=ROOT
    )


@pytest.mark.parametrize("case", ["answer", "database-refused", "model-down", "no-key"])
def test_readme_own_code_example(shop, model_server, case):
    code = readme_block("connector.connect()")
    password = shop.password if case != "database-refused" else "wrong"
    for old, new in (
        ("shop_reader", shop.reader),
        ("its password", password),
        ("db.example.com:3306", shop.params.host_port),
        ('"shop")', f'"{shop.name}")'),
    ):
        assert old in code
        code = code.replace(old, new)
    url = model_server.url if case != "model-down" else f"http://127.0.0.1:{closed_port()}/v1"
    env, _ = model_env(shop, url)
    if case == "no-key":
        del env["OPENAI_API_KEY"]
    proc = run_code(code, env)
    assert "Traceback" not in proc.stderr, proc.stderr
    # Before it, LangChain's deprecation warnings: the example keeps them.
    last = proc.stderr.rstrip("\n").rsplit("\n", 1)[-1]
    if case == "answer":
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert proc.stdout.splitlines()[-1] == expected_orders_in_2024(shop)
    elif case == "database-refused":
        assert proc.returncode == 1
        assert re.search(
            r"^cannot open the database: .*Access denied for user", proc.stderr, re.MULTILINE
        ), proc.stderr
    elif case == "no-key":
        # One line of its own after the import's warnings, no pydantic error.
        assert proc.returncode == 1 and proc.stdout == ""
        assert last.startswith("set OPENAI_API_KEY"), proc.stderr
        assert "pydantic" not in proc.stderr.lower(), proc.stderr
    else:
        assert proc.returncode == 1
        assert last.startswith("the agent stopped: APIConnectionError: "), proc.stderr


def test_readme_include_tables_example(shop):
    code = readme_block("include_tables")
    uri = f"mysql+pymysql://{shop.reader}:{shop.password}@{shop.params.host_port}/{shop.name}"
    old = "mysql+pymysql://shop_reader:its-password@db.example.com:3306/shop"
    assert old in code
    # As it stands: only the address differs.
    code = (
        code.replace(old, uri)
        + "\nprint(sorted(db.get_usable_table_names()))"
        + "\nprint('CREATE TABLE customers' in toolkit.get_context()['table_info'])\n"
    )
    proc = run_code(code, shop.reader_env(OPENAI_API_KEY="sk-test-never-asked"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2:] == ["['orders', 'products']", "False"]


# ---------------------------------------------------------------------------
# The typed stub

MISUSE = """\
import tolvenarch

connector = tolvenarch.DatabaseConnector("user", "password", "host", "name")
connector.getdbinstance().get_usable_table_names()
runner = tolvenarch.AgentRunner(object(), object())
reveal_type(runner.error)
reveal_type(connector.db)
"""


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
        config.write_text(
            "[mypy]\nstrict = True\n[mypy-pymysql,pymysql.*]\nignore_missing_imports = True\n"
        )
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(config),
            "--cache-dir",
            str(cache),
            "--no-error-summary",
            "--hide-error-context",
            str(EXAMPLES),
            str(misuse),
        ],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    lines = [re.sub(r"^.*misuse\.py:", "misuse.py:", line) for line in proc.stdout.splitlines()]
    # Nothing in the examples; in the misuse, exactly what the stub forbids
    # and the types it gives.
    assert len(lines) == 4, proc.stdout + proc.stderr
    for line, pattern in zip(
        lines,
        [
            r'misuse.py:4: error: Item "dict\[str, object\]" of "SQLDatabase \| dict\[str, object\] '
            r'\| None" has no attribute "get_usable_table_names"',
            r'misuse.py:4: error: Item "None" of .* has no attribute "get_usable_table_names"',
            r'misuse.py:6: note: Revealed type is "(builtins\.)?BaseException \| None"',
            r"misuse.py:7: note: Revealed type is "
            r'"langchain_community\.utilities\.sql_database\.SQLDatabase \| None"',
        ],
    ):
        assert re.match(pattern, line), proc.stdout

"""What the demo's tests share: running the example scripts as a user runs
them, the sample shop loaded by its own loader into a database of the test's
own with a read-only account, and small local servers that stand in for a
model server or for something at a wrong address.

``shop`` (module scope) is the loaded sample shop: a `Shop`, whose
``database`` runs SQL as the administrator and whose ``reader_env`` is the
environment of a question asked through its read-only account.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import secrets
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any

import pytest

from support.mysql import MySQLDatabase, MySQLParams
from support.scenario import extension_dir

ROOT = Path(__file__).resolve().parent.parent.parent
EXAMPLES = ROOT / "examples"
ANSWER = "Answer (offline stand-in model): "


def example_env(params: MySQLParams, database: str, **extra: str | None) -> dict[str, str]:
    """The environment of an example script: the server and account of
    `params`, the database `database`, no model server; `extra` sets (or,
    with ``None``, removes) further variables."""
    env = dict(os.environ)
    for name in (
        "OPENAI_API_KEY",
        "OPENAI_BASE_URL",
        "TOLVENARCH_DEMO_MODEL",
        "TOLVENARCH_DEMO_READER",
        "TOLVENARCH_DEMO_READER_PASSWORD",
    ):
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


def run_example(
    script: str, *args: str, env: dict[str, str], timeout: float = 120, input: str | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=ROOT,
        input=input,
    )


def answer_of(proc: subprocess.CompletedProcess[str], prefix: str = ANSWER) -> str:
    """The answer of a successful question; it comes after the question and
    before the SQL that the agent ran."""
    output = proc.stdout + proc.stderr
    assert "Traceback" not in output, output
    assert proc.returncode == 0, output
    lines = proc.stdout.splitlines()
    found = [i for i, line in enumerate(lines) if line.startswith(prefix)]
    assert len(found) == 1, proc.stdout
    rest = "\n".join(lines[found[0] + 1 :])
    assert rest.strip().startswith(("SQL the agent ran", "The agent ran no SQL.")), proc.stdout
    return lines[found[0]][len(prefix) :]


def one_line_failure(proc: subprocess.CompletedProcess[str], status: int) -> str:
    """The one line that a failed question gives on standard error, after
    checking that it is the only one and that no traceback came with it."""
    output = proc.stdout + proc.stderr
    assert proc.returncode == status, output
    assert "Traceback" not in output and "Answer (" not in output, output
    assert proc.stderr.count("\n") == 1, output
    return proc.stderr.rstrip("\n")


def drop_account(params: MySQLParams, user: str) -> None:
    """Drops `user` at every host it exists for."""
    with params.connect() as conn, conn.cursor() as cur:
        cur.execute("SELECT Host FROM mysql.user WHERE User = %s", (user,))
        for (host,) in cur.fetchall():
            cur.execute("DROP USER IF EXISTS %s@%s", (user, host))


def unmade_database(params: MySQLParams, prefix: str) -> MySQLDatabase:
    """A `MySQLDatabase` whose database does not exist yet, for the loader
    to make; `drop` removes it again."""
    database = MySQLDatabase(params, prefix=prefix)
    with params.connect() as conn, conn.cursor() as cur:
        cur.execute(f"DROP DATABASE `{database.name}`")
    return database


@dataclasses.dataclass
class Shop:
    database: MySQLDatabase
    reader: str
    password: str

    @property
    def name(self) -> str:
        return self.database.name

    @property
    def params(self) -> MySQLParams:
        return self.database.params

    def execute(self, sql: str, args: Any = None) -> list[tuple[Any, ...]]:
        return self.database.execute(sql, args)

    def reader_env(self, **extra: str | None) -> dict[str, str]:
        return example_env(
            self.params,
            self.name,
            TOLVENARCH_MYSQL_USER=self.reader,
            TOLVENARCH_MYSQL_PASSWORD=self.password,
            **extra,
        )


@pytest.fixture(scope="module")
def shop(mysql_params: MySQLParams) -> Iterator[Shop]:
    """The sample shop, loaded by its own script into a database that it
    makes, with a read-only account of its own."""
    database = unmade_database(mysql_params, "tolvenarch_test_demo")
    reader = f"tv_reader_{secrets.token_hex(4)}"
    password = f"Reader-{secrets.token_hex(6)}"
    try:
        proc = run_example(
            "sample_shop.py",
            env=example_env(
                mysql_params,
                database.name,
                TOLVENARCH_DEMO_READER=reader,
                TOLVENARCH_DEMO_READER_PASSWORD=password,
            ),
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        yield Shop(database, reader, password)
    finally:
        drop_account(mysql_params, reader)
        database.drop()


# ---------------------------------------------------------------------------
# Local servers


class ModelServer:
    """A chat-completions endpoint on 127.0.0.1, as llama.cpp or Ollama offer
    one. In mode "ok" it replies with the offline model's words, so that the
    answer still depends on the observation that the agent puts into the
    prompt; the other modes misbehave as a real server can: "slow" (answers
    after `delay` seconds), "http-error" (HTTP 500), "not-json" (a body that
    is no JSON), "no-choices" (JSON that is no chat completion), "babble"
    (text that is not in the agent's format), "delete" (asks the agent to
    delete the orders, then answers with what the database said). Every
    completion reports the tokens of `USAGE`, as a real server reports what
    it counted."""

    USAGE = {"prompt_tokens": 100, "completion_tokens": 20, "total_tokens": 120}

    def __init__(self) -> None:
        sys.path.insert(0, str(EXAMPLES))
        try:
            from offline_model import reply, split_prompt
        finally:
            sys.path.remove(str(EXAMPLES))
        self.mode = "ok"
        self.delay = 0.0
        self.requests: list[tuple[str, str | None, dict[str, Any]]] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def send(self, status: int, data: bytes, kind: str = "application/json") -> None:
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data)
                except BrokenPipeError:  # the client gave up waiting: a slow server
                    pass

            def do_POST(self) -> None:
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                outer.requests.append((self.path, self.headers.get("Authorization"), body))
                mode = outer.mode
                if mode == "slow":
                    time.sleep(outer.delay)
                if mode == "http-error":
                    self.send(500, b'{"error": {"message": "the model fell over"}}')
                    return
                if mode == "not-json":
                    self.send(200, b"<html>surely not a completion</html>")
                    return
                if mode == "no-choices":
                    self.send(200, b'{"hello": "world"}')
                    return
                prompt = body["messages"][-1]["content"]
                if mode == "babble":
                    text = "I think the answer is somewhere in the tables."
                elif mode == "delete":
                    observation = split_prompt(prompt)[1]
                    text = (
                        "Action: sql_db_query\nAction Input: DELETE FROM orders"
                        if observation is None
                        else f"Final Answer: It said {observation}"
                    )
                else:
                    text = reply(prompt)
                base = {"id": "chatcmpl-1", "created": 0, "model": body["model"]}
                if body.get("stream"):
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.end_headers()
                    for delta, finish in (
                        ({"role": "assistant", "content": text}, None),
                        ({}, "stop"),
                    ):
                        chunk = dict(
                            base,
                            object="chat.completion.chunk",
                            choices=[{"index": 0, "delta": delta, "finish_reason": finish}],
                        )
                        self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                    self.wfile.write(b"data: [DONE]\n\n")
                    return
                self.send(
                    200,
                    json.dumps(
                        dict(
                            base,
                            object="chat.completion",
                            choices=[
                                {
                                    "index": 0,
                                    "message": {"role": "assistant", "content": text},
                                    "finish_reason": "stop",
                                }
                            ],
                            usage=outer.USAGE,
                        )
                    ).encode(),
                )

            def log_message(self, format: str, *args: Any) -> None:
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/v1"


@contextlib.contextmanager
def running_model_server() -> Iterator[ModelServer]:
    pytest.importorskip("openai")
    server = ModelServer()
    thread = threading.Thread(target=server.httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.httpd.shutdown()
        server.httpd.server_close()
        thread.join()


@pytest.fixture
def model_server() -> Iterator[ModelServer]:
    with running_model_server() as server:
        yield server


class WrongServer:
    """A TCP server on 127.0.0.1 that accepts connections and then either
    says nothing ("silent") or answers as an HTTP server does ("http")."""

    def __init__(self, kind: str) -> None:
        self.kind = kind
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.stopped = threading.Event()
        self.held: list[socket.socket] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            self.held.append(conn)
            if self.kind == "http":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

    def close(self) -> None:
        self.stopped.set()
        self.thread.join()
        self.sock.close()
        for conn in self.held:
            conn.close()


class Terminal:
    """examples/ask.py on a terminal of its own (a pseudo-terminal), as a
    user runs the interactive session: `send` types, `expect` waits for text
    to appear, `wait` gives the exit status."""

    def __init__(self, env: dict[str, str], *args: str) -> None:
        import pty

        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # pragma: no cover - the child, which never returns to pytest
            try:
                os.chdir(ROOT)
                os.execve(sys.executable, [sys.executable, str(EXAMPLES / "ask.py"), *args], env)
            finally:
                os._exit(127)
        self.seen = b""

    def expect(self, text: str | bytes, count: int = 1, timeout: float = 60) -> None:
        import select

        wanted = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while self.seen.count(wanted) < count:
            left = deadline - time.monotonic()
            assert left > 0, f"no {wanted!r} (x{count}) in {self.output}"
            if select.select([self.fd], [], [], min(left, 0.5))[0]:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                assert chunk, f"the session ended before {wanted!r}: {self.output}"
                self.seen += chunk

    def send(self, data: bytes) -> None:
        os.write(self.fd, data)

    @property
    def output(self) -> str:
        return self.seen.decode(errors="replace")

    def wait(self) -> int:
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)

    def kill(self) -> None:
        with contextlib.suppress(ProcessLookupError, ChildProcessError):
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)


class Forwarder:
    """A TCP forwarder from an IPv6 loopback port to host:port, for a server
    that listens on IPv4 only."""

    def __init__(self, host: str, port: int) -> None:
        self.target = (host, port)
        self.sock = socket.create_server(("::1", 0), family=socket.AF_INET6)
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _pipe(self, source: socket.socket, sink: socket.socket) -> None:
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                sink.sendall(data)
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def _serve(self) -> None:
        while not self.stopped.is_set():
            try:
                client, _ = self.sock.accept()
            except TimeoutError:
                continue
            client.settimeout(None)
            upstream = socket.create_connection(self.target)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def close(self) -> None:
        self.stopped.set()
        self.thread.join()
        self.sock.close()


def closed_port() -> int:
    """A local port that nothing listens on (just freed)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])

"""A local web page for asking the sample shop database questions.

    python examples/web.py [--port N] [--host H] [--offline]

It sets up what examples/ask.py sets up, once: the model, the database
opened through `DatabaseConnector`, LangChain's `SQLDatabaseToolkit` and
`AgentRunner`, with the same settings from the environment and the same
safety (a read-only account, the row cap, one-line errors). Then it serves
the page on http://127.0.0.1:8765/ (or port N) until Ctrl-C. The page shows
the answer, each SQL statement that the agent ran with its rows as a table,
a chart of a result with one label column and number columns, a CSV
download of each result, the time taken, the model and the tokens a real
model reports.

The page's JSON API, for scripts too:

POST /api/ask  {"question": "..."}
    200 {"answer", "statements": [{"sql", "columns", "rows", "truncated",
    "error"}], "seconds", "model", "tokens"}; 400 for a body that is not a
    JSON object with a question of text (at most 4 KiB), 502 when the model
    or the agent fails, 503 when the database cannot be reached, 429 while
    another question runs. Every error is {"error": "<one line>"}.
GET /api/progress
    {"running", "question", "step", "tool", "phase"}: what the agent does
    now (its step, the tool it ran last, "model" or "tool" at work).

It listens on the loopback address only, unless --host names another, and
answers only requests addressed to the loopback address, localhost or that
host (a page elsewhere that resolves its own name to this machine gets
nothing). A POST from a page of another origin is refused, and no CORS
headers are sent.
"""

from __future__ import annotations

# ask installs the start-up handler of Ctrl-C before it imports LangChain.
import ask  # isort: skip

import argparse  # noqa: E402
import dataclasses  # noqa: E402
import importlib.util  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
import urllib.parse  # noqa: E402
from collections.abc import Awaitable, Callable, MutableMapping  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any  # noqa: E402

import uvicorn  # noqa: E402
from langchain_community.callbacks.openai_info import OpenAICallbackHandler  # noqa: E402
from langchain_core.callbacks import BaseCallbackHandler  # noqa: E402
from offline_model import LABEL as OFFLINE_LABEL  # noqa: E402
from offline_model import SHAPES, OfflineShopModel  # noqa: E402
from server_check import ServerCheckFailed, check_greeting  # noqa: E402
from starlette.applications import Starlette  # noqa: E402
from starlette.concurrency import run_in_threadpool  # noqa: E402
from starlette.datastructures import Headers, MutableHeaders  # noqa: E402
from starlette.requests import Request  # noqa: E402
from starlette.responses import FileResponse, JSONResponse, Response  # noqa: E402
from starlette.routing import Route  # noqa: E402

DEFAULT_PORT = 8765
MAX_BODY = 4096
PAGE = Path(__file__).resolve().parent / "web"
LOOPBACK = frozenset({"127.0.0.1", "localhost", "::1"})
WILDCARDS = frozenset({"", "0.0.0.0", "::"})
# Numbers past this lose digits in the page's JavaScript.
EXACT_IN_JAVASCRIPT = 2**53

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
App = Callable[[Scope, Receive, Send], Awaitable[None]]

# The page loads its script, its style and the chart library from here and
# talks only to this server; inline styles are Plotly's, which adds rules of
# its own.
SECURITY_HEADERS = {
    "content-security-policy": (
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
    ),
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "x-frame-options": "DENY",
    "cache-control": "no-store",
}


def plotly_script() -> Path:
    """plotly.js as Plotly's Python package ships it, for the page's charts."""
    package = importlib.util.find_spec("plotly")
    script = (
        Path(package.origin).parent / "package_data" / "plotly.min.js"
        if (package is not None and package.origin is not None)
        else None
    )
    if script is None or not script.is_file():
        raise ask.Failure(
            "The page draws its charts with plotly.js from Plotly's package, "
            "which is missing: install the web extra (pip install '.[web]').",
            ask.EXIT_USAGE,
        )
    return script


def printable(text: str) -> str:
    """`text` fit for one line of a terminal: control characters as ?."""
    return "".join(c if c.isprintable() else "?" for c in " ".join(text.split()))


def cell(value: Any) -> Any:
    """A value of a row as JSON carries it; others (Decimal, dates, bytes, ...)
    as the text that the terminal's table shows."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value if abs(value) < EXACT_IN_JAVASCRIPT else str(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else str(value)
    return str(value)


def statement_record(statement: ask.Statement, settings: ask.Settings) -> dict[str, Any]:
    return {
        "sql": statement.sql.strip(),
        "columns": list(statement.columns),
        "rows": [[cell(value) for value in row] for row in statement.rows],
        "truncated": statement.total > len(statement.rows),
        "error": None if statement.error is None else settings.redact(statement.error),
    }


class Progress(BaseCallbackHandler):
    """What the agent does now, read by the page while it waits: its step
    (one per call of the model), the tool it ran last and whether the model
    ("model") or that tool ("tool") is at work."""

    def __init__(self) -> None:
        self.start(None)

    def start(self, question: str | None) -> None:
        self.question = question
        self.step = 0
        self.tool: str | None = None
        self.phase: str | None = None

    def on_llm_start(self, serialized: Any, prompts: Any, **kwargs: Any) -> None:
        self.step += 1
        self.phase = "model"

    def on_agent_action(self, action: Any, **kwargs: Any) -> None:
        tool = str(getattr(action, "tool", ""))
        # "_Exception" is the agent sending an unreadable reply back, no tool.
        if tool and tool != "_Exception":
            self.tool = tool
            self.phase = "tool"

    def record(self) -> dict[str, Any]:
        return {
            "running": self.question is not None,
            "question": self.question,
            "step": self.step,
            "tool": self.tool,
            "phase": self.phase,
        }


class Tokens(BaseCallbackHandler):
    """Hands the model's replies to LangChain's counter of the tokens that an
    OpenAI-compatible server reports, a fresh counter for each question."""

    def __init__(self) -> None:
        self.counter = OpenAICallbackHandler()

    def start(self) -> None:
        self.counter = OpenAICallbackHandler()

    def on_llm_end(self, response: Any, **kwargs: Any) -> None:
        self.counter.on_llm_end(response, **kwargs)

    def total(self) -> int | None:
        """``None`` for a model that reports none, as the offline stand-in."""
        counter = self.counter
        return counter.total_tokens or counter.prompt_tokens + counter.completion_tokens or None


def listed(callbacks: Any) -> list[Any]:
    """The handlers of a LangChain callbacks setting: a list, a manager or None."""
    if callbacks is None:
        return []
    return list(callbacks) if isinstance(callbacks, list) else list(callbacks.handlers)


@dataclasses.dataclass
class Reply:
    status: int
    body: dict[str, Any]


class Asker:
    """The one agent of the page, asked one question at a time."""

    def __init__(self, session: ask.Session, model: str) -> None:
        self.session = session
        self.model = model
        self.busy = threading.Lock()
        self.progress = Progress()
        self.tokens = Tokens()
        # The agent's own callbacks see its actions; the model's calls reach
        # only the model's.
        agent = session.runner.agent_runner
        if agent is None:
            raise ask.Failure("Could not build the agent.")
        agent.callbacks = [*listed(agent.callbacks), self.progress]
        llm = session.llm
        llm.callbacks = [*listed(llm.callbacks), self.progress, self.tokens]

    @property
    def running(self) -> bool:
        return self.progress.question is not None

    def info(self) -> dict[str, Any]:
        return {
            "model": self.model,
            "database": self.session.settings.database,
            "examples": [shape.example for shape in SHAPES],
        }

    def answer(self, question: str) -> Reply:
        """Runs `question`; the caller holds `busy`."""
        settings = self.session.settings
        started = time.monotonic()
        self.progress.start(question)
        self.tokens.start()
        print(f"Question: {printable(question)}", flush=True)
        try:
            reply = self._run(question, settings)
        finally:
            self.progress.start(None)
        seconds = time.monotonic() - started
        line = reply.body.get("error") or f"answered in {seconds:.2f} s"
        print(f"  {printable(str(line))}", flush=True)
        if reply.status == 200:
            reply.body["seconds"] = round(seconds, 3)
        return reply

    def _run(self, question: str, settings: ask.Settings) -> Reply:
        # A database that went away is named as such, before the model is
        # asked to write SQL for it.
        try:
            check_greeting(settings.host, settings.port, settings.connect_timeout)
        except ServerCheckFailed as exc:
            return Reply(503, {"error": f"Could not open the database: {exc}"})
        session = self.session
        try:
            answer = session.run(question)
            if answer == ask.STOPPED:
                raise session.stopped()
        except ask.Failure as failure:
            return Reply(502, {"error": str(failure), "statements": self._statements()})
        return Reply(
            200,
            {
                "answer": answer,
                "statements": self._statements(),
                "seconds": 0.0,
                "model": self.model,
                "tokens": self.tokens.total(),
            },
        )

    def _statements(self) -> list[dict[str, Any]]:
        settings = self.session.settings
        return [statement_record(s, settings) for s in self.session.log.statements]


# --- requests ------------------------------------------------------------------


def error(status: int, line: str, **headers: str) -> JSONResponse:
    return JSONResponse({"error": line}, status, headers=headers or None)


async def read_question(request: Request) -> str | JSONResponse:
    """The question of a request to ask, or the response that refuses it."""
    too_big = f"The body is over {MAX_BODY // 1024} KiB."
    length = request.headers.get("content-length", "")
    if length.isdigit() and int(length) > MAX_BODY:
        return error(400, too_big)
    body = b""
    async for chunk in request.stream():
        body += chunk
        if len(body) > MAX_BODY:
            return error(400, too_big)
    try:
        data = json.loads(body)
    except (ValueError, UnicodeDecodeError):
        return error(400, 'The body is not JSON; send {"question": "..."}.')
    if not isinstance(data, dict) or "question" not in data:
        return error(400, 'The body has no question; send {"question": "..."}.')
    question = data["question"]
    if not isinstance(question, str):
        return error(400, "The question must be text.")
    if not question.strip():
        return error(400, "The question is empty.")
    return question.strip()


def make_app(
    asker: Asker, hosts: frozenset[str], port: Callable[[], int], chart_script: Path
) -> App:
    """The page and its API behind the checks of Host and Origin."""

    async def ask_endpoint(request: Request) -> Response:
        question = await read_question(request)
        if isinstance(question, Response):
            return question
        if not asker.busy.acquire(blocking=False):
            return error(
                429,
                "Another question is being answered; ask again when it is done.",
                **{"retry-after": "1"},
            )
        try:
            reply = await run_in_threadpool(asker.answer, question)
        except Exception as exc:
            traceback.print_exc()
            return error(500, f"The page's server failed: {type(exc).__name__}: {exc}")
        finally:
            asker.busy.release()
        return JSONResponse(reply.body, reply.status)

    async def progress(request: Request) -> Response:
        return JSONResponse(asker.progress.record())

    async def info(request: Request) -> Response:
        return JSONResponse(asker.info())

    def file(path: Path, kind: str) -> Callable[[Request], Awaitable[Response]]:
        async def endpoint(request: Request) -> Response:
            return FileResponse(path, media_type=kind)

        return endpoint

    script = "text/javascript; charset=utf-8"
    routes = [
        Route("/", file(PAGE / "index.html", "text/html; charset=utf-8")),
        Route("/page.js", file(PAGE / "page.js", script)),
        Route("/page.css", file(PAGE / "page.css", "text/css; charset=utf-8")),
        Route("/plotly.min.js", file(chart_script, script)),
        Route("/api/info", info),
        Route("/api/progress", progress),
        Route("/api/ask", ask_endpoint, methods=["POST"]),
    ]
    return Guard(Starlette(routes=routes), hosts, port)


def host_name(value: str) -> str | None:
    """The host of a Host header or an origin's authority, lower case and
    without brackets; ``None`` if it is none."""
    try:
        parts = urllib.parse.urlsplit("//" + value)
        parts.port  # noqa: B018 - raises for a port that is no number
    except ValueError:
        return None
    return parts.hostname


class Guard:
    """Refuses a request addressed to another host name (DNS rebinding) and a
    POST from a page of another origin; adds the security headers."""

    def __init__(self, app: App, hosts: frozenset[str], port: Callable[[], int]) -> None:
        self.app = app
        self.hosts = hosts
        self.port = port

    def own_origin(self, origin: str) -> bool:
        try:
            parts = urllib.parse.urlsplit(origin)
            origin_port = parts.port or 80
        except ValueError:
            return False
        return (
            parts.scheme == "http"
            and parts.hostname in self.hosts
            and origin_port == self.port()
            and not parts.path.strip("/")
        )

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = Headers(scope=scope)
        host = headers.get("host", "")
        refusal = None
        if host_name(host) not in self.hosts:
            refusal = (
                f"This server answers only requests for {', '.join(sorted(self.hosts))}, "
                f"not for {printable(host)[:100]!r}."
            )
        elif (
            scope["method"] not in ("GET", "HEAD")
            and "origin" in headers
            and not (self.own_origin(headers["origin"]))
        ):
            refusal = "Refused: the request comes from a page of another site."

        async def send_guarded(message: Message) -> None:
            if message["type"] == "http.response.start":
                response_headers = MutableHeaders(scope=message)
                for name, value in SECURITY_HEADERS.items():
                    response_headers[name] = value
            await send(message)

        if refusal is not None:
            await error(403, refusal)(scope, receive, send_guarded)
            return
        await self.app(scope, receive, send_guarded)


# --- serving -------------------------------------------------------------------


def listen(host: str, port: int) -> socket.socket:
    """A listening socket on host:port; raises `ask.Failure`."""
    try:
        family, kind, _, _, address = socket.getaddrinfo(
            host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE
        )[0]
        sock = socket.socket(family, kind)
    except OSError as exc:
        raise ask.Failure(
            f"Cannot listen on {host}: {exc.strerror or exc}", ask.EXIT_USAGE
        ) from None
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(100)
    except OSError as exc:
        sock.close()
        hint = " (--port picks another)" if exc.errno in (98, 48) else ""
        raise ask.Failure(
            f"Cannot listen on {page_address(host, port)}: {exc.strerror or exc}{hint}",
            ask.EXIT_USAGE,
        ) from None
    return sock


def page_address(host: str, port: int) -> str:
    shown = "127.0.0.1" if host in WILDCARDS else host
    if ":" in shown:
        shown = f"[{shown}]"
    return f"http://{shown}:{port}/"


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=os.environ.get("TOLVENARCH_DEMO_COMMAND") or None,
        description="Serve a local web page that asks the sample shop database questions.",
        epilog="The settings from the environment are those of examples/ask.py.",
    )
    parser.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help=f"the port to serve on (default {DEFAULT_PORT}; 0 picks a free one)",
    )
    parser.add_argument(
        "--host",
        default="127.0.0.1",
        help="the address to listen on (default 127.0.0.1, this machine only)",
    )
    ask.add_session_options(parser)
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port {args.port} is no port number")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(argv)
    if not sys.stdout.isatty():
        sys.stdout = ask.PlainText(sys.stdout)
    try:
        settings = ask.Settings.from_environment()
        chart_script = plotly_script()
        sock = listen(args.host, args.port)
        with sock:
            session = ask.Session(args, settings)
            model = OFFLINE_LABEL if isinstance(session.llm, OfflineShopModel) else settings.model
            asker = Asker(session, model)
            port = int(sock.getsockname()[1])
            hosts = LOOPBACK | ({args.host.lower()} - WILDCARDS)
            app = make_app(asker, hosts, lambda: port, chart_script)
            # The page and this terminal say what went wrong; uvicorn's own
            # log would only say it again. Ctrl-C waits 2 s for a question.
            server = uvicorn.Server(
                uvicorn.Config(
                    app,
                    log_level="critical",
                    access_log=False,
                    lifespan="off",
                    server_header=False,
                    timeout_graceful_shutdown=2,
                )
            )
            print(f"The page: {page_address(args.host, port)} (Ctrl-C stops it)", flush=True)
            try:
                server.run(sockets=[sock])
            except KeyboardInterrupt:
                pass
    except ask.Failure as failure:
        print(failure)
        return failure.status
    except KeyboardInterrupt:
        sys.stdout.flush()
        print("interrupted", file=sys.stderr)
        return ask.EXIT_INTERRUPTED
    if asker.running:
        # The agent's thread cannot be stopped; the process ends without it.
        print("stopped; the question that was running is left unanswered", flush=True)
        os._exit(0)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

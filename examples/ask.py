"""Ask the sample shop database questions in plain language.

    python examples/ask.py "How many orders were placed in 2024?"
    python examples/ask.py            # an interactive session

The question goes through the whole path of the module: `DatabaseConnector`
opens the database, LangChain's `SQLDatabaseToolkit` wraps the handle, and
`AgentRunner` builds LangChain's SQL agent and runs the question. The answer
comes first, then the SQL statements that the agent ran with the rows they
returned, so that the answer can be checked. With no question, one session
asks question after question (`exit` or an end of input leaves).

Every failure is one line on standard error and a non-zero exit: 2 for the
command line and the database, 1 for the model and the agent, 3 when the
database refused a statement of the agent because the account may only read
(the answer is still shown), 130 for an interrupt (Ctrl-C). In the session,
Ctrl-C at the prompt drops the line typed so far, and during a question stops
that question; the session goes on. It leaves with the status of its last
question.

Settings, all from the environment:

TOLVENARCH_MYSQL_HOST, _PORT, _USER, _PASSWORD
    the server and account (defaults 127.0.0.1, 3306, and the demo's
    read-only account TOLVENARCH_DEMO_READER [tolvenarch_demo_reader] with
    the password that the loader keeps for it, see demo_account.py). An
    account that may write is refused unless --allow-writes is given.
TOLVENARCH_DEMO_DATABASE
    the database to ask (default tolvenarch_demo; load it with
    examples/sample_shop.py)
TOLVENARCH_DEMO_MAX_ROWS
    rows of one query that the model sees at most (default 50)
TOLVENARCH_DEMO_CONNECT_TIMEOUT
    seconds to wait for the server's greeting and login (default 5)
OPENAI_API_KEY
    when set, a real OpenAI chat model answers; without it (or with
    --offline) the offline stand-in model of examples/offline_model.py does
OPENAI_BASE_URL, TOLVENARCH_DEMO_MODEL
    any OpenAI-compatible server (llama.cpp, Ollama, vLLM, ...) and the model
    name to ask there (default gpt-4o-mini)
TOLVENARCH_DEMO_MODEL_TIMEOUT
    seconds to wait for one answer of the model server (default 60)

Passwords and keys are never printed.
"""

from __future__ import annotations

import os
import signal
import sys
from types import FrameType


def _interrupted_while_starting(signum: int, frame: FrameType | None) -> None:
    sys.stdout.flush()
    print("interrupted", file=sys.stderr)
    os._exit(130)


# Importing LangChain takes a few seconds; Ctrl-C then still gives one line.
signal.signal(signal.SIGINT, _interrupted_while_starting)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import dataclasses  # noqa: E402
import io  # noqa: E402
import re  # noqa: E402
import urllib.parse  # noqa: E402
import warnings  # noqa: E402
from collections.abc import Callable, Sequence  # noqa: E402
from typing import Any, TextIO  # noqa: E402

# Importing langchain puts its own "default" filters for its deprecation
# warnings in front of any set before, so the filter goes in after it, and
# before the module (which imports LangChain's older paths) is imported.
import langchain  # noqa: E402,F401
from langchain_core._api import LangChainDeprecationWarning  # noqa: E402

warnings.filterwarnings("ignore", category=LangChainDeprecationWarning)

import pymysql  # noqa: E402
from demo_account import config_dir, reader_name, reader_password  # noqa: E402
from langchain_core.callbacks import BaseCallbackHandler  # noqa: E402
from langchain_core.exceptions import OutputParserException  # noqa: E402
from langchain_core.language_models import BaseLanguageModel  # noqa: E402
from offline_model import LABEL as OFFLINE_LABEL  # noqa: E402
from offline_model import OfflineShopModel  # noqa: E402
from sample_shop import DEFAULT_DATABASE  # noqa: E402
from server_check import (  # noqa: E402
    ServerCheckFailed,
    account_grants,
    check_greeting,
    host_port,
    write_rights,
)

import tolvenarch  # noqa: E402

signal.signal(signal.SIGINT, signal.default_int_handler)

DEFAULT_MODEL = "gpt-4o-mini"
# What AgentExecutor answers when it gives up.
STOPPED = "Agent stopped due to iteration limit or time limit."
PROMPT = "question> "
EXIT_FAILED, EXIT_USAGE, EXIT_REFUSED, EXIT_INTERRUPTED = 1, 2, 3, 130
# The server's errors for a right that the account lacks.
DENIED = frozenset({1044, 1142, 1143, 1227, 1370})


class Failure(Exception):
    """A failure shown as its one line, with the exit status it gives."""

    def __init__(self, line: str, status: int = EXIT_FAILED) -> None:
        super().__init__(line)
        self.status = status


def _number(name: str, default: float, whole: bool = False) -> float:
    value = os.environ.get(name) or str(default)
    try:
        number = int(value) if whole else float(value)
    except ValueError:
        number = -1
    if number <= 0:
        raise Failure(f"{name}={value!r} must be a positive number", EXIT_USAGE)
    return number


@dataclasses.dataclass(frozen=True)
class Settings:
    host: str
    port: int
    user: str
    password: str
    database: str
    api_key: str
    base_url: str | None
    model: str
    model_timeout: float
    connect_timeout: float
    max_rows: int

    @classmethod
    def from_environment(cls) -> Settings:
        env = os.environ
        user = env.get("TOLVENARCH_MYSQL_USER") or reader_name()
        password = env.get("TOLVENARCH_MYSQL_PASSWORD")
        if password is None:
            password = reader_password(create=False) if user == reader_name() else ""
        port = env.get("TOLVENARCH_MYSQL_PORT", "3306")
        if not port.isdigit():
            raise Failure(f"TOLVENARCH_MYSQL_PORT={port!r} is no port number", EXIT_USAGE)
        return cls(
            host=env.get("TOLVENARCH_MYSQL_HOST", "127.0.0.1"),
            port=int(port),
            user=user,
            password=password,
            database=env.get("TOLVENARCH_DEMO_DATABASE", DEFAULT_DATABASE),
            api_key=env.get("OPENAI_API_KEY", ""),
            base_url=env.get("OPENAI_BASE_URL") or None,
            model=env.get("TOLVENARCH_DEMO_MODEL") or DEFAULT_MODEL,
            model_timeout=_number("TOLVENARCH_DEMO_MODEL_TIMEOUT", 60),
            connect_timeout=_number("TOLVENARCH_DEMO_CONNECT_TIMEOUT", 5),
            max_rows=int(_number("TOLVENARCH_DEMO_MAX_ROWS", 50, whole=True)),
        )

    @property
    def model_server(self) -> str:
        return self.base_url or "https://api.openai.com/v1"

    def redact(self, text: str) -> str:
        """`text` with the password and the API key (also percent-encoded, as
        a connection URI holds them) replaced by ***."""
        for secret in (self.password, self.api_key):
            if len(secret) < 3:
                continue
            for form in {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret)}:
                text = text.replace(form, "***")
        return text


# --- output ------------------------------------------------------------------

_ANSI = re.compile(r"\x1b\[[0-9;]*m")


class PlainText(io.TextIOBase):
    """A text stream that drops colour codes (LangChain's among them) on
    their way to a file or a pipe."""

    def __init__(self, target: TextIO) -> None:
        self._target = target

    def write(self, text: str) -> int:
        self._target.write(_ANSI.sub("", text))
        return len(text)

    def flush(self) -> None:
        self._target.flush()


def colour(text: str, code: str) -> str:
    if not sys.stdout.isatty() or os.environ.get("NO_COLOR"):
        return text
    return f"\x1b[{code}m{text}\x1b[0m"


@dataclasses.dataclass
class Statement:
    """One SQL statement that the agent ran, with what came back."""

    sql: str
    columns: list[str] = dataclasses.field(default_factory=list)
    rows: list[tuple[Any, ...]] = dataclasses.field(default_factory=list)
    total: int = 0
    error: str | None = None
    refused: bool = False


def table(
    columns: Sequence[str], rows: Sequence[tuple[Any, ...]], total: int, shown: int = 10
) -> list[str]:
    """A small text table of the first `shown` rows of `total`."""
    cells = [[str(value) for value in row] for row in rows[:shown]]
    widths = [len(name) for name in columns]
    for row in cells:
        widths = [max(width, len(cell)) for width, cell in zip(widths, row)]
    lines = [
        " | ".join(name.ljust(width) for name, width in zip(columns, widths)),
        "-+-".join("-" * width for width in widths),
    ]
    lines += [" | ".join(cell.ljust(width) for cell, width in zip(row, widths)) for row in cells]
    lines = [line.rstrip() for line in lines]
    if total > len(cells):
        lines.append(f"({total - len(cells)} more of {total} rows)")
    elif total == 0:
        lines.append("(no rows)")
    return lines


def show_statements(statements: Sequence[Statement]) -> None:
    if not statements:
        print("The agent ran no SQL.")
        return
    count = len(statements)
    print(f"SQL the agent ran ({count} statement{'s' if count != 1 else ''}):")
    for statement in statements:
        print()
        print("  " + colour(statement.sql.strip(), "1;36"))
        if statement.refused:
            print("  " + colour(f"refused: the account may only read ({statement.error})", "31"))
            continue
        if statement.error is not None:
            print("  " + colour(f"failed: {statement.error}", "31"))
            continue
        for line in table(statement.columns, statement.rows, statement.total):
            print("    " + line)


# --- the database ------------------------------------------------------------


def open_database(settings: Settings, allow_writes: bool) -> Any:
    """The database handle, opened through `DatabaseConnector` once the
    server has greeted, the login works and the account may only read."""
    where = host_port(settings.host, settings.port)
    try:
        version = check_greeting(settings.host, settings.port, settings.connect_timeout)
    except ServerCheckFailed as exc:
        raise Failure(f"Could not open the database: {exc}", EXIT_USAGE) from None
    try:
        with pymysql.connect(
            host=settings.host,
            port=settings.port,
            user=settings.user,
            password=settings.password,
            database=settings.database,
            connect_timeout=settings.connect_timeout,
            read_timeout=settings.connect_timeout,
            write_timeout=settings.connect_timeout,
        ) as connection:
            rights = write_rights(account_grants(connection))
    except pymysql.MySQLError as exc:
        reason = exc.args[1] if len(exc.args) > 1 else str(exc)
        raise Failure(
            f"Could not open the database: the MySQL server at {where} refused "
            f"{settings.user}: {settings.redact(str(reason))}",
            EXIT_USAGE,
        ) from None
    if rights and not allow_writes:
        raise Failure(
            f"Refusing to ask as {settings.user}: the account may change data "
            f"({', '.join(rights[:3])}{', ...' if len(rights) > 3 else ''}) and the agent runs "
            "SQL that a model wrote. Use a read-only account, or pass --allow-writes.",
            EXIT_USAGE,
        )
    print(
        f"Database: {settings.database} on {where} as {settings.user} "
        f"({version.removeprefix('5.5.5-')}{', may write' if rights else ', read-only'})"
    )

    connector = tolvenarch.DatabaseConnector(
        settings.user, settings.password, where, settings.database
    )
    status = connector.connect()
    if not status["connected"]:
        raise Failure(
            f"Could not open the database: {settings.redact(str(status['message']))}", EXIT_USAGE
        )
    return connector.db


class StatementLog:
    """Keeps the statements that the agent runs through the database handle,
    and hands the model at most `max_rows` rows of each."""

    def __init__(self, db: Any, max_rows: int) -> None:
        self.statements: list[Statement] = []
        self.max_rows = max_rows
        execute: Callable[..., Any] = db._execute
        run: Callable[..., Any] = db.run

        def capped_execute(command: Any, fetch: str = "all", **options: Any) -> Any:
            statement = Statement(str(command))
            self.statements.append(statement)
            try:
                result = execute(command, fetch, **options)
            except Exception as exc:
                statement.error = (
                    str(exc).strip().splitlines()[0] if str(exc).strip() else (type(exc).__name__)
                )
                # SQLAlchemy wraps the driver's error, which holds the code.
                code: tuple[Any, ...] = tuple(getattr(getattr(exc, "orig", None), "args", ()))
                if len(code) == 2 and code[0] in DENIED:
                    statement.refused = True
                    statement.error = str(code[1])
                raise
            if not isinstance(result, list):
                return result
            statement.total = len(result)
            result = result[:max_rows]
            if result:
                statement.columns = list(result[0])
            statement.rows = [tuple(row.values()) for row in result]
            return result

        def noted_run(command: Any, *args: Any, **kwargs: Any) -> Any:
            text = run(command, *args, **kwargs)
            last = self.statements[-1] if self.statements else None
            if isinstance(text, str) and last is not None and last.total > max_rows:
                text += f"\n(only the first {max_rows} of {last.total} rows are shown)"
            return text

        # The toolkit's query tool runs SQL through these two.
        db._execute = capped_execute
        db.run = noted_run


# --- the model -----------------------------------------------------------------


class ModelWatch(BaseCallbackHandler):
    """Notes a failure of the model itself, so that it is named as one."""

    def __init__(self) -> None:
        self.failed = False

    def on_llm_error(self, error: BaseException, **kwargs: Any) -> None:
        self.failed = True


class StepWatch(BaseCallbackHandler):
    """Counts the model's replies that the agent could not read."""

    def __init__(self) -> None:
        self.unreadable = 0

    def on_agent_action(self, action: Any, **kwargs: Any) -> None:
        if getattr(action, "tool", None) == "_Exception":
            self.unreadable += 1


def choose_model(
    settings: Settings, offline: bool, watch: ModelWatch
) -> tuple[BaseLanguageModel[Any], str]:
    if offline or not settings.api_key:
        print(
            f"Model: the {OFFLINE_LABEL} (examples/offline_model.py). It is no "
            "language model: it knows a few question shapes about the sample shop. "
            "Set OPENAI_API_KEY to use a real model."
        )
        return OfflineShopModel(), OFFLINE_LABEL
    # LangChain's agent asks the model to stream; a server that answers a
    # streamed request with one plain body would give an empty reply. The
    # demo asks for plain replies, which every OpenAI-compatible server gives.
    chat = tolvenarch.ChatOpenAI(
        model=settings.model,
        temperature=0,
        api_key=settings.api_key,
        base_url=settings.base_url,
        timeout=settings.model_timeout,
        max_retries=1,
        disable_streaming=True,
        callbacks=[watch],
    )
    label = f"chat model {settings.model!r} at {settings.base_url or 'api.openai.com'}"
    print(f"Model: {label}")
    return chat, label


def model_failure(exc: BaseException, settings: Settings, watch: ModelWatch) -> str | None:
    """The line for a failure of the model server, or ``None`` if `exc` is
    not one."""
    where = settings.model_server
    try:
        import openai
    except ImportError:  # pragma: no cover - the openai extra is not installed
        openai = None  # type: ignore[assignment]
    if openai is not None:
        if isinstance(exc, openai.APITimeoutError):
            return (
                f"The model server at {where} did not answer within "
                f"{settings.model_timeout:g} s, asked twice "
                "(TOLVENARCH_DEMO_MODEL_TIMEOUT sets the wait for each)."
            )
        if isinstance(exc, openai.APIConnectionError):
            cause = exc.__cause__ or exc
            return f"The model server at {where} cannot be reached: {cause}"
        if isinstance(exc, openai.APIStatusError):
            detail = exc.body.get("message") if isinstance(exc.body, dict) else None
            text = " ".join(str(detail or exc.response.text or exc.message).split())[:200]
            return f"The model server at {where} answered with HTTP {exc.status_code}: {text}"
        if isinstance(exc, openai.APIResponseValidationError):
            return f"The model server at {where} sent a body that is no chat completion."
    if watch.failed:
        text = " ".join(str(exc).split())[:200]
        return (
            f"The model server at {where} sent a reply that is no chat completion "
            f"({type(exc).__name__}: {text})."
        )
    return None


# --- asking ----------------------------------------------------------------------


class Session:
    """One agent over one database, asked any number of questions."""

    def __init__(self, args: argparse.Namespace, settings: Settings) -> None:
        self.settings = settings
        self.watch = ModelWatch()
        self.llm, self.label = choose_model(settings, args.offline, self.watch)
        db = open_database(settings, args.allow_writes)
        self.log = StatementLog(db, settings.max_rows)
        toolkit = tolvenarch.SQLDatabaseToolkit(db=db, llm=self.llm)
        report = io.StringIO()
        with contextlib.redirect_stdout(report):
            self.runner = tolvenarch.AgentRunner(self.llm, toolkit)
        agent = self.runner.agent_runner
        if agent is None:
            raise Failure(f"Could not build the agent: {settings.redact(str(self.runner.error))}")
        if args.verbose:
            sys.stdout.write(settings.redact(report.getvalue()))
        else:
            tools = ", ".join(tool.name for tool in agent.tools)
            print(
                f"Agent: {agent.name}, zero-shot ReAct, tools {tools}, at most "
                f"{agent.max_iterations} steps (--verbose prints the whole agent and its steps)"
            )
        # The agent's own recovery: a reply it cannot read goes back to the
        # model with the parsing error, instead of ending the run.
        agent.handle_parsing_errors = True
        agent.verbose = bool(args.verbose)
        self.steps = StepWatch()
        agent.callbacks = [self.steps]

    def run(self, question: str) -> str:
        """The agent's answer (`STOPPED` when it gave up), the SQL behind it
        left in ``self.log.statements``; raises `Failure`."""
        self.log.statements.clear()
        self.steps.unreadable = 0
        self.watch.failed = False
        try:
            answer: str = self.runner.run(question)
        except Exception as exc:  # the model's or the agent's, as one line
            line = model_failure(exc, self.settings, self.watch)
            if line is None and isinstance(exc, OutputParserException):
                line = f"The model's reply is not in the agent's format: {exc}"
            if line is None:
                line = f"The agent stopped with an error: {type(exc).__name__}: {exc}"
            raise Failure(self.settings.redact(" ".join(line.split()))) from None
        return answer

    def stopped(self) -> Failure:
        """The failure of a run that ended at the agent's step limit."""
        unreadable = self.steps.unreadable
        limit = getattr(self.runner.agent_runner, "max_iterations", None)
        why = (
            f"; {unreadable} of the model's replies were not in the agent's format, "
            "each sent back to it by the agent's recovery from parsing errors"
            if unreadable
            else ""
        )
        return Failure(f"The agent reached its limit of {limit} steps without an answer{why}.")

    def ask(self, question: str) -> None:
        """Prints the answer and the SQL behind it; raises `Failure`."""
        answer = self.run(question)
        print()
        unreadable = self.steps.unreadable
        if answer == STOPPED:
            show_statements(self.log.statements)
            raise self.stopped()
        print(f"Answer ({self.label}): {answer}")
        if unreadable:
            print(
                f"({unreadable} of the model's replies were not in the agent's format; the "
                "agent's recovery from parsing errors sent each back to the model.)"
            )
        print()
        show_statements(self.log.statements)
        refused = sum(statement.refused for statement in self.log.statements)
        if refused:
            raise Failure(
                f"The database refused {refused} of the agent's statements: "
                f"{self.settings.user} may only read.",
                EXIT_REFUSED,
            )


def fail(failure: Failure) -> int:
    """Shows the failure's line on standard error; returns its status."""
    sys.stdout.flush()
    print(failure, file=sys.stderr)
    sys.stderr.flush()
    return failure.status


def interactive(session: Session) -> int:
    history = None
    terminal = sys.stdin.isatty()
    if terminal:
        try:
            import readline
        except ImportError:  # pragma: no cover - no line editor here
            readline = None  # type: ignore[assignment]
        if readline is not None:
            history = config_dir() / "demo-history"
            with contextlib.suppress(OSError):
                readline.read_history_file(history)
    print(
        "Ask questions about the database; 'exit' or an end of input (Ctrl-D) leaves, "
        "Ctrl-C stops a question."
    )
    status = 0
    while True:
        try:
            # Input that is no terminal shows no prompt: the question, which
            # a terminal echoes, is printed after it instead.
            line = input(PROMPT) if terminal else input()
        except EOFError:
            if terminal:
                print()
            return status
        except KeyboardInterrupt:
            # As in a shell: the line typed so far is dropped.
            print()
            continue
        question = line.strip()
        if not question:
            continue
        if question in ("exit", "quit"):
            return status
        if not terminal:
            print(f"Question: {question}")
        if history is not None:
            with contextlib.suppress(OSError):
                history.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
                readline.write_history_file(history)
        status = 0
        try:
            session.ask(question)
        except Failure as failure:
            status = fail(failure)
        except KeyboardInterrupt:
            # The question stops; the agent and its connection stay.
            status = fail(Failure("interrupted: the question was stopped", EXIT_INTERRUPTED))
        print()


def add_session_options(parser: argparse.ArgumentParser) -> None:
    """The options that `Session` reads."""
    parser.add_argument(
        "--offline",
        action="store_true",
        help="use the offline stand-in model even when OPENAI_API_KEY is set",
    )
    parser.add_argument(
        "--verbose", action="store_true", help="print the whole agent and its steps as it runs"
    )
    parser.add_argument(
        "--allow-writes", action="store_true", help="ask through an account that may change data"
    )


def parse_arguments(argv: list[str] | None) -> argparse.Namespace:
    settings = __doc__.split("Settings, all from the environment:\n", 1)[1] if __doc__ else ""
    parser = argparse.ArgumentParser(
        prog=os.environ.get("TOLVENARCH_DEMO_COMMAND") or None,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Ask the sample shop database questions in plain language; with no "
        "question, ask them one after another.",
        epilog="settings, all from the environment:\n" + settings,
    )
    parser.add_argument(
        "question", nargs="?", help='for example "How many orders were placed in 2024?"'
    )
    add_session_options(parser)
    args = parser.parse_args(argv)
    if args.question is not None and not args.question.strip():
        parser.error("the question is empty")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(argv)
    if not sys.stdout.isatty():
        sys.stdout = PlainText(sys.stdout)
    try:
        settings = Settings.from_environment()
        session = Session(args, settings)
        if args.question is None:
            return interactive(session)
        print(f"Question: {args.question}")
        sys.stdout.flush()
        session.ask(args.question)
    except Failure as failure:
        return fail(failure)
    except KeyboardInterrupt:
        sys.stdout.flush()
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    finally:
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

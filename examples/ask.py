"""Ask the sample shop database a question in plain language.

    python examples/ask.py "How many orders were placed in 2024?"

The question goes through the whole path of the module: `DatabaseConnector`
opens the database, LangChain's `SQLDatabaseToolkit` wraps the handle, and
`AgentRunner` builds LangChain's SQL agent and runs the question, printing the
agent's steps. The last line holds the answer.

Settings, all from the environment:

TOLVENARCH_MYSQL_HOST, _PORT, _USER, _PASSWORD
    the server and account (defaults 127.0.0.1, 3306, root, empty password)
TOLVENARCH_DEMO_DATABASE
    the database to ask (default tolvenarch_demo; load it with
    examples/sample_shop.py)
OPENAI_API_KEY
    when set, a real OpenAI chat model answers; without it (or with
    --offline) the offline stand-in model of examples/offline_model.py does
OPENAI_BASE_URL, TOLVENARCH_DEMO_MODEL
    any OpenAI-compatible server (llama.cpp, Ollama, vLLM, ...) and the model
    name to ask there (default gpt-4o-mini)

Passwords and keys are never printed.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import urllib.parse
import warnings
from typing import Any

from langchain_core.language_models import BaseLanguageModel

try:
    from langchain_core._api import LangChainDeprecationWarning
except ImportError:  # pragma: no cover - older or newer langchain-core
    LangChainDeprecationWarning = DeprecationWarning  # type: ignore[assignment,misc]

# The module imports LangChain through its older paths, and the agent's `run`
# is deprecated too; their warnings would bury the agent's steps.
warnings.filterwarnings("ignore", category=LangChainDeprecationWarning)

import tolvenarch  # noqa: E402

from offline_model import LABEL as OFFLINE_LABEL  # noqa: E402
from offline_model import OfflineShopModel  # noqa: E402
from sample_shop import DEFAULT_DATABASE  # noqa: E402

DEFAULT_MODEL = "gpt-4o-mini"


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

    @classmethod
    def from_environment(cls) -> Settings:
        env = os.environ
        return cls(
            host=env.get("TOLVENARCH_MYSQL_HOST", "127.0.0.1"),
            port=int(env.get("TOLVENARCH_MYSQL_PORT", "3306")),
            user=env.get("TOLVENARCH_MYSQL_USER", "root"),
            password=env.get("TOLVENARCH_MYSQL_PASSWORD", ""),
            database=env.get("TOLVENARCH_DEMO_DATABASE", DEFAULT_DATABASE),
            api_key=env.get("OPENAI_API_KEY", ""),
            base_url=env.get("OPENAI_BASE_URL") or None,
            model=env.get("TOLVENARCH_DEMO_MODEL") or DEFAULT_MODEL,
        )

    def redact(self, text: str) -> str:
        """`text` with the password and the API key (also percent-encoded, as
        a connection URI holds them) replaced by ***."""
        for secret in (self.password, self.api_key):
            if len(secret) < 3:
                continue
            for form in {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret)}:
                text = text.replace(form, "***")
        return text


def openai_model(settings: Settings) -> tuple[BaseLanguageModel[Any], str]:
    """LangChain's OpenAI chat model, as the module's namespace offers it, at
    OpenAI or at the OpenAI-compatible server named by OPENAI_BASE_URL; and
    how to name it on the console."""
    chat = tolvenarch.ChatOpenAI(
        model=settings.model,
        temperature=0,
        api_key=settings.api_key,
        base_url=settings.base_url,
    )
    return chat, f"chat model {settings.model!r} at {settings.base_url or 'api.openai.com'}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Ask the sample shop database a question in plain language."
    )
    parser.add_argument("question", help='for example "How many orders were placed in 2024?"')
    parser.add_argument(
        "--offline",
        action="store_true",
        help="use the offline stand-in model even when OPENAI_API_KEY is set",
    )
    args = parser.parse_args(argv)
    settings = Settings.from_environment()

    llm: BaseLanguageModel[Any]
    if settings.api_key and not args.offline:
        llm, label = openai_model(settings)
    else:
        llm, label = OfflineShopModel(), OFFLINE_LABEL
        print(
            f"Model: the {OFFLINE_LABEL} (examples/offline_model.py). It is no "
            "language model: it knows a few question shapes about the sample shop. "
            "Set OPENAI_API_KEY to use a real model."
        )
    if label != OFFLINE_LABEL:
        print(f"Model: {label}")
    print(f"Database: {settings.database} on {settings.host}:{settings.port} as {settings.user}")
    print(f"Question: {args.question}")
    sys.stdout.flush()

    connector = tolvenarch.DatabaseConnector(
        settings.user, settings.password, f"{settings.host}:{settings.port}", settings.database
    )
    db = connector.getdbinstance()
    if not isinstance(db, tolvenarch.SQLDatabase):
        message = connector.connection_status.get("message")
        print(f"Could not open the database: {settings.redact(str(message))}")
        return 2

    toolkit = tolvenarch.SQLDatabaseToolkit(db=db, llm=llm)
    runner = tolvenarch.AgentRunner(llm, toolkit)
    if runner.agent_runner is None:
        print(f"Could not build the agent: {settings.redact(str(runner.error))}")
        return 1
    try:
        answer = runner.run(args.question)
    except Exception as exc:  # the model's or the agent's failure, shown without a traceback
        print(f"The agent stopped with an error: {settings.redact(f'{type(exc).__name__}: {exc}')}")
        return 1
    print()
    print(f"Answer ({label}): {answer}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

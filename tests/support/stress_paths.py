"""The method paths that the stress tests run: each defines ``PATH`` (and
``SUMMARY``, ``RECORDED`` for the sweeps of support.sweep) after
``METHODS_SETUP``. The methods run against stand-ins for SQLDatabase,
create_sql_agent and the agent, made in the setup so that no function is
made while an allocation hook is armed. The failures the methods catch are
raised by built-ins: a Python function that raises while an allocation
fails can lose its exception in CPython 3.12.1 itself."""

from __future__ import annotations

# Imports, stand-ins and helpers for the method paths.
METHODS_SETUP = '''
import types
import tolvenarch
from tolvenarch import AgentRunner, DatabaseConnector

MethodType = type(DatabaseConnector.connect)
SECRET = "Zq8-secret-value-91"


class Handle:
    pass


class Opens:
    @classmethod
    def from_uri(cls, uri):
        return Handle()


# Built-ins that raise (see the module's docstring).
Refuses = types.SimpleNamespace(from_uri=bytes.fromhex)


class Text(str):
    """A secret of a str subclass: the walk keeps an exact copy of it."""


class Unconvertible:
    __format__ = int.__format__  # raises TypeError: not an int


class Agent:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def run(self, query):
        return "answer: " + query


def runner_with(agent):
    runner = object.__new__(AgentRunner)
    runner.agent_runner = agent
    return runner


def connector_status(pair, out):
    connector, result = pair
    return [connector.connection_status, type(result).__name__, type(connector.db).__name__]


def status_recorded(pair, out):
    # A failure caught by the method: its text (a MemoryError has none)
    # goes into the status record.
    connector, result = pair
    return connector.connection_status == {"connected": False, "message": ""}


def runner_outcome(runner, out):
    return [type(runner.agent_runner).__name__, type(runner.error).__name__, out]


def runner_recorded(runner, out):
    # The constructor's handler keeps the exception and prints it.
    return isinstance(runner.error, MemoryError) and out.endswith("Error occurred: \\n")
'''

# name -> the lines that define PATH, SUMMARY and, where the method records
# failures, RECORDED.
METHOD_PATHS = {
    "DatabaseConnector.__init__": """
        PATH = lambda: DatabaseConnector("u", db_password="p", db_host="h", db_name="n")
        SUMMARY = lambda connector, out: vars(connector)
    """,
    "connect, missing credential": """
        PATH = lambda: DatabaseConnector("u", None, "h", "n").connect()
        SUMMARY = lambda status, out: status
    """,
    "binding error": """
        def PATH():
            try:
                DatabaseConnector(1, 2, 3, 4, 5, 6)
            except TypeError as exc:
                return str(exc)
        SUMMARY = lambda text, out: text
    """,
    "general call with keywords": """
        def PATH():
            c = object.__new__(DatabaseConnector)
            MethodType.__call__(DatabaseConnector.__init__, c, **{"db_user": "u", "db_host": "h"})
            return c
        SUMMARY = lambda connector, out: vars(connector)
    """,
    "bound method": """
        CONNECTOR = DatabaseConnector()
        PATH = lambda: DatabaseConnector.__dict__["connect"].__get__(CONNECTOR, DatabaseConnector)
        SUMMARY = lambda bound, out: [bound.__self__ is CONNECTOR, bound()]
    """,
    "attributes made on first read": """
        def PATH():
            m = AgentRunner.__init__
            return [m.__defaults__, m.__kwdefaults__, m.__name__, m.__annotations__, m.__dict__,
                    m.__doc__, repr(m)[:40], m.__reduce__(), m._is_coroutine]
        SUMMARY = lambda values, out: repr(values)
    """,
    "AgentRunner, plain agent": """
        tolvenarch.create_sql_agent = lambda **kwargs: Agent("plain agent")
        PATH = lambda: AgentRunner("m", "t")
        SUMMARY, RECORDED = runner_outcome, runner_recorded
    """,
    "AgentRunner, secrets masked": """
        tolvenarch.create_sql_agent = lambda **kwargs: Agent(
            f"agent {SECRET} at mysql+pymysql://u:pw-8812@h/n b'bytes-pw-99'")
        LLM = types.SimpleNamespace(api_key=SECRET, options={"headers": [SECRET]},
                                    items=[types.SimpleNamespace(n=i) for i in range(30)])
        TOOLKIT = types.SimpleNamespace(db_password=b"bytes-pw-99", passwords=("pw-8812",))
        PATH = lambda: AgentRunner(LLM, TOOLKIT)
        SUMMARY, RECORDED = runner_outcome, runner_recorded
    """,
    "AgentRunner, secret as a str subclass": """
        tolvenarch.create_sql_agent = lambda **kwargs: Agent(f"agent over {SECRET}")
        TOOLKIT = types.SimpleNamespace(db_password=Text(SECRET))
        PATH = lambda: AgentRunner("m", TOOLKIT)
        SUMMARY, RECORDED = runner_outcome, runner_recorded
    """,
    "AgentRunner, report withheld": """
        tolvenarch.create_sql_agent = lambda **kwargs: Agent(f"agent {SECRET}")
        LLM = types.SimpleNamespace(items=[types.SimpleNamespace() for _ in range(20_001)],
                                    later=types.SimpleNamespace(password=SECRET))
        PATH = lambda: AgentRunner(LLM, "t")
        SUMMARY, RECORDED = runner_outcome, runner_recorded
    """,
    "AgentRunner, no agent": """
        tolvenarch.create_sql_agent = lambda **kwargs: None
        PATH = lambda: AgentRunner("m", "t")
        SUMMARY, RECORDED = runner_outcome, runner_recorded
    """,
    "AgentRunner, handled error": """
        tolvenarch.create_sql_agent = int  # raises TypeError for its keywords
        PATH = lambda: AgentRunner("m", "t")
        SUMMARY, RECORDED = runner_outcome, runner_recorded
    """,
    "run": """
        RUNNER = runner_with(Agent("a"))
        PATH = lambda: RUNNER.run("question")
        SUMMARY = lambda answer, out: answer
    """,
    "run, not initialized": """
        RUNNER = runner_with(None)
        PATH = lambda: RUNNER.run("question")
        SUMMARY = lambda answer, out: [answer, out]
    """,
}

# name -> (the SQLDatabase stand-in, the credentials, the method): each
# opens the database through the stand-in, which gives a handle or refuses.
CONNECTOR_PATHS = {
    "connect": ("Opens", '"u@x", "p:w/é\\x80", "h", "n"', "connect"),
    "connect, refused": ("Refuses", '"u", "p", "h", "n"', "connect"),
    "connect, unconvertible credential": ("Opens", '"u", "p", Unconvertible(), "n"', "connect"),
    "getdbinstance": ("Opens", '"u", "p", "h", "n"', "getdbinstance"),
    "getdbinstance, refused": ("Refuses", '"u", "p", "h", "n"', "getdbinstance"),
}
METHOD_PATHS.update(
    {
        name: f"""
        tolvenarch.SQLDatabase = {opener}
        PATH = lambda: (c := DatabaseConnector({credentials}), c.{method}())
        SUMMARY, RECORDED = connector_status, status_recorded
    """
        for name, (opener, credentials, method) in CONNECTOR_PATHS.items()
    }
)

"""Stand-ins for LangChain whose own cost is as small as Python allows, so that
what a path costs beyond them is the module's (or the plain version's) work.

`SQLDatabase.from_uri` is the built-in `str` (it hands back the URI as the
handle); `create_sql_agent` returns one prebuilt agent; the agent's `run` is
a Python method, so that calling it goes through a bound method as LangChain's
does. The failing variants raise a fresh exception per call.

For the masking measurements, `masking_case` builds a model, a toolkit and an
agent whose printed form has a chosen size and holds a chosen number of
secrets, as a real agent's does (its prompt, its tools, the model's fields).
"""

from __future__ import annotations

from types import SimpleNamespace


class StandInDatabase:
    """`SQLDatabase`: `from_uri(uri)` costs one call of a built-in."""

    from_uri = staticmethod(str)


class FailingDatabase:
    @staticmethod
    def from_uri(uri):
        raise ValueError("refused")


class StandInAgent:
    __slots__ = ()

    def run(self, query):
        return query

    def __repr__(self):
        return "<stand-in agent>"


AGENT = StandInAgent()


def create_sql_agent(llm=None, toolkit=None, verbose=False, agent_type=None):
    return AGENT


def failing_create_sql_agent(llm=None, toolkit=None, verbose=False, agent_type=None):
    raise ValueError("refused")


class StandInModel:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class StandInToolkit:
    def __init__(self, db, llm):
        self.db = db
        self.llm = llm


def model_and_toolkit():
    """A model and a toolkit with a few plain fields and no secret: the walk
    has something to look at and nothing to mask."""
    llm = StandInModel(model_name="stand-in", temperature=0.0, max_tokens=256)
    toolkit = StandInToolkit(db=SimpleNamespace(dialect="mysql", sample_rows=3), llm=llm)
    return llm, toolkit


# --- agents to mask ---------------------------------------------------------------

_DESCRIPTION = (
    "Input to this tool is a detailed and correct SQL query, output is a result from the database."
)


class StandInTool:
    def __init__(self, name, description):
        self.name = name
        self.description = description


class MaskedAgent:
    """An agent whose string form lists its tools and the model's fields,
    secrets included, as LangChain's agents print theirs. The text is made
    once and kept on a class of its own, out of the walk's way, so that the
    walk sees only what a real agent holds: the model and the tools."""

    _text = ""

    def __init__(self, llm, tools):
        self.llm = llm
        self.tools = tools

    def run(self, query):
        return query

    def __repr__(self):
        return self._text


def secret_value(i: int) -> str:
    return f"sk-bench-{i:04d}-7f3a9c2e1b"


def masking_case(tools: int, secrets: int, prefix: int = 0):
    """(llm, toolkit, agent) for an agent with `tools` tools whose printed
    form shows each of the model's `secrets` secrets once; with `prefix`,
    the secrets share their first `prefix` characters."""
    fields = {"model_name": "stand-in", "temperature": 0.0}
    for i in range(secrets):
        fields[f"secret_{i}"] = "A" * prefix + f"-{i:04d}" if prefix else secret_value(i)
    llm = StandInModel(**fields)
    toolkit = StandInToolkit(db=SimpleNamespace(dialect="mysql"), llm=llm)
    tool_list = [StandInTool(f"sql_tool_{i}", f"{_DESCRIPTION} ({i})") for i in range(tools)]
    shown = ", ".join(f"{name}={value!r}" for name, value in fields.items())
    listed = "\n".join(f"{t.name} - {t.description}" for t in tool_list)
    text = f"StandInAgent(llm=StandInModel({shown}), tools=\n{listed}\n)"
    shown_as = type("MaskedAgent", (MaskedAgent,), {"_text": text})
    return llm, toolkit, shown_as(llm, tool_list)

"""Stand-in package trees that shadow LangChain (and, on request, SQLAlchemy
and PyMySQL) for scenarios.

A `StandIns` tree lives in one directory; put ``standins.path`` first on a
scenario's path (``run_scenario(..., path=[standins.path])``). Each stand-in
module is generated from a table of top-level definitions, so a test can
take one away or change it before the scenario runs::

    standins.remove_name("langchain.agents", "create_sql_agent")
    standins.set_all("langchain.agents", ["create_sql_agent", "_hidden"])
    standins.define("langchain.agents", "_hidden", "_hidden = 7")
    standins.fail_on_import("langchain.chat_models")
    standins.replace("langchain.llms", "OpenAI = object()")
    standins.remove_module("langchain.sql_database")
    standins.write("langchain/extra.py", "X = 1\\n")   # a raw file

Every generated module starts by appending its ``__name__`` to
``standin_registry.runs`` (a module at the root of the tree), so a scenario
can tell which stand-ins were executed and how often. The stand-in
callables that the module under test calls record each call in
``standin_registry.calls`` as ``(name, args, kwargs)``:
``create_sql_agent`` (returning an ``AgentExecutor`` whose ``run(query)``
records the query and returns ``"answer: " + query``) and
``SQLDatabase.from_uri`` (returning an ``SQLDatabase`` holding the URI as
``uri``). ``standin_registry.reset()`` empties both lists.
"""

from __future__ import annotations

import shutil
import textwrap
from pathlib import Path

# Appended to before anything else in a stand-in module runs; deleted again
# so that the module's namespace holds only its own definitions.
_HEADER = """\
import standin_registry
standin_registry.runs.append(__name__)
del standin_registry
"""

_REGISTRY = """\
# Records which stand-in modules ran and which stand-in callables were called.
runs = []
calls = []


def reset():
    del runs[:]
    del calls[:]
"""


def _block(source: str) -> str:
    return textwrap.dedent(source).strip("\n")


# module -> {top-level name: the source that defines it}, in module order.
LANGCHAIN: dict[str, dict[str, str]] = {
    "langchain": {
        "__version__": '__version__ = "0.0.0+standin"',
    },
    "langchain.agents": {
        "AgentExecutor": _block('''
            class AgentExecutor:
                """A stand-in agent: answers every query by echoing it."""

                def __init__(self, **options):
                    self.options = options

                def run(self, query):
                    import standin_registry
                    standin_registry.calls.append(("AgentExecutor.run", (query,), {}))
                    return "answer: " + str(query)

                def __repr__(self):
                    return "<stand-in AgentExecutor>"
        '''),
        "create_sql_agent": _block("""
            def create_sql_agent(llm=None, toolkit=None, agent_type=None, verbose=False, **kwargs):
                import standin_registry
                options = dict(llm=llm, toolkit=toolkit, verbose=verbose, agent_type=agent_type)
                options.update(kwargs)
                standin_registry.calls.append(("create_sql_agent", (), options))
                return AgentExecutor(**options)
        """),
        "initialize_agent": _block("""
            def initialize_agent(tools, llm, agent=None, **kwargs):
                return AgentExecutor(tools=tools, llm=llm, agent=agent, **kwargs)
        """),
        "Tool": _block("""
            class Tool:
                def __init__(self, name, func, description=""):
                    self.name, self.func, self.description = name, func, description
        """),
        "_private_helper": "_private_helper = object()",
    },
    "langchain.agents.agent_toolkits": {
        "SQLDatabaseToolkit": _block("""
            class SQLDatabaseToolkit:
                def __init__(self, db=None, llm=None):
                    self.db, self.llm = db, llm
        """),
    },
    "langchain.agents.agent_types": {
        "AgentType": _block("""
            import enum


            class AgentType(str, enum.Enum):
                ZERO_SHOT_REACT_DESCRIPTION = "zero-shot-react-description"
                OPENAI_FUNCTIONS = "openai-functions"


            del enum
        """),
    },
    "langchain.sql_database": {
        "SQLDatabase": _block("""
            class SQLDatabase:
                def __init__(self, uri=None):
                    self.uri = uri

                @classmethod
                def from_uri(cls, database_uri, **kwargs):
                    import standin_registry
                    standin_registry.calls.append(("SQLDatabase.from_uri", (database_uri,), kwargs))
                    return cls(database_uri)

                def __repr__(self):
                    return "<stand-in SQLDatabase %s>" % (self.uri,)
        """),
    },
    "langchain.llms": {
        "OpenAI": _block('''
            class OpenAI:
                """The OpenAI that langchain.llms itself offers."""
                offered_by = "langchain.llms"
        '''),
    },
    "langchain.llms.openai": {
        "OpenAI": _block('''
            class OpenAI:
                """The OpenAI of langchain.llms.openai, a different object."""
                offered_by = "langchain.llms.openai"
        '''),
    },
    "langchain.chat_models": {
        "ChatOpenAI": _block("""
            class ChatOpenAI:
                def __init__(self, **options):
                    self.options = options
        """),
    },
}

SQLALCHEMY: dict[str, dict[str, str]] = {
    "sqlalchemy": {
        "create_engine": _block("""
            def create_engine(url, **kwargs):
                import standin_registry
                standin_registry.calls.append(("create_engine", (url,), kwargs))
                return ("engine", url)
        """),
    },
}

PYMYSQL: dict[str, dict[str, str]] = {
    "pymysql": {
        "connect": _block("""
            def connect(*args, **kwargs):
                raise OSError("the stand-in pymysql connects nowhere")
        """),
    },
}


class StandIns:
    """A tree of stand-in packages under ``root`` (see the module docstring).

    Only LangChain is written at first; ``add_sqlalchemy()`` and
    ``add_pymysql()`` shadow the real packages as well. Changes are written
    to disk at once.
    """

    def __init__(self, root: Path):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        (self.root / "standin_registry.py").write_text(_REGISTRY, encoding="utf-8")
        self._modules: dict[str, dict[str, str]] = {}
        self._all: dict[str, list[str]] = {}
        self._failures: dict[str, str] = {}
        self._add(LANGCHAIN)

    @property
    def path(self) -> str:
        """The directory to put first on ``sys.path``."""
        return str(self.root)

    def add_sqlalchemy(self) -> None:
        """Shadow SQLAlchemy with a package offering ``create_engine``."""
        self._add(SQLALCHEMY)

    def add_pymysql(self) -> None:
        """Shadow PyMySQL with a package offering ``connect``."""
        self._add(PYMYSQL)

    def modules(self) -> list[str]:
        """The dotted names of the generated stand-in modules."""
        return list(self._modules)

    def file(self, module: str) -> Path:
        """The file that holds the stand-in ``module``."""
        parts = module.split(".")
        if self._is_package(module):
            return self.root.joinpath(*parts, "__init__.py")
        return self.root.joinpath(*parts[:-1], parts[-1] + ".py")

    def source(self, module: str) -> str:
        """The generated source of ``module`` as it stands (for a scenario
        that repairs a module itself)."""
        body = [_HEADER]
        body.extend(self._modules[module].values())
        if module in self._all:
            body.append("__all__ = %r" % (self._all[module],))
        if module in self._failures:
            body.append("raise " + self._failures[module])
        return "\n\n\n".join(body) + "\n"

    def write(self, relative_path: str, source: str) -> Path:
        """Write ``source`` (dedented) to a file under the tree, creating its
        directories. The file is not regenerated from the tables, so it
        stays as written until the next change to its module."""
        target = self.root / relative_path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(source), encoding="utf-8")
        return target

    def define(self, module: str, name: str, source: str) -> None:
        """Add or replace the top-level definition of ``name`` in ``module``
        (``source`` is dedented), creating the module if it is new."""
        if module not in self._modules:
            self._add({module: {name: _block(source)}})
            return
        self._modules[module][name] = _block(source)
        self._render(module)

    def replace(self, module: str, source: str) -> None:
        """Give ``module`` the body ``source`` (dedented) in place of its
        definitions; it still records its run first, and later
        `define` calls add to it."""
        if module not in self._modules:
            self._add({module: {}})
        self._modules[module] = {"": _block(source)}
        self._render(module)

    def remove_name(self, module: str, name: str) -> None:
        """Take the definition of ``name`` out of ``module``."""
        del self._modules[module][name]
        self._render(module)

    def set_all(self, module: str, names: list[str] | None) -> None:
        """Give ``module`` an ``__all__`` listing ``names`` (``None`` removes it)."""
        if names is None:
            self._all.pop(module, None)
        else:
            self._all[module] = list(names)
        self._render(module)

    def fail_on_import(
        self, module: str, raise_source: str = "RuntimeError('stand-in failure')"
    ) -> None:
        """Make ``module`` raise ``raise_source`` at the end of its body."""
        self._failures[module] = raise_source
        self._render(module)

    def remove_module(self, module: str) -> None:
        """Delete ``module`` from the tree (for a package, with everything
        under it), so that importing it fails with ModuleNotFoundError."""
        target = self.file(module)
        if self._is_package(module):
            shutil.rmtree(target.parent)
        else:
            target.unlink()
        for name in [m for m in self._modules if m == module or m.startswith(module + ".")]:
            del self._modules[name]
            self._all.pop(name, None)
            self._failures.pop(name, None)

    def _add(self, table: dict[str, dict[str, str]]) -> None:
        for module, definitions in table.items():
            self._modules[module] = dict(definitions)
        for module in table:
            self._ensure_parents(module)
        for module in list(self._modules):
            self._render(module)

    def _ensure_parents(self, module: str) -> None:
        parts = module.split(".")
        for i in range(1, len(parts)):
            parent = ".".join(parts[:i])
            self._modules.setdefault(parent, {})

    def _is_package(self, module: str) -> bool:
        return any(m.startswith(module + ".") for m in self._modules)

    def _render(self, module: str) -> None:
        target = self.file(module)
        # A module that has become a package moves into its own directory.
        if self._is_package(module):
            parts = module.split(".")
            plain = self.root.joinpath(*parts[:-1], parts[-1] + ".py")
            if plain.exists():
                plain.unlink()
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(self.source(module), encoding="utf-8")

"""The method objects of DatabaseConnector and AgentRunner: argument binding
and its TypeError texts, the function attributes, code objects and defaults,
descriptor behaviour, pickling, weak references and garbage collection."""

import copy
import dis
import gc
import inspect
import pickle
import re
import sys
import traceback
import types
import warnings
import weakref

import pytest
from langchain.agents.agent_types import AgentType

import tolvenarch
from support.entries import ENTRY_FILE, base_entries
from support.scenario import run_scenario
from tolvenarch import AgentRunner, DatabaseConnector

ZERO_SHOT = AgentType.ZERO_SHOT_REACT_DESCRIPTION

METHODS = {
    "DatabaseConnector.__init__": DatabaseConnector.__dict__["__init__"],
    "DatabaseConnector.connect": DatabaseConnector.__dict__["connect"],
    "DatabaseConnector.getdbinstance": DatabaseConnector.__dict__["getdbinstance"],
    "AgentRunner.__init__": AgentRunner.__dict__["__init__"],
    "AgentRunner.run": AgentRunner.__dict__["run"],
}
MethodType = type(DatabaseConnector.connect)


class Recorder:
    """Stands in for create_sql_agent: keeps the keywords of each call."""

    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return "agent"


@pytest.fixture
def create_sql_agent(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(tolvenarch, "create_sql_agent", recorder)
    return recorder


@pytest.fixture
def restored():
    """Gives a method object whose attributes the test may change; puts
    every field back afterwards."""
    fields = (
        "__name__",
        "__qualname__",
        "__doc__",
        "__dict__",
        "__module__",
        "__annotations__",
        "__defaults__",
        "__kwdefaults__",
    )
    saved = {}

    def take(method):
        values = {name: getattr(method, name) for name in fields}
        # The dicts themselves come back, with their contents of now.
        saved[method] = {
            name: (value, dict(value) if type(value) is dict else None)
            for name, value in values.items()
        }
        return method

    yield take
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for method, values in saved.items():
            for name, (value, contents) in values.items():
                if contents is not None:
                    value.clear()
                    value.update(contents)
                setattr(method, name, value)


# ---------------------------------------------------------------------------
# Argument binding

NO_SELF = object()  # call through the class without any instance

# (class, method, args after the instance (or NO_SELF first), kwargs, text, line)
BINDING_ERRORS = [
    (
        DatabaseConnector,
        "__init__",
        (1, 2, 3, 4, 5),
        {},
        "__init__() takes at most 5 positional arguments (6 given)",
        17,
    ),
    (
        DatabaseConnector,
        "__init__",
        (1, 2, 3, 4, 5),
        {"db_user": 1},
        "__init__() takes at most 5 positional arguments (6 given)",
        17,
    ),
    (
        DatabaseConnector,
        "__init__",
        (NO_SELF,),
        {},
        "__init__() takes at least 1 positional argument (0 given)",
        17,
    ),
    (
        DatabaseConnector,
        "__init__",
        (NO_SELF,),
        {"db_user": "u"},
        "__init__() takes at least 1 positional argument (0 given)",
        17,
    ),
    (
        DatabaseConnector,
        "__init__",
        ("u",),
        {"db_user": "v"},
        "__init__() got multiple values for keyword argument 'db_user'",
        17,
    ),
    (
        DatabaseConnector,
        "__init__",
        (),
        {"self": 1},
        "__init__() got multiple values for keyword argument 'self'",
        17,
    ),
    (
        DatabaseConnector,
        "__init__",
        (),
        {"db_host": "h", "db_usr": "u"},
        "__init__() got an unexpected keyword argument 'db_usr'",
        17,
    ),
    (
        DatabaseConnector,
        "connect",
        (1,),
        {},
        "connect() takes exactly 1 positional argument (2 given)",
        25,
    ),
    (
        DatabaseConnector,
        "connect",
        (NO_SELF,),
        {},
        "connect() takes exactly 1 positional argument (0 given)",
        25,
    ),
    (
        DatabaseConnector,
        "connect",
        (NO_SELF,),
        {"this": 1},
        "connect() takes exactly 1 positional argument (0 given)",
        25,
    ),
    (
        DatabaseConnector,
        "connect",
        (),
        {"timeout": 1},
        "connect() got an unexpected keyword argument 'timeout'",
        25,
    ),
    (
        DatabaseConnector,
        "getdbinstance",
        (1,),
        {},
        "getdbinstance() takes exactly 1 positional argument (2 given)",
        42,
    ),
    (
        DatabaseConnector,
        "getdbinstance",
        (),
        {"self": 1},
        "getdbinstance() got multiple values for keyword argument 'self'",
        42,
    ),
    (
        AgentRunner,
        "__init__",
        ("llm",),
        {},
        "__init__() takes at least 3 positional arguments (2 given)",
        56,
    ),
    (
        AgentRunner,
        "__init__",
        (),
        {"toolkit": "t"},
        "__init__() takes at least 3 positional arguments (1 given)",
        56,
    ),
    (
        AgentRunner,
        "__init__",
        ("llm",),
        {"verbose": False},
        "__init__() takes at least 3 positional arguments (2 given)",
        56,
    ),
    (
        AgentRunner,
        "__init__",
        (1, 2, 3, 4, 5),
        {},
        "__init__() takes at most 5 positional arguments (6 given)",
        56,
    ),
    (
        AgentRunner,
        "__init__",
        ("llm", "toolkit"),
        {"llm": "other"},
        "__init__() got multiple values for keyword argument 'llm'",
        56,
    ),
    (
        AgentRunner,
        "__init__",
        ("llm", "toolkit"),
        {"verbose": True, "agent_typ": 1},
        "__init__() got an unexpected keyword argument 'agent_typ'",
        56,
    ),
    (AgentRunner, "run", (), {}, "run() takes exactly 2 positional arguments (1 given)", 83),
    (
        AgentRunner,
        "run",
        ("q", "r"),
        {},
        "run() takes exactly 2 positional arguments (3 given)",
        83,
    ),
    (
        AgentRunner,
        "run",
        (),
        {"question": "q"},
        "run() takes exactly 2 positional arguments (1 given)",
        83,
    ),
    (
        AgentRunner,
        "run",
        ("q",),
        {"query": "q"},
        "run() got multiple values for keyword argument 'query'",
        83,
    ),
]


def call_through(path, cls, name, args, kwargs):
    """Calls the method `name` of a bare instance of `cls` along `path`;
    returns the instance (or None when the case has none)."""
    method = cls.__dict__[name]
    if args[:1] == (NO_SELF,):
        args, instance, full = args[1:], None, args[1:]
    else:
        instance = object.__new__(cls)
        full = (instance, *args)
    if path == "bound":
        getattr(instance, name)(*args, **kwargs)
    elif path == "general":
        MethodType.__call__(method, *full, **kwargs)
    else:
        method(*full, **kwargs)
    return instance


@pytest.mark.parametrize(
    "path, cls, name, args, kwargs, text, line",
    [
        (path, *case)
        for case in BINDING_ERRORS
        for path in ("bound", "class", "general")
        # Without an instance there is nothing to bind to.
        if not (path == "bound" and case[2][:1] == (NO_SELF,))
    ],
)
def test_binding_error(path, cls, name, args, kwargs, text, line, create_sql_agent):
    instance = None
    with pytest.raises(TypeError) as info:
        instance = call_through(path, cls, name, args, kwargs)
    assert str(info.value) == text
    # One entry, the innermost, at the method's binding line.
    entries = base_entries(info.value)
    assert entries == [(f"tolvenarch.{cls.__name__}.{name}", line)]
    assert traceback.extract_tb(info.value.__traceback__)[-1].filename == ENTRY_FILE
    assert create_sql_agent.calls == []
    if instance is not None:
        assert vars(instance) == {}


@pytest.mark.parametrize(
    "name, args, kwargs, text, line",
    [
        case[1:]
        for case in BINDING_ERRORS
        if case[0] is DatabaseConnector and case[2][:1] != (NO_SELF,)
    ],
)
def test_binding_errors_leave_a_connector_as_it_was(monkeypatch, name, args, kwargs, text, line):
    opened = []
    monkeypatch.setattr(tolvenarch, "SQLDatabase", types.SimpleNamespace(from_uri=opened.append))
    c = DatabaseConnector("u", "p", "h", "n")
    before = dict(vars(c))
    with pytest.raises(TypeError) as info:
        getattr(c, name)(*args, **kwargs)
    assert str(info.value) == text
    assert base_entries(info.value) == [(f"tolvenarch.DatabaseConnector.{name}", line)]
    assert vars(c) == before
    assert opened == []


def test_binding_entry_survives_deleted_module_builtins():
    # The entry's frame is made from the module's globals; without their
    # __builtins__ the interpreter's own builtins serve.
    data = run_scenario(
        """
        import traceback
        import tolvenarch
        connector = tolvenarch.DatabaseConnector()
        del tolvenarch.__builtins__
        try:
            connector.connect(1)
        except TypeError as e:
            report(entries=[[f.filename, f.name, f.lineno]
                            for f in traceback.extract_tb(e.__traceback__)])
        """
    ).data
    assert data["entries"][-1] == [ENTRY_FILE, "tolvenarch.DatabaseConnector.connect", 25]


def test_general_call_rejects_non_string_keys():
    instance = object.__new__(DatabaseConnector)
    with pytest.raises(TypeError) as info:
        MethodType.__call__(DatabaseConnector.connect, instance, **{1: 2})
    assert str(info.value) == "keywords must be strings"
    assert base_entries(info.value) == []


@pytest.mark.parametrize(
    "method, args, kwnames, text",
    [
        (DatabaseConnector.connect, ("self", 2), (1,), "connect() keywords must be strings"),
        (
            DatabaseConnector.__init__,
            ("self", "u", 2),
            ("db_user", 1),
            "__init__() keywords must be strings",
        ),
        (AgentRunner.run, ("self", "q", 2), ("query", b"query"), "run() keywords must be strings"),
    ],
)
def test_vectorcall_rejects_non_string_keyword_names(method, args, kwnames, text):
    testcapi = pytest.importorskip("_testcapi")
    with pytest.raises(TypeError) as info:
        testcapi.pyobject_vectorcall(method, args, kwnames)
    assert str(info.value) == text
    assert len(base_entries(info.value)) == 1


def test_binding_messages_keep_the_definition_name(restored):
    method = restored(DatabaseConnector.connect)
    method.__name__ = "renamed"
    with pytest.raises(TypeError, match=re.escape("connect() takes exactly 1 positional")):
        DatabaseConnector().connect(1)


class Named(str):
    """A keyword name that is a str subclass."""


class Raising(str):
    def __eq__(self, other):
        raise LookupError("compared")

    __hash__ = str.__hash__


def fresh(text):
    """An equal str that is not the interned parameter name."""
    return "".join(list(text))


@pytest.mark.parametrize(
    "kwargs",
    [
        {"db_name": "n", "db_host": "h", "db_password": "p", "db_user": "u"},
        {
            fresh("db_user"): "u",
            fresh("db_password"): "p",
            fresh("db_host"): "h",
            fresh("db_name"): "n",
        },
        {Named("db_user"): "u", Named("db_password"): "p", "db_host": "h", "db_name": "n"},
    ],
    ids=["interned", "equal-text", "str-subclass"],
)
def test_keywords_bind_by_identity_text_or_comparison(kwargs):
    c = DatabaseConnector(**kwargs)
    assert [c.db_user, c.db_password, c.db_host, c.db_name] == ["u", "p", "h", "n"]


# Required parameters found by text alone: each keyword equals its
# parameter's name but is not the same object.
@pytest.mark.parametrize(
    "call, expected",
    [
        (
            lambda: vars(AgentRunner(**{fresh("llm"): "m", fresh("toolkit"): "t"})),
            {"llm": "m", "toolkit": "t", "verbose": True, "agent_type": ZERO_SHOT},
        ),
        (
            lambda: vars(AgentRunner("m", **{fresh("toolkit"): "t", fresh("verbose"): 0})),
            {"llm": "m", "toolkit": "t", "verbose": 0, "agent_type": ZERO_SHOT},
        ),
        (
            lambda: AgentRunner.run(**{fresh("self"): runner_answering(), fresh("query"): "q"}),
            ("ran", "q"),
        ),
        (lambda: runner_answering().run(**{fresh("query"): "p"}), ("ran", "p")),
        (
            lambda: DatabaseConnector.connect(**{fresh("self"): DatabaseConnector()}),
            {"connected": False, "message": "All database credentials must be provided"},
        ),
    ],
    ids=["llm and toolkit", "toolkit after llm", "self and query", "query", "self"],
)
def test_required_parameters_bind_by_equal_text(create_sql_agent, capsys, call, expected):
    result = call()
    capsys.readouterr()
    if isinstance(result, dict) and "llm" in result:
        result = {name: result[name] for name in expected}
    assert result == expected


def runner_answering():
    runner = object.__new__(AgentRunner)
    runner.agent_runner = types.SimpleNamespace(run=lambda q: ("ran", q))
    return runner


def test_self_and_everything_else_by_keyword():
    instance = object.__new__(DatabaseConnector)
    assert DatabaseConnector.__init__(db_user="u", self=instance) is None
    assert (instance.db_user, instance.db_password) == ("u", None)
    status = DatabaseConnector.connect(self=instance)
    assert status["message"] == "All database credentials must be provided"


def test_failing_keyword_comparison_fails_the_binding():
    with pytest.raises(LookupError, match="compared") as info:
        DatabaseConnector(**{Raising("db_user"): "u"})
    assert base_entries(info.value) == [("tolvenarch.DatabaseConnector.__init__", 17)]


def test_unknown_keyword_after_known_ones_is_named():
    with pytest.raises(TypeError) as info:
        DatabaseConnector(db_user="u", **{fresh("db_nam"): "n"})
    assert str(info.value) == "__init__() got an unexpected keyword argument 'db_nam'"


def test_run_binds_query_by_keyword():
    runner = object.__new__(AgentRunner)
    runner.agent_runner = types.SimpleNamespace(run=lambda q: ("ran", q))
    assert runner.run(query="q") == ("ran", "q")
    assert AgentRunner.run(runner, "p") == ("ran", "p")
    assert MethodType.__call__(AgentRunner.run, runner, query="r") == ("ran", "r")


# ---------------------------------------------------------------------------
# Code objects and defaults

CODES = [
    (
        "DatabaseConnector.__init__",
        "__init__",
        5,
        ("self", "db_user", "db_password", "db_host", "db_name"),
        17,
    ),
    ("DatabaseConnector.connect", "connect", 1, ("self", "e"), 25),
    ("DatabaseConnector.getdbinstance", "getdbinstance", 1, ("self", "e"), 42),
    (
        "AgentRunner.__init__",
        "__init__",
        5,
        ("self", "llm", "toolkit", "verbose", "agent_type", "e"),
        56,
    ),
    ("AgentRunner.run", "run", 2, ("self", "query"), 83),
]


@pytest.mark.parametrize("qualname, name, argcount, varnames, firstlineno", CODES)
def test_code_object(qualname, name, argcount, varnames, firstlineno):
    code = METHODS[qualname].__code__
    assert isinstance(code, types.CodeType)
    assert (code.co_name, code.co_qualname, code.co_filename) == (name, name, ENTRY_FILE)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert (code.co_nlocals, code.co_varnames) == (len(varnames), varnames)
    assert code.co_firstlineno == firstlineno
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((),) * 4
    # The interpreter's own raise-at-once body, as PyCode_NewEmpty makes it,
    # all of it on the first line.
    assert [i.opname for i in dis.get_instructions(code)] == [
        "RESUME",
        "LOAD_ASSERTION_ERROR",
        "RAISE_VARARGS",
    ]
    assert code.co_stacksize == 1
    assert {line for _, _, line in code.co_lines()} == {firstlineno}
    assert METHODS[qualname].func_code is code


def test_functions_made_from_the_code_objects_raise_and_do_not_crash():
    # In a process of its own: a code object whose body ran off its end would
    # crash the interpreter.
    result = run_scenario("""
        import types, tolvenarch
        seen = {}
        for qualname, args in [
            ("DatabaseConnector.connect", (tolvenarch.DatabaseConnector(),)),
            ("DatabaseConnector.__init__", (object(), 1, 2, 3, 4)),
            ("AgentRunner.run", (object(), "q")),
        ]:
            cls, name = qualname.split(".")
            f = getattr(tolvenarch, cls).__dict__[name]
            g = types.FunctionType(f.__code__, f.__globals__, f.__name__, f.__defaults__,
                                   f.__closure__)
            try:
                g(*args)
            except AssertionError as exc:
                seen[qualname] = [type(exc).__name__, exc.__traceback__.tb_next.tb_lineno]
        def h(self, query):
            pass
        h.__code__ = tolvenarch.AgentRunner.run.__code__
        try:
            h(None, "q")
        except AssertionError:
            seen["assigned"] = True
        report(seen=seen)
    """)
    assert result.data["seen"] == {
        "DatabaseConnector.connect": ["AssertionError", 25],
        "DatabaseConnector.__init__": ["AssertionError", 17],
        "AgentRunner.run": ["AssertionError", 83],
        "assigned": True,
    }


def test_connect_and_getdbinstance_take_the_same_local_names():
    # 3.12 rebuilds co_varnames on every read, so only equality is visible.
    assert (
        DatabaseConnector.connect.__code__.co_varnames
        == DatabaseConnector.getdbinstance.__code__.co_varnames
        == ("self", "e")
    )


@pytest.mark.parametrize(
    "qualname, defaults",
    [
        ("DatabaseConnector.__init__", (None, None, None, None)),
        ("DatabaseConnector.connect", None),
        ("DatabaseConnector.getdbinstance", None),
        ("AgentRunner.__init__", (True, ZERO_SHOT)),
        ("AgentRunner.run", None),
    ],
)
def test_defaults(qualname, defaults):
    method = METHODS[qualname]
    assert method.__defaults__ == defaults
    assert method.func_defaults is method.__defaults__
    assert method.__kwdefaults__ is None


def test_agent_type_default_is_the_object_read_at_import(monkeypatch, create_sql_agent, capsys):
    init = AgentRunner.__init__
    first = init.__defaults__
    # Built once and kept.
    assert init.__defaults__ is first
    assert first[0] is True and first[1] is ZERO_SHOT
    monkeypatch.setattr(
        tolvenarch, "AgentType", types.SimpleNamespace(ZERO_SHOT_REACT_DESCRIPTION=1)
    )
    assert init.__defaults__[1] is ZERO_SHOT
    assert AgentRunner("m", "t").agent_type is ZERO_SHOT
    capsys.readouterr()


def test_assigned_defaults_warn_and_do_not_reach_calls(restored, create_sql_agent, capsys):
    init = restored(AgentRunner.__init__)
    with pytest.warns(
        RuntimeWarning,
        match=re.escape(
            "changes to __defaults__ will not currently affect the values used in function calls"
        ),
    ):
        init.__defaults__ = (False, None)
    assert init.__defaults__ == (False, None)
    with pytest.warns(
        RuntimeWarning,
        match=re.escape(
            "changes to __kwdefaults__ will not currently affect the values used in function calls"
        ),
    ):
        init.__kwdefaults__ = {"verbose": False}
    runner = AgentRunner("m", "t")
    capsys.readouterr()
    assert runner.verbose is True and runner.agent_type is ZERO_SHOT
    assert inspect.signature(init).parameters["verbose"].default is False


def test_defaults_reference_the_stored_default():
    init = AgentRunner.__init__
    # The stored default itself is reported to the collector, beside the tuple.
    assert any(r is ZERO_SHOT for r in gc.get_referents(init))
    referents = gc.get_referents(DatabaseConnector.connect)
    for held in (
        vars(tolvenarch),
        DatabaseConnector.connect.__code__,
        "tolvenarch",
        "DatabaseConnector.connect",
    ):
        assert any(r is held or (isinstance(held, str) and r == held) for r in referents)


@pytest.mark.parametrize(
    "callable_, text",
    [
        (AgentRunner.__init__, f"(self, llm, toolkit, verbose=True, agent_type={ZERO_SHOT!r})"),
        (AgentRunner.run, "(self, query)"),
        (
            DatabaseConnector.__init__,
            "(self, db_user=None, db_password=None, db_host=None, db_name=None)",
        ),
        (DatabaseConnector.connect, "(self)"),
        (object.__new__(DatabaseConnector).getdbinstance, "()"),
        (object.__new__(AgentRunner).run, "(query)"),
        (DatabaseConnector, "(db_user=None, db_password=None, db_host=None, db_name=None)"),
    ],
)
def test_signature(callable_, text):
    assert str(inspect.signature(callable_)) == text


def test_signature_default_is_the_stored_object():
    parameter = inspect.signature(AgentRunner.__init__).parameters["agent_type"]
    assert parameter.default is ZERO_SHOT
    assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


# ---------------------------------------------------------------------------
# Attributes


@pytest.mark.parametrize("qualname", list(METHODS))
def test_identity_attributes(qualname):
    method = METHODS[qualname]
    assert method.__qualname__ == qualname
    assert method.__name__ == qualname.split(".")[1]
    assert method.__module__ == "tolvenarch"
    assert method.__globals__ is vars(tolvenarch)
    assert method.__closure__ is None
    assert method.__doc__ is None
    assert method._is_coroutine is False
    assert isinstance(method.__annotations__, dict)
    assert method.__annotations__ is method.__annotations__
    assert isinstance(method.__dict__, dict)
    for alias in ("doc", "name", "dict", "globals", "closure", "code", "defaults"):
        assert getattr(method, "func_" + alias) is getattr(method, f"__{alias}__")


def test_classes():
    for cls, names in (
        (DatabaseConnector, ["__init__", "connect", "getdbinstance"]),
        (AgentRunner, ["__init__", "run"]),
    ):
        assert type(cls) is type and cls.__bases__ == (object,)
        assert cls.__module__ == "tolvenarch" and cls.__qualname__ == cls.__name__
        assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == names
        assert all(type(vars(cls)[n]) is MethodType for n in names)
        assert getattr(tolvenarch, cls.__name__) is cls


DELETE = object()

# (attribute, value or DELETE, exception, text)
REFUSED = [
    ("__name__", 1, TypeError, "__name__ must be set to a string object"),
    ("__name__", DELETE, TypeError, "__name__ must be set to a string object"),
    ("func_name", b"x", TypeError, "__name__ must be set to a string object"),
    ("__qualname__", None, TypeError, "__qualname__ must be set to a string object"),
    ("__qualname__", DELETE, TypeError, "__qualname__ must be set to a string object"),
    ("__dict__", [], TypeError, "setting function's dictionary to a non-dict"),
    ("func_dict", None, TypeError, "setting function's dictionary to a non-dict"),
    ("__dict__", DELETE, TypeError, "function's dictionary may not be deleted"),
    ("func_dict", DELETE, TypeError, "function's dictionary may not be deleted"),
    ("__defaults__", [None], TypeError, "__defaults__ must be set to a tuple object"),
    ("func_defaults", {}, TypeError, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", (), TypeError, "__kwdefaults__ must be set to a dict object"),
    ("__annotations__", [], TypeError, "__annotations__ must be set to a dict object"),
    *[
        (name, value, AttributeError, "readonly attribute")
        for name in (
            "__globals__",
            "func_globals",
            "__closure__",
            "func_closure",
            "__code__",
            "func_code",
            "_is_coroutine",
        )
        for value in (None, DELETE)
    ],
]


@pytest.mark.parametrize("attribute, value, exception, text", REFUSED)
def test_refused_attribute_changes(restored, attribute, value, exception, text):
    method = restored(AgentRunner.__init__)
    before = getattr(method, attribute)
    with warnings.catch_warnings():
        # A refused value is refused before any warning.
        warnings.simplefilter("error")
        with pytest.raises(exception) as info:
            if value is DELETE:
                delattr(method, attribute)
            else:
                setattr(method, attribute, value)
    assert str(info.value) == text
    assert getattr(method, attribute) is before


class Text(str):
    pass


class Mapping(dict):
    pass


class Items(tuple):
    pass


# (attribute, value or DELETE, what reading gives afterwards (the value if omitted))
ACCEPTED = [
    ("__name__", Text("renamed"), None),
    ("func_name", "renamed", None),
    ("__qualname__", Text("Other.renamed"), None),
    ("__doc__", 5, None),
    ("func_doc", "text", None),
    ("__doc__", DELETE, None),
    ("__module__", 7, None),
    ("__module__", DELETE, None),
    ("__dict__", Mapping(extra=1), None),
    ("func_dict", {"extra": 1}, None),
    ("__annotations__", Mapping(a=int), None),
]


@pytest.mark.parametrize("attribute, value, expected", ACCEPTED)
def test_accepted_attribute_changes(restored, attribute, value, expected):
    method = restored(DatabaseConnector.getdbinstance)
    if value is DELETE:
        delattr(method, attribute)
    else:
        setattr(method, attribute, value)
        expected = value
    assert getattr(method, attribute) is expected


AS_MADE = object()  # read the field as the module made it

# (method, attribute, value to assign first or AS_MADE). None, small ints,
# booleans and interned strings are immortal in 3.12: their counts never
# move, so every value here is one whose count does.
GETTERS = [
    ("DatabaseConnector.getdbinstance", "__doc__", Text("doc")),
    ("DatabaseConnector.getdbinstance", "__name__", Text("name")),
    ("DatabaseConnector.getdbinstance", "__qualname__", Text("Q.name")),
    ("DatabaseConnector.getdbinstance", "__module__", Text("module")),
    ("DatabaseConnector.getdbinstance", "__dict__", {"extra": 1}),
    ("DatabaseConnector.getdbinstance", "__dict__", AS_MADE),
    ("DatabaseConnector.getdbinstance", "__annotations__", {"a": Text("int")}),
    ("DatabaseConnector.getdbinstance", "__annotations__", AS_MADE),
    ("DatabaseConnector.getdbinstance", "__globals__", AS_MADE),
    ("DatabaseConnector.getdbinstance", "__code__", AS_MADE),
    ("DatabaseConnector.__init__", "__defaults__", AS_MADE),
    ("DatabaseConnector.__init__", "__defaults__", (Text("d"),)),
    ("DatabaseConnector.__init__", "__kwdefaults__", {"k": Text("v")}),
    ("AgentRunner.__init__", "__defaults__", AS_MADE),
]


@pytest.mark.parametrize("qualname, attribute, value", GETTERS)
def test_getters_give_new_references(restored, qualname, attribute, value):
    method = restored(METHODS[qualname])
    if value is not AS_MADE:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            setattr(method, attribute, value)
    held = getattr(method, attribute)
    before = sys.getrefcount(held)
    assert before < 2**31  # not immortal: the count of an immortal object stays at 2**32 - 1
    getattr(method, attribute)
    assert sys.getrefcount(held) == before
    if attribute == "__qualname__":
        method.__reduce__()
        assert sys.getrefcount(held) == before


def test_dict_holds_other_attributes(restored):
    method = restored(DatabaseConnector.getdbinstance)
    method.custom = 1
    assert method.__dict__ == {"custom": 1} and method.custom == 1
    method.__dict__ = {"replaced": 2}
    assert method.replaced == 2 and not hasattr(method, "custom")
    del method.replaced
    assert method.__dict__ == {}
    with pytest.raises(AttributeError):
        method.missing


@pytest.mark.parametrize("emptied_by", [None, DELETE])
def test_annotations_are_made_again_after_emptying(restored, emptied_by):
    method = restored(DatabaseConnector.getdbinstance)
    first = method.__annotations__
    if emptied_by is DELETE:
        del method.__annotations__
    else:
        method.__annotations__ = None
    assert method.__annotations__ == {} and method.__annotations__ is not first


@pytest.mark.parametrize(
    "attribute, value, reads",
    [
        ("__defaults__", (1,), (1,)),
        ("__defaults__", Items((1,)), Items((1,))),
        ("func_defaults", None, None),
        ("__defaults__", DELETE, None),
        ("__kwdefaults__", {"a": 1}, {"a": 1}),
        ("__kwdefaults__", Mapping(a=1), Mapping(a=1)),
        ("__kwdefaults__", None, None),
        ("__kwdefaults__", DELETE, None),
    ],
)
@pytest.mark.parametrize("qualname", ["DatabaseConnector.__init__", "AgentRunner.__init__"])
def test_defaults_changes_warn(restored, qualname, attribute, value, reads):
    method = restored(METHODS[qualname])
    name = "__kwdefaults__" if "kw" in attribute else "__defaults__"
    with pytest.warns(RuntimeWarning) as record:
        if value is DELETE:
            delattr(method, attribute)
        else:
            setattr(method, attribute, value)
    assert [str(w.message) for w in record] == [
        f"changes to {name} will not currently affect the values used in function calls"
    ]
    assert getattr(method, attribute) == reads
    if value is not DELETE and value is not None:
        assert getattr(method, attribute) is value


def test_defaults_warning_as_error_changes_nothing(restored):
    method = restored(DatabaseConnector.__init__)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning):
            method.__defaults__ = (1,)
        with pytest.raises(RuntimeWarning):
            del method.__kwdefaults__
    assert method.__defaults__ == (None,) * 4 and method.__kwdefaults__ is None


# ---------------------------------------------------------------------------
# The type, binding to instances, pickling, weak references


def test_type():
    assert MethodType.__name__ == "tolvenarch_function"
    assert all(type(m) is MethodType for m in METHODS.values())
    with pytest.raises(TypeError, match="cannot create 'tolvenarch_function' instances"):
        MethodType()
    with pytest.raises(TypeError):
        type("Sub", (MethodType,), {})
    assert re.fullmatch(
        r"<tolvenarch_function DatabaseConnector\.connect at 0x[0-9a-f]+>",
        repr(DatabaseConnector.connect),
    )
    assert hex(id(AgentRunner.run)) in repr(AgentRunner.run)


def test_class_access_and_instance_access():
    method = DatabaseConnector.__dict__["connect"]
    assert DatabaseConnector.connect is method
    assert method.__get__(None, DatabaseConnector) is method
    instance = DatabaseConnector()
    bound = instance.connect
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is method and bound.__self__ is instance
    assert method.__get__(instance, None).__func__ is method
    assert bound() is instance.connection_status
    # No __set__: an instance attribute hides the method.
    instance.connect = "shadow"
    assert instance.connect == "shadow"


def test_class_access_runs_the_body_with_any_self():
    stand_in = types.SimpleNamespace(db_user=None, connection_status={})
    assert DatabaseConnector.connect(stand_in) == {
        "message": "All database credentials must be provided"
    }


@pytest.mark.parametrize("qualname", list(METHODS))
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_by_qualified_name(qualname, protocol):
    method = METHODS[qualname]
    assert method.__reduce__() == qualname
    assert method.__reduce__(1, 2) == qualname
    data = pickle.dumps(method, protocol)
    assert b"tolvenarch" in data and qualname.split(".")[1].encode() in data
    assert pickle.loads(data) is method


@pytest.mark.parametrize("qualname", list(METHODS))
def test_copies_are_the_object_itself(qualname):
    method = METHODS[qualname]
    assert copy.copy(method) is method
    assert copy.deepcopy(method) is method
    assert copy.deepcopy({"m": [method]})["m"][0] is method


def test_weak_references():
    method = DatabaseConnector.connect
    ref = weakref.ref(method)
    assert ref() is method
    cache = weakref.WeakValueDictionary(connect=method)
    assert cache["connect"] is method
    assert weakref.getweakrefcount(method) >= 2


# ---------------------------------------------------------------------------
# Reference counts


def test_calls_keep_reference_counts(create_sql_agent, capsys):
    value, key = object(), "".join(["db_", "user"])
    instance = DatabaseConnector()
    runner = object.__new__(AgentRunner)
    method = DatabaseConnector.connect

    def calls():
        DatabaseConnector.__init__(instance, **{key: value})
        # The stored default, borrowed by both ways of binding.
        AgentRunner.__init__(runner, "m", "t")
        AgentRunner.__init__(runner, llm="m", toolkit="t")
        create_sql_agent.calls.clear()
        MethodType.__call__(DatabaseConnector.__init__, instance, db_host=value)
        with pytest.raises(TypeError):
            method(instance, 1)
        with pytest.raises(TypeError):
            method(instance, x=value)
        with pytest.raises(TypeError):
            MethodType.__call__(method, instance, value, db=value)
        instance.connect()
        AgentRunner.__init__.__defaults__
        method.__reduce__()
        instance.db_user = instance.db_host = None

    calls()  # the lazily made fields are made here, once
    watched = (value, key, instance, method, ZERO_SHOT)
    before = [sys.getrefcount(x) for x in watched]
    for _ in range(200):
        calls()
    assert [sys.getrefcount(x) for x in watched] == before
    capsys.readouterr()


# ---------------------------------------------------------------------------
# Import-time scenarios, with stand-in packages


def test_agent_type_without_zero_shot_fails_the_import_at_line_57(standins):
    standins.define(
        "langchain.agents.agent_types",
        "AgentType",
        """
        class AgentType:
            OPENAI_FUNCTIONS = "openai-functions"
    """,
    )
    result = run_scenario(
        """
        import sys
        try:
            import tolvenarch
        except AttributeError as exc:
            error = failure(exc)
            tb = exc.__traceback__
            while tb.tb_frame.f_code.co_name != INIT_ENTRY_NAME:
                tb = tb.tb_next
            namespace = tb.tb_frame.f_globals
            report(error=error,
                   bound=[n for n in ("AgentType", "DatabaseConnector", "AgentRunner")
                          if n in namespace],
                   connector=repr(namespace["DatabaseConnector"]),
                   in_sys_modules="tolvenarch" in sys.modules)
    """,
        path=[standins.path],
    )
    data = result.data
    assert data["error"]["type"] == "AttributeError"
    assert "ZERO_SHOT_REACT_DESCRIPTION" in data["error"]["message"]
    assert data["error"]["entries"][-1] == [ENTRY_FILE, "init tolvenarch", 57]
    assert data["bound"] == ["AgentType", "DatabaseConnector"]
    assert data["connector"] == "<class 'tolvenarch.DatabaseConnector'>"
    assert data["in_sys_modules"] is False


def test_agent_type_default_is_read_once(standins):
    standins.define(
        "langchain.agents.agent_types",
        "AgentType",
        """
        class _Reads(type):
            reads = []

            @property
            def ZERO_SHOT_REACT_DESCRIPTION(cls):
                value = object()
                cls.reads.append(value)
                return value


        class AgentType(metaclass=_Reads):
            pass
    """,
    )
    result = run_scenario(
        """
        import warnings
        import tolvenarch
        from langchain.agents.agent_types import AgentType
        init = tolvenarch.AgentRunner.__init__
        runners = [tolvenarch.AgentRunner("m", "t") for _ in range(3)]
        tolvenarch.AgentType = type("Other", (), {"ZERO_SHOT_REACT_DESCRIPTION": 1})
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            init.__defaults__ = (False, None)
        runners.append(tolvenarch.AgentRunner(llm="m", toolkit="t"))
        (read,) = AgentType.reads
        report(same=[r.agent_type is read for r in runners],
               verbose=[r.verbose for r in runners],
               reads=len(AgentType.reads))
    """,
        path=[standins.path],
    )
    assert result.data == {"same": [True] * 4, "verbose": [True] * 4, "reads": 1}


# An agent type whose default is an object of its own, never immortal.
MARKER_AGENT_TYPE = """
    class _Marker:
        pass


    class AgentType:
        ZERO_SHOT_REACT_DESCRIPTION = _Marker()
"""


def test_method_objects_in_cycles_are_collected(standins):
    standins.define("langchain.agents.agent_types", "AgentType", MARKER_AGENT_TYPE)
    result = run_scenario(
        """
        import gc
        import weakref
        import tolvenarch
        from langchain.agents.agent_types import AgentType

        connect = tolvenarch.DatabaseConnector.connect
        connect.me = connect  # a cycle through the attribute dictionary
        init = tolvenarch.AgentRunner.__init__
        marker = AgentType.ZERO_SHOT_REACT_DESCRIPTION
        marker.back = init  # a cycle through the stored default only
        refs = {"connect": weakref.ref(connect), "init": weakref.ref(init),
                "marker": weakref.ref(marker)}
        del AgentType.ZERO_SHOT_REACT_DESCRIPTION
        del tolvenarch.DatabaseConnector, tolvenarch.AgentRunner
        del connect, init, marker
        gc.collect()
        report(alive=sorted(name for name, ref in refs.items() if ref() is not None))
    """,
        path=[standins.path],
    )
    assert result.data == {"alive": []}


def test_a_replaced_method_releases_its_stored_default(standins):
    # A reference kept on an object that lives on grows no block count: the
    # leak loops cannot see it, its reference count can.
    standins.define("langchain.agents.agent_types", "AgentType", MARKER_AGENT_TYPE)
    result = run_scenario(
        """
        import gc
        import sys
        import tolvenarch
        from langchain.agents.agent_types import AgentType

        marker = AgentType.ZERO_SHOT_REACT_DESCRIPTION
        made = tolvenarch.AgentRunner.__init__.__defaults__[1] is marker
        gc.collect()
        before = sys.getrefcount(marker)
        tolvenarch.AgentRunner.__init__ = lambda self, llm, toolkit: None
        gc.collect()
        report(made=made, released=before - sys.getrefcount(marker))
    """,
        path=[standins.path],
    )
    # The stored default and the __defaults__ tuple.
    assert result.data == {"made": True, "released": 2}


# Each line makes a cycle from `method` back to itself through one field only.
CYCLES = {
    "__annotations__": "method.__annotations__ = {'back': method}",
    "__doc__": "method.__doc__ = [method]",
    "__module__": "method.__module__ = [method]",
    "__dict__": "method.__dict__ = {'back': method}",
    "__name__": "method.__name__ = Back('connect'); method.__name__.back = method",
    "__qualname__": "method.__qualname__ = Back('C.connect'); method.__qualname__.back = method",
    "__defaults__": "method.__defaults__ = ([method],)",
    "__kwdefaults__": "method.__kwdefaults__ = {'k': [method]}",
}


@pytest.mark.parametrize("field", list(CYCLES))
def test_cycle_through_one_field_is_collected(standins, field):
    result = run_scenario(
        f"""
        import gc
        import warnings
        import weakref
        import tolvenarch


        class Back(str):
            pass


        method = tolvenarch.DatabaseConnector.connect
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            {CYCLES[field]}
        ref = weakref.ref(method)
        # The class is the only other holder.
        del tolvenarch.DatabaseConnector, method
        gc.collect()
        report(alive=ref() is not None)
    """,
        path=[standins.path],
    )
    assert result.data == {"alive": False}


def test_entries_on_one_line_keep_their_own_names(standins):
    # AgentRunner.__init__'s binding and the builder of its __defaults__
    # both leave entries on line 56. The builder fails only when memory
    # does, so one allocation is made to fail; 2-tuples are taken from the
    # free list first, so that making the defaults needs a new one.
    result = run_scenario(
        """
        import _testcapi
        import tolvenarch

        def entry(exc):
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            code = tb.tb_frame.f_code
            return [code.co_name, tb.tb_lineno], code

        def binding_entry():
            try:
                tolvenarch.AgentRunner()
            except TypeError as exc:
                return entry(exc)

        first, first_code = binding_entry()
        defaults = defaults_code = None
        for k in range(100):
            held = [tuple([i, i]) for i in range(3000)]
            _testcapi.set_nomemory(k, k + 1)
            try:
                tolvenarch.AgentRunner.__init__.__defaults__
            except MemoryError as exc:
                _testcapi.remove_mem_hooks()
                found, defaults_code = entry(exc)
                if found[0] == "tolvenarch.__defaults__":
                    defaults = found
                    break
            else:
                _testcapi.remove_mem_hooks()
        again, again_code = binding_entry()
        report(entries=[first, defaults, again],
               distinct=defaults_code is not first_code and again_code is first_code)
    """,
        path=[standins.path],
    )
    assert result.data == {
        "entries": [
            ["tolvenarch.AgentRunner.__init__", 56],
            ["tolvenarch.__defaults__", 56],
            ["tolvenarch.AgentRunner.__init__", 56],
        ],
        "distinct": True,
    }

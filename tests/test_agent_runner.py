"""AgentRunner: building the agent through create_sql_agent, the console
lines, the handler of the constructor, run, and the masking of secrets in
the printed agent. A recording stand-in replaces create_sql_agent where a
case needs to see or shape the call; the secrets are checked against the
real LangChain classes as well."""

import builtins
import gc
import io
import sys
import types

import pydantic
import pydantic.v1
import pytest
from sqlalchemy.engine import make_url

import tolvenarch
from support.entries import base_entries
from support.masking import nested
from tolvenarch import AgentRunner, AgentType

INIT = "tolvenarch.AgentRunner.__init__"
RUN = "tolvenarch.AgentRunner.run"
ZERO_SHOT = AgentType.ZERO_SHOT_REACT_DESCRIPTION
KEYWORDS = ["llm", "toolkit", "verbose", "agent_type"]
MASK = "**********"

INSTANCE = "Agent runner instance:"
INIT_ERROR = "Error occurred during initialization.\n"
NOT_INITIALIZED = "Agent runner is not initialized.\n"


# ---------------------------------------------------------------------------
# Helpers and fixtures


class Agent:
    """An agent with a fixed string form; `run` records its queries."""

    def __init__(self, text="AGENT", answer="answer"):
        self.text = text
        self.answer = answer
        self.queries = []

    def __str__(self):
        return self.text

    def run(self, *args, **kwargs):
        self.queries.append((args, kwargs))
        return self.answer


class Recorder:
    """Stands in for create_sql_agent: keeps the positional arguments and
    the keyword items of each call, then returns `result` or raises
    `error`."""

    def __init__(self):
        self.calls = []
        self.result = Agent()
        self.error = None

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture
def create(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(tolvenarch, "create_sql_agent", recorder)
    return recorder


def raising(exc):
    def fail(*args, **kwargs):
        raise exc

    return fail


# ---------------------------------------------------------------------------
# Construction: the agent, the call of create_sql_agent, the printed lines


def test_built_agent_is_stored_and_reported(create, capsys):
    runner = AgentRunner("model", "toolkit")
    assert capsys.readouterr().out == "Agent runner instance: AGENT\n"
    assert runner.agent_runner is create.result
    assert runner.error is None
    assert AgentRunner.__init__(runner, "m", "t") is None
    assert vars(runner) == {
        "llm": "m",
        "toolkit": "t",
        "verbose": True,
        "agent_type": ZERO_SHOT,
        "agent_runner": create.result,
        "error": None,
    }


# Each way of passing the four arguments: what the instance holds, and what
# create_sql_agent receives, as keywords in their order.
@pytest.mark.parametrize(
    "args, kwargs, bound",
    [
        (("m", "t"), {}, ["m", "t", True, ZERO_SHOT]),
        (("m",), {"toolkit": "t"}, ["m", "t", True, ZERO_SHOT]),
        (("m", "t"), {"agent_type": "other"}, ["m", "t", True, "other"]),
        (("m", "t", False, "other"), {}, ["m", "t", False, "other"]),
        (("m", "t"), {"agent_type": "other", "verbose": False}, ["m", "t", False, "other"]),
        ((), {"agent_type": "a", "toolkit": "t", "verbose": 0, "llm": "m"}, ["m", "t", 0, "a"]),
        (("m",), {"agent_type": None, "toolkit": "t"}, ["m", "t", True, None]),
    ],
)
def test_arguments_bind_and_reach_create_sql_agent_in_order(create, capsys, args, kwargs, bound):
    runner = AgentRunner(*args, **kwargs)
    capsys.readouterr()
    held = [runner.llm, runner.toolkit, runner.verbose, runner.agent_type]
    assert held == bound
    assert runner.agent_type is bound[3]
    ((positional, items),) = create.calls
    assert positional == ()
    assert [key for key, _ in items] == KEYWORDS
    for (_, value), expected in zip(items, bound):
        assert value is expected


def test_create_sql_agent_is_looked_up_at_every_construction(create, monkeypatch, capsys):
    AgentRunner("m", "t")
    second = Recorder()
    monkeypatch.setattr(tolvenarch, "create_sql_agent", second)
    AgentRunner("m", "t")
    capsys.readouterr()
    assert len(create.calls) == len(second.calls) == 1


def test_create_sql_agent_from_the_builtins(create, monkeypatch, capsys):
    monkeypatch.delattr(tolvenarch, "create_sql_agent")
    builtin = Recorder()
    monkeypatch.setattr(builtins, "create_sql_agent", builtin, raising=False)
    runner = AgentRunner("m", "t")
    assert capsys.readouterr().out == "Agent runner instance: AGENT\n"
    assert runner.agent_runner is builtin.result


class Recording(AgentRunner):
    """Records every attribute assignment; changes what is stored for llm
    and what is read back for verbose."""

    def __setattr__(self, name, value):
        self.__dict__.setdefault("assigned", []).append((name, value))
        if name == "llm":
            value = ("changed", value)
        super().__setattr__(name, value)

    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        return ("read", value) if name == "verbose" else value


def test_assignments_in_order_and_keywords_read_back_from_the_instance(create, capsys):
    runner = Recording("m", "t", False, "kind")
    capsys.readouterr()
    assert runner.assigned == [
        ("llm", "m"),
        ("toolkit", "t"),
        ("verbose", False),
        ("agent_type", "kind"),
        ("agent_runner", None),
        ("error", None),
        ("agent_runner", create.result),
    ]
    ((_, items),) = create.calls
    assert items == [
        ("llm", ("changed", "m")),
        ("toolkit", "t"),
        ("verbose", ("read", False)),
        ("agent_type", "kind"),
    ]


@pytest.mark.parametrize(
    "name, line",
    [
        ("llm", 58),
        ("toolkit", 59),
        ("verbose", 60),
        ("agent_type", 61),
        ("agent_runner", 62),
        ("error", 63),
    ],
)
def test_failed_assignment_propagates_unhandled(create, capsys, name, line):
    class Refusing(AgentRunner):
        def __setattr__(self, attr, value):
            if attr == name:
                raise ValueError(attr)
            super().__setattr__(attr, value)

    with pytest.raises(ValueError, match=name) as info:
        Refusing("m", "t")
    assert base_entries(info.value) == [(INIT, line)]
    assert create.calls == []
    assert capsys.readouterr() == ("", "")


def test_create_sql_agent_returning_none(create, capsys):
    create.result = None
    runner = AgentRunner("m", "t")
    assert capsys.readouterr().out == INIT_ERROR
    assert (runner.agent_runner, runner.error) == (None, None)
    assert runner.run("question") is None
    assert capsys.readouterr().out == NOT_INITIALIZED


def test_false_agent_is_reported_and_never_run(create, capsys):
    class FalseAgent(Agent):
        def __bool__(self):
            return False

    create.result = FalseAgent("FALSE AGENT")
    runner = AgentRunner("m", "t")
    assert capsys.readouterr().out == "Agent runner instance: FALSE AGENT\n"
    assert runner.run("question") is None
    assert capsys.readouterr().out == NOT_INITIALIZED
    assert create.result.queries == []


# ---------------------------------------------------------------------------
# The handler


def test_value_error_is_caught_printed_and_kept(create, capsys):
    create.error = ValueError("bad")
    runner = AgentRunner("m", "t")
    assert capsys.readouterr().out == "Error occurred: bad\n"
    assert runner.agent_runner is None
    assert runner.error is create.error
    assert base_entries(runner.error)[-1] == (INIT, 67)
    assert runner.run("anything") is None
    assert capsys.readouterr().out == NOT_INITIALIZED


def test_missing_create_sql_agent_is_a_handled_name_error(create, monkeypatch, capsys):
    monkeypatch.delattr(tolvenarch, "create_sql_agent")
    assert not hasattr(builtins, "create_sql_agent")
    runner = AgentRunner("m", "t")
    assert capsys.readouterr().out == "Error occurred: name 'create_sql_agent' is not defined\n"
    assert type(runner.error) is NameError
    assert base_entries(runner.error) == [(INIT, 67)]
    assert runner.agent_runner is None


class Unreadable(AgentRunner):
    """Fails reading back the attribute named in `broken`: once the
    `skip`-th read of it has passed (reads counted from 1)."""

    broken = None
    skip = 0

    def __getattribute__(self, name):
        if name == type(self).broken:
            count = self.__dict__.get("reads", 0) + 1
            self.__dict__["reads"] = count
            if count > type(self).skip:
                raise LookupError(f"cannot read {name}")
        return super().__getattribute__(name)


@pytest.mark.parametrize(
    "broken, skip, line, stored",
    [
        ("llm", 0, 68, False),
        ("toolkit", 0, 69, False),
        ("verbose", 0, 70, False),
        ("agent_type", 0, 71, False),
        ("agent_runner", 0, 75, True),
        ("agent_runner", 1, 76, True),
    ],
)
def test_failed_read_back_is_handled_at_its_line(create, capsys, broken, skip, line, stored):
    cls = type("Broken", (Unreadable,), {"broken": broken, "skip": skip})
    runner = cls("m", "t")
    assert capsys.readouterr().out == f"Error occurred: cannot read {broken}\n"
    error = object.__getattribute__(runner, "__dict__")["error"]
    assert isinstance(error, LookupError)
    assert base_entries(error) == [(INIT, line)]
    agent = object.__getattribute__(runner, "__dict__")["agent_runner"]
    assert agent is (create.result if stored else None)
    assert len(create.calls) == (1 if stored else 0)


def test_failed_store_of_the_agent_is_handled_at_line_67(create, capsys):
    class NoAgent(AgentRunner):
        def __setattr__(self, name, value):
            if name == "agent_runner" and value is not None:
                raise TypeError("not storable")
            super().__setattr__(name, value)

    runner = NoAgent("m", "t")
    assert capsys.readouterr().out == "Error occurred: not storable\n"
    assert base_entries(runner.error) == [(INIT, 67)]
    assert runner.agent_runner is None


def test_failing_string_form_of_the_agent_is_handled_at_line_76(create, capsys):
    class Unprintable(Agent):
        def __str__(self):
            raise RuntimeError("no text")

    create.result = Unprintable()
    runner = AgentRunner("m", "t")
    # print has written its first argument and the blank before it fails.
    assert capsys.readouterr().out == f"{INSTANCE} Error occurred: no text\n"
    assert runner.agent_runner is create.result
    assert base_entries(runner.error) == [(INIT, 76)]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_exceptions_outside_exception_propagate(create, capsys, exc_type):
    create.error = exc_type("stop")
    runner = object.__new__(AgentRunner)
    with pytest.raises(exc_type) as info:
        runner.__init__("m", "t")
    assert info.value is create.error
    assert base_entries(info.value) == [(INIT, 67)]
    assert capsys.readouterr() == ("", "")
    assert (runner.agent_runner, runner.error) == (None, None)
    assert sys.exception() is None


def test_handled_exception_is_the_caught_one_while_printing(create, capsys):
    seen = []

    class Telling(Exception):
        def __str__(self):
            seen.append(sys.exception())
            return "telling"

    create.error = Telling()
    AgentRunner("m", "t")
    assert capsys.readouterr().out == "Error occurred: telling\n"
    assert seen == [create.error]
    assert sys.exception() is None


@pytest.mark.parametrize(
    "result, error, propagates",
    [
        (Agent(), None, None),
        (None, None, None),
        (None, ValueError("bad"), None),
        (None, KeyboardInterrupt(), KeyboardInterrupt),
    ],
    ids=["built", "none", "handled", "propagated"],
)
def test_callers_handled_exception_is_unchanged(create, capsys, result, error, propagates):
    create.result, create.error = result, error
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        if propagates is None:
            AgentRunner("m", "t")
        else:
            with pytest.raises(propagates):
                AgentRunner("m", "t")
        assert sys.exception() is outer
    assert sys.exception() is None
    capsys.readouterr()


class ErrorRefused(AgentRunner):
    def __setattr__(self, name, value):
        if name == "error" and value is not None:
            raise AttributeError("error is read-only here")
        super().__setattr__(name, value)


class Unshowable(ValueError):
    def __str__(self):
        raise RuntimeError("cannot show the error")


@pytest.mark.parametrize(
    "cls, caught, message, line, printed",
    [
        (ErrorRefused, ValueError("bad"), "error is read-only here", 80, ""),
        (AgentRunner, Unshowable(), "cannot show the error", 81, "Error occurred: "),
    ],
    ids=["setting error", "printing"],
)
def test_failing_handler_propagates_with_the_caught_exception_as_context(
    create, capsys, cls, caught, message, line, printed
):
    create.error = caught
    with pytest.raises(Exception, match=message) as info:
        cls("m", "t")
    assert info.value.__context__ is caught
    assert base_entries(info.value) == [(INIT, line)]
    assert capsys.readouterr().out == printed
    assert sys.exception() is None


# ---------------------------------------------------------------------------
# run


def runner_with(agent):
    runner = object.__new__(AgentRunner)
    runner.agent_runner = agent
    return runner


class CallableAgent:
    def __init__(self):
        self.run = self

    def __call__(self, query):
        return ("called", query)


@pytest.mark.parametrize(
    "agent, query, answer",
    [
        (Agent(answer=None), "q", None),
        (Agent(answer=0), "q", 0),
        (Agent(answer=[1, 2]), "q", [1, 2]),
        (types.SimpleNamespace(run=len), "four", 4),
        (types.SimpleNamespace(run=lambda q: {"q": q}), "q", {"q": "q"}),
        (CallableAgent(), "q", ("called", "q")),
    ],
    ids=["none", "zero", "list", "builtin", "function", "callable"],
)
def test_run_returns_the_agents_answer_unchanged(capsys, agent, query, answer):
    assert runner_with(agent).run(query) == answer
    assert capsys.readouterr() == ("", "")


def test_run_passes_the_query_alone_and_returns_the_very_object(capsys):
    answer = object()
    query = object()
    agent = Agent(answer=answer)
    assert runner_with(agent).run(query) is answer
    assert agent.queries == [((query,), {})]


@pytest.mark.parametrize("error", [ValueError("agent failed"), KeyboardInterrupt()])
def test_run_propagates_the_agents_exception(capsys, error):
    runner = runner_with(types.SimpleNamespace(run=raising(error)))
    with pytest.raises(type(error)) as info:
        runner.run("q")
    assert info.value is error
    assert base_entries(info.value) == [(RUN, 85)]
    assert capsys.readouterr() == ("", "")


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "runner, exc_type, line",
    [
        (object.__new__(AgentRunner), AttributeError, 84),
        (runner_with(BadTruth()), ZeroDivisionError, 84),
        (runner_with(object()), AttributeError, 85),
    ],
    ids=["no agent_runner", "truth test", "no run"],
)
def test_run_failures_propagate_with_their_line(capsys, runner, exc_type, line):
    with pytest.raises(exc_type) as info:
        runner.run("q")
    assert base_entries(info.value) == [(RUN, line)]
    assert capsys.readouterr() == ("", "")


# ---------------------------------------------------------------------------
# The print fetched at import


@pytest.mark.parametrize(
    "result, error, expected",
    [
        (Agent("A"), None, "Agent runner instance: A\n"),
        (None, None, INIT_ERROR + NOT_INITIALIZED),
        (None, ValueError("bad"), "Error occurred: bad\n" + NOT_INITIALIZED),
    ],
)
def test_replaced_print_does_not_reach_the_messages(
    create, monkeypatch, capsys, result, error, expected
):
    create.result, create.error = result, error
    replaced = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: replaced.append(a))
    runner = AgentRunner("m", "t")
    if result is None:
        runner.run("q")
    assert capsys.readouterr().out == expected
    assert replaced == []


class FailingOut:
    """A standard output whose first `fails` writes raise."""

    def __init__(self, fails):
        self.fails = fails
        self.written = []

    def write(self, text):
        if self.fails > 0:
            self.fails -= 1
            raise OSError("stdout is gone")
        self.written.append(text)
        return len(text)

    def flush(self):
        pass


# (what create_sql_agent gives, failing writes, entries of the kept error,
#  entries of the propagated one (None: nothing propagates), what is written)
FAILING_PRINTS = [
    (Agent("A"), 1, [(INIT, 76)], None, "Error occurred: stdout is gone\n"),
    (None, 1, [(INIT, 78)], None, "Error occurred: stdout is gone\n"),
    (None, 2, [(INIT, 78)], [(INIT, 81)], ""),
]


@pytest.mark.parametrize(
    "result, fails, kept, propagated, written",
    FAILING_PRINTS,
    ids=["agent", "not built", "not built, handler too"],
)
def test_failing_print_in_the_constructor_leaves_its_line(
    create, monkeypatch, result, fails, kept, propagated, written
):
    create.result = result
    out = FailingOut(fails)
    monkeypatch.setattr(sys, "stdout", out)
    runner = object.__new__(AgentRunner)
    if propagated is None:
        runner.__init__("m", "t")
    else:
        with pytest.raises(OSError) as info:
            runner.__init__("m", "t")
        assert base_entries(info.value) == propagated
        assert info.value.__context__ is runner.error
    assert type(runner.error) is OSError
    assert base_entries(runner.error) == kept
    assert "".join(out.written) == written


def test_failing_print_in_run_leaves_line_87(monkeypatch):
    monkeypatch.setattr(sys, "stdout", FailingOut(1))
    with pytest.raises(OSError, match="stdout is gone") as info:
        runner_with(None).run("q")
    assert base_entries(info.value) == [(RUN, 87)]


def test_the_agent_itself_goes_to_print_when_nothing_is_secret(create, monkeypatch):
    """print writes its first argument before it asks the agent for its
    string form; a masked form would be made before anything is written."""
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    written_before = []

    class Watching(Agent):
        def __str__(self):
            written_before.append(out.getvalue())
            return "WATCHED"

    create.result = Watching()
    AgentRunner("m", "t")
    assert written_before == [INSTANCE + " "]
    assert out.getvalue() == f"{INSTANCE} WATCHED\n"


# ---------------------------------------------------------------------------
# References


def refcounts(*objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.parametrize("outcome", ["built", "none", "handled", "propagated"])
def test_construction_keeps_no_extra_references(create, capsys, outcome):
    llm, toolkit, kind, agent = object(), object(), object(), Agent()
    create.result = None if outcome == "none" else agent
    create.error = {"handled": ValueError("bad"), "propagated": KeyboardInterrupt()}.get(outcome)
    objects = (llm, toolkit, kind, agent, create.error)

    def construct():
        try:
            AgentRunner(llm, toolkit, False, kind)
        except KeyboardInterrupt:
            pass

    construct()
    if create.error is not None:
        create.error.__traceback__ = None
    create.calls.clear()
    before = refcounts(*objects)
    for _ in range(50):
        construct()
        if create.error is not None:
            create.error.__traceback__ = None
    create.calls.clear()
    after = refcounts(*objects)
    assert after == before
    capsys.readouterr()


def test_run_keeps_no_extra_references(capsys):
    query, answer, agent = object(), object(), Agent()
    agent.answer = answer
    runner = runner_with(agent)
    not_initialized = runner_with(None)

    def run_both():
        runner.run(query)
        not_initialized.run(query)
        agent.queries.clear()

    run_both()
    before = refcounts(query, answer, agent)
    for _ in range(50):
        run_both()
    after = refcounts(query, answer, agent)
    assert after == before
    capsys.readouterr()


# ---------------------------------------------------------------------------
# Secrets on the console

KEY = "sk-test-6f1c2d9e8b7a4c3d2e1f0a9b"


def printed_agent(capsys):
    out = capsys.readouterr().out
    assert out.startswith(INSTANCE + " ") and out.endswith("\n")
    return out[len(INSTANCE) + 1 : -1]


@pytest.fixture
def sqlite_database():
    return tolvenarch.SQLDatabase.from_uri("sqlite://")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize(
    "make_llm",
    [lambda: tolvenarch.ChatOpenAI(api_key=KEY), lambda: tolvenarch.OpenAI(openai_api_key=KEY)],
    ids=["ChatOpenAI", "OpenAI"],
)
def test_real_agent_is_printed_with_its_api_key_masked(capsys, sqlite_database, make_llm):
    llm = make_llm()
    toolkit = tolvenarch.SQLDatabaseToolkit(db=sqlite_database, llm=llm)
    runner = AgentRunner(llm, toolkit)
    shown = printed_agent(capsys)
    plain = str(runner.agent_runner)
    assert runner.error is None
    # The model's field repeats in the agent and in the query-checker tool.
    assert plain.count(KEY) >= 2
    assert KEY not in shown
    assert shown == plain.replace(KEY, MASK)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_real_database_password_is_masked(capsys, monkeypatch, mysql_database):
    password = "Pw-7c41e9aa53"
    user = mysql_database.create_user(password=password)
    db = tolvenarch.SQLDatabase.from_uri(mysql_database.uri(user, password))
    llm = tolvenarch.ChatOpenAI(api_key=KEY)
    toolkit = tolvenarch.SQLDatabaseToolkit(db=db, llm=llm)
    url = db._engine.url.render_as_string(hide_password=False)
    assert password in url

    class ShowsItsDatabase(Agent):
        def __str__(self):
            return f"agent over {url} with {llm!r}"

    monkeypatch.setattr(tolvenarch, "create_sql_agent", lambda **kwargs: ShowsItsDatabase())
    AgentRunner(llm, toolkit)
    shown = printed_agent(capsys)
    assert password not in shown and KEY not in shown
    assert f"{user}:{MASK}@{mysql_database.params.host_port}" in shown


class Model(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="allow", arbitrary_types_allowed=True)


class OldModel(pydantic.v1.BaseModel):
    class Config:
        extra = "allow"


class Slotted:
    __slots__ = ("api_key", "name")

    def __init__(self, api_key, name):
        self.api_key = api_key
        self.name = name


class Held:
    __slots__ = ("value", "note")

    def __init__(self, value, note):
        self.value = value
        self.note = note


# How many levels below each root the walk goes.
DEEPEST = 12


class Hostile:
    """Its attribute hooks must not run while secrets are looked for."""

    def __init__(self, **fields):
        vars(self).update(fields)

    def __getattribute__(self, name):
        if name == "__dict__":
            return object.__getattribute__(self, name)
        raise AssertionError(f"read {name}")

    @property
    def secret_token(self):
        raise AssertionError("property read")


LONG = "Zq8-secret-value-91"


@pytest.mark.parametrize(
    "holder, text, shown",
    [
        (
            types.SimpleNamespace(openai_api_key=LONG),
            f"key={LONG} again {LONG}",
            f"key={MASK} again {MASK}",
        ),
        (types.SimpleNamespace(model_kwargs={"api_key": LONG}), f"[{LONG}]", f"[{MASK}]"),
        (
            types.SimpleNamespace(headers={"Authorization": f"Bearer {LONG}"}),
            f"Authorization: Bearer {LONG}",
            f"Authorization: {MASK}",
        ),
        (types.SimpleNamespace(apiKey=LONG), LONG, MASK),
        (
            types.SimpleNamespace(api_keys=[LONG, "other-key-4455"]),
            f"{LONG} other-key-4455",
            f"{MASK} {MASK}",
        ),
        (
            types.SimpleNamespace(api_key=b"Bytes-secret-1234"),
            "k=b'Bytes-secret-1234'",
            f"k=b'{MASK}'",
        ),
        (
            types.SimpleNamespace(passwords=[b"pw-bytes-5678", LONG]),
            f"[b'pw-bytes-5678', '{LONG}']",
            f"[b'{MASK}', '{MASK}']",
        ),
        (
            types.SimpleNamespace(tokens=(LONG, "second-token-77")),
            f"{LONG} second-token-77",
            f"{MASK} {MASK}",
        ),
        (
            types.SimpleNamespace(secrets={LONG, "second-token-77"}),
            f"{LONG} second-token-77",
            f"{MASK} {MASK}",
        ),
        (Model(token=pydantic.SecretStr(LONG)), f"t={LONG}", f"t={MASK}"),
        (Model(blob=pydantic.SecretBytes(LONG.encode())), f"b'{LONG}'", f"b'{MASK}'"),
        (OldModel(anything=pydantic.v1.SecretStr(LONG)), LONG, MASK),
        (Model(password=LONG), LONG, MASK),
        (Slotted(LONG, "plain"), f"{LONG} plain", f"{MASK} plain"),
        (
            types.SimpleNamespace(auth=Held(LONG, "plain-note-123")),
            f"{LONG} plain-note-123",
            f"{MASK} {MASK}",
        ),
        (
            types.SimpleNamespace(options=nested(DEEPEST, {"password": LONG})),
            f"[{LONG}]",
            f"[{MASK}]",
        ),
        (Hostile(db_password=LONG), LONG, MASK),
        (
            types.SimpleNamespace(password="pw"),
            "password='pw' pwned \"pw\" u:pw@h",
            f"password='{MASK}' pwned \"{MASK}\" u:{MASK}@h",
        ),
        (
            types.SimpleNamespace(uri="mysql+pymysql://u:hunter2@db/x"),
            "at mysql+pymysql://u:hunter2@db/x and hunter2s",
            f"at mysql+pymysql://u:{MASK}@db/x and hunter2s",
        ),
        (
            types.SimpleNamespace(url=make_url("mysql+pymysql://u:Long-pass-1234@h/x")),
            "p=Long-pass-1234",
            f"p={MASK}",
        ),
        (
            types.SimpleNamespace(api_key=LONG, text="http://a:b@c"),
            f"{LONG} http://a:b@c",
            f"{MASK} http://a:{MASK}@c",
        ),
        (
            types.SimpleNamespace(uri="mysql+pymysql://u:pa:ss-1234@db/x"),
            "at mysql+pymysql://u:pa:ss-1234@db/x",
            f"at mysql+pymysql://u:{MASK}@db/x",
        ),
        (
            types.SimpleNamespace(api_key=LONG, page="https://example.org/wiki/User:Ann@Talk"),
            f"{LONG} https://example.org/wiki/User:Ann@Talk",
            f"{MASK} https://example.org/wiki/User:Ann@Talk",
        ),
        (
            types.SimpleNamespace(openai_api_key=LONG + "\n"),
            f"openai_api_key={LONG + chr(10)!r}",
            f"openai_api_key='{MASK}'",
        ),
        (
            types.SimpleNamespace(openai_api_key="sk-it's\\q\t1234567"),
            f"openai_api_key={'sk-it' + chr(39) + 's' + chr(92) + 'q' + chr(9) + '1234567'!r}",
            f'openai_api_key="{MASK}"',
        ),
        (
            types.SimpleNamespace(password="database"),
            "interact with a SQL database. password='database'",
            f"interact with a SQL database. password='{MASK}'",
        ),
    ],
    ids=[
        "plain field",
        "nested dict",
        "header",
        "camel case",
        "list",
        "bytes",
        "list of bytes and str",
        "tuple",
        "set",
        "SecretStr",
        "SecretBytes",
        "v1 SecretStr",
        "pydantic field",
        "slots",
        "slots under a secret name",
        "at the deepest level",
        "no hooks run",
        "short password",
        "URL in a field",
        "SQLAlchemy URL",
        "URL in the text",
        "colon in a URL password",
        "colon and @ in a URL path",
        "escaped in the repr",
        "quotes and backslash",
        "password that is a word",
    ],
)
def test_secrets_are_masked(create, capsys, holder, text, shown):
    create.result = Agent(text)
    runner = AgentRunner(holder, "toolkit")
    assert printed_agent(capsys) == shown
    assert runner.error is None


NOT_SECRET = types.SimpleNamespace(
    input_key="chat_history",
    output_key="output_text",
    key="description",
    max_tokens=256,
    tiktoken_model_name="gpt-3.5-turbo",
    name="tokenizer",
    verbose=True,
    tags=["production"],
)


def test_fields_that_are_not_secret_are_kept(create, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    text = "chat_history output_text description 256 gpt-3.5-turbo tokenizer production"
    create.result = Agent(text)
    AgentRunner(NOT_SECRET, {"sort_key": "name_of_column"})
    assert out.getvalue() == f"{INSTANCE} {text}\n"


def test_secrets_held_by_the_toolkit_and_the_agent_are_masked(create, capsys):
    agent = Agent(f"agent {LONG} toolkit tk-secret-00042")
    agent.access_token = LONG
    create.result = agent
    AgentRunner("model", types.SimpleNamespace(db_password="tk-secret-00042"))
    assert printed_agent(capsys) == f"agent {MASK} toolkit {MASK}"


def test_cycles_end_the_walk(create, capsys):
    holder = types.SimpleNamespace(api_key=LONG)
    holder.me = holder
    loop = {"inner": [holder]}
    loop["loop"] = loop
    holder.loop = loop
    create.result = Agent(LONG)
    AgentRunner(holder, loop)
    assert printed_agent(capsys) == MASK


class FailingSecret(pydantic.SecretStr):
    error = None

    def get_secret_value(self):
        raise type(self).error


@pytest.mark.parametrize("error", [ValueError("no value"), KeyboardInterrupt()])
def test_failing_secret_lookup_counts_as_failing_report(create, capsys, error):
    FailingSecret.error = error
    create.result = Agent(LONG)
    holder = Model(key=FailingSecret(LONG))
    if isinstance(error, Exception):
        runner = AgentRunner(holder, "t")
        assert capsys.readouterr().out == "Error occurred: no value\n"
        assert runner.error is error
        assert runner.agent_runner is create.result
        assert base_entries(error) == [(INIT, 76)]
    else:
        with pytest.raises(KeyboardInterrupt) as info:
            AgentRunner(holder, "t")
        assert info.value is error
        assert base_entries(error) == [(INIT, 76)]
        assert capsys.readouterr() == ("", "")


WITHHELD = "(its full report is withheld: it is too large to check for secrets)"


@pytest.mark.parametrize("plain, named", [(19_000, True), (21_000, True), (21_000, False)])
def test_report_is_withheld_when_the_walk_cannot_finish(create, capsys, plain, named):
    # Breadth first, the holder of the secret comes after every plain object.
    items = [types.SimpleNamespace() for _ in range(plain)]
    items.append(types.SimpleNamespace(password=LONG))
    agent = Agent(f"agent with {LONG}")
    if named:
        agent.name = "SQL Agent Executor"
    create.result = agent
    runner = AgentRunner(types.SimpleNamespace(items=items), "toolkit")
    shown = printed_agent(capsys)
    assert runner.error is None and runner.agent_runner is agent
    if plain < 20_000:
        assert shown == f"agent with {MASK}"
    elif named:
        assert shown == f"Agent(name='SQL Agent Executor')\n{WITHHELD}"
    else:
        assert shown == f"Agent\n{WITHHELD}"
    assert LONG not in shown


def test_withheld_report_masks_what_the_walk_found(create, capsys):
    items = [types.SimpleNamespace() for _ in range(21_000)]
    agent = Agent("unchecked")
    agent.name = f"agent of {LONG}"
    create.result = agent
    AgentRunner(types.SimpleNamespace(api_key=LONG, items=items), "toolkit")
    assert printed_agent(capsys) == f"Agent(name='agent of {MASK}')\n{WITHHELD}"

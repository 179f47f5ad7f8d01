"""DatabaseConnector: credentials, the connection URI, the status record and
the database handle, against a real MariaDB/MySQL server with real LangChain,
SQLAlchemy and PyMySQL. A stand-in for SQLDatabase appears only where a real
server cannot show the case (the exact URI received, a KeyboardInterrupt)."""

import builtins
import random
import socket
import sys
import traceback
import uuid

import pytest
from sqlalchemy.engine import make_url

import tolvenarch
from support.entries import ENTRY_FILE, base_entries
from tolvenarch import DatabaseConnector

MISSING = "All database credentials must be provided"
SUCCESS = "Connection successful"
CONNECT = "tolvenarch.DatabaseConnector.connect"
GETDBINSTANCE = "tolvenarch.DatabaseConnector.getdbinstance"
INIT = "tolvenarch.DatabaseConnector.__init__"
CREDENTIALS = ("db_user", "db_password", "db_host", "db_name")


# ---------------------------------------------------------------------------
# Helpers and fixtures


@pytest.fixture(autouse=True)
def nothing_printed(capsys):
    yield
    out, err = capsys.readouterr()
    assert (out, err) == ("", "")


class Recorder:
    """Stands in for SQLDatabase: records each URI, returns a fresh handle or
    raises what `error` gives."""

    uris = []
    error = None

    @classmethod
    def from_uri(cls, uri):
        cls.uris.append(uri)
        if cls.error is not None:
            raise cls.error()
        return object()


@pytest.fixture
def recorder(monkeypatch):
    rec = type("RecordingSQLDatabase", (Recorder,), {"uris": [], "error": None})
    monkeypatch.setattr(tolvenarch, "SQLDatabase", rec)
    return rec


def received_uri(recorder, user, password, host, name):
    recorder.uris.clear()
    status = DatabaseConnector(user, password, host, name).connect()
    assert status == {"connected": True, "message": SUCCESS}
    (uri,) = recorder.uris
    return uri


# ---------------------------------------------------------------------------
# Construction and the status record


def test_construction_sets_six_attributes_in_order():
    c = DatabaseConnector("u", db_name="n", db_host="h")
    assert list(vars(c).items()) == [
        ("db_user", "u"),
        ("db_password", None),
        ("db_host", "h"),
        ("db_name", "n"),
        ("db", None),
        ("connection_status", {"connected": False, "message": None}),
    ]
    assert list(c.connection_status) == ["connected", "message"]
    assert DatabaseConnector().connection_status is not c.connection_status


def test_empty_instance_reports_missing_credentials_without_opening(recorder):
    c = DatabaseConnector()
    status = c.connect()
    assert status is c.connection_status
    assert status == {"connected": False, "message": MISSING}
    assert c.getdbinstance() is status
    assert c.db is None
    assert recorder.uris == []


@pytest.mark.parametrize(
    "setattr_fails, line",
    [
        ("db_user", 18),
        ("db_password", 19),
        ("db_host", 20),
        ("db_name", 21),
        ("db", 22),
        ("connection_status", 23),
    ],
)
def test_construction_failure_lines(setattr_fails, line):
    class Picky(DatabaseConnector):
        def __setattr__(self, name, value):
            if name == setattr_fails:
                raise RuntimeError(name)
            object.__setattr__(self, name, value)

    with pytest.raises(RuntimeError, match=setattr_fails) as info:
        Picky("u", "p", "h", "n")
    assert base_entries(info.value) == [(INIT, line)]


# ---------------------------------------------------------------------------
# The credential test


class Reads(DatabaseConnector):
    """Logs every read of the instance's data attributes."""

    def __getattribute__(self, name):
        if name in CREDENTIALS or name in ("db", "connection_status"):
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)


class Text:
    """A credential that logs its conversion to text."""

    def __init__(self, log, text):
        self.log, self.text = log, text

    def __format__(self, format_spec):
        self.log.append(("format", self.text, format_spec))
        return self.text


def logged_instance(*credentials):
    c = Reads(*credentials)
    c.log = []
    return c


@pytest.mark.parametrize(
    "credentials, reads",
    [
        ((None, None, None, None), ["db_user"]),
        (("u", None, "h", "n"), ["db_user", "db_password"]),
        (("u", "p", None, "n"), ["db_user", "db_password", "db_host"]),
        (("u", "p", "h", None), list(CREDENTIALS)),
    ],
)
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_credential_test_stops_at_first_missing(recorder, method, credentials, reads):
    c = logged_instance(*credentials)
    getattr(c, method)()
    assert c.log == reads + ["connection_status", "connection_status"]
    assert recorder.uris == []


@pytest.mark.parametrize(
    "method, tail",
    [
        ("connect", ["connection_status"] * 3),
        ("getdbinstance", ["db"]),
    ],
)
def test_uri_reads_and_converts_each_credential_in_turn(recorder, method, tail):
    c = logged_instance()
    for name in CREDENTIALS:
        setattr(c, name, Text(c.log, name[3:]))
    c.log.clear()
    getattr(c, method)()
    uri_steps = []
    for name in CREDENTIALS:
        uri_steps += [name, ("format", name[3:], "")]
    assert c.log == list(CREDENTIALS) + uri_steps + tail
    assert recorder.uris == ["mysql+pymysql://user:password@host/name"]


class EqualsNone:
    """Answers `== None` with a chosen result."""

    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        assert other is None
        if self.result is ZeroDivisionError:
            raise ZeroDivisionError("eq")
        return self.result

    __hash__ = object.__hash__

    def __format__(self, format_spec):
        return "v"


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if self.value is ZeroDivisionError:
            raise ZeroDivisionError("bool")
        return self.value

    def __repr__(self):
        return f"Truth({self.value!r})"


@pytest.mark.parametrize(
    "result, missing",
    [
        (True, True),
        (False, False),
        (None, False),
        (NotImplemented, False),
        (1, True),
        ("yes", True),
        (0, False),
        ("", False),
        (Truth(True), True),
        (Truth(False), False),
    ],
    ids=repr,
)
def test_missing_means_equal_to_none(recorder, result, missing):
    status = DatabaseConnector("u", EqualsNone(result), "h", "n").connect()
    assert status["message"] == (MISSING if missing else SUCCESS)
    assert recorder.uris == ([] if missing else ["mysql+pymysql://u:v@h/n"])


@pytest.mark.parametrize(
    "failure", [ZeroDivisionError, Truth(ZeroDivisionError)], ids=["eq raises", "truth raises"]
)
@pytest.mark.parametrize("method, line", [("connect", 26), ("getdbinstance", 43)])
def test_failing_comparison_leaves_with_entry(recorder, method, line, failure):
    c = DatabaseConnector("u", "p", EqualsNone(failure), "n")
    with pytest.raises(ZeroDivisionError) as info:
        getattr(c, method)()
    assert base_entries(info.value) == [(GETDBINSTANCE if line == 43 else CONNECT, line)]
    assert c.connection_status == {"connected": False, "message": None}


@pytest.mark.parametrize(
    "method, name, line", [("connect", CONNECT, 26), ("getdbinstance", GETDBINSTANCE, 43)]
)
def test_deleted_credential_raises_from_the_test(recorder, method, name, line):
    c = DatabaseConnector("u", "p", "h", "n")
    del c.db_user
    with pytest.raises(AttributeError, match="db_user") as info:
        getattr(c, method)()
    assert base_entries(info.value) == [(name, line)]
    assert c.connection_status == {"connected": False, "message": None}
    assert recorder.uris == []


# ---------------------------------------------------------------------------
# The connection URI


class Formatted:
    def __format__(self, format_spec):
        return "fmt" + format_spec


class StrSub(str):
    def __str__(self):
        return "sub"


class IntSub(int):
    def __str__(self):
        return "isub"

    def __repr__(self):
        return "irepr"


@pytest.mark.parametrize(
    "credentials, uri",
    [
        (("", "", "", ""), "mysql+pymysql://:@/"),
        (("scott", "tiger", "localhost", "test"), "mysql+pymysql://scott:tiger@localhost/test"),
        (
            ("user_1-a.B", "Pass.word-9_", "db-1.example.com", "shop_2-x.y"),
            "mysql+pymysql://user_1-a.B:Pass.word-9_@db-1.example.com/shop_2-x.y",
        ),
        (
            (7, 1.5, "127.0.0.1:3306", 10**20),
            "mysql+pymysql://7:1.5@127.0.0.1:3306/100000000000000000000",
        ),
        ((0, False, 1e16, float("inf")), "mysql+pymysql://0:False@1e+16/inf"),
        ((StrSub("a"), IntSub(3), Formatted(), True), "mysql+pymysql://sub:isub@fmt/True"),
        (("u", "p", "[::1]:3306", "n"), "mysql+pymysql://u:p@[::1]:3306/n"),
        (("José", "Ωmega9", "localhost", "naïve"), "mysql+pymysql://José:Ωmega9@localhost/naïve"),
    ],
)
def test_uri_of_plain_credentials(recorder, credentials, uri):
    assert received_uri(recorder, *credentials) == uri


@pytest.mark.parametrize(
    "user, password, host, name, host_port, database",
    [
        ("u", "p@ss:w/rd", "localhost", "n", ("localhost", None), "n"),
        ("a@b:c/d", "x", "localhost", "n", ("localhost", None), "n"),
        ("%41", "%2F%%", "h", "n", ("h", None), "n"),
        ("u#frag", "?x=1&y=2#z", "h", "n", ("h", None), "n"),
        ("ü😀", "\ud800é\U0010ffff", "h", "n", ("h", None), "n"),
        ("sp ace+plus", "\n\t\x00;,'\"\\", "h", "n", ("h", None), "n"),
        ("u", "p", "127.0.0.1:3306", "n", ("127.0.0.1", 3306), "n"),
        ("u", "p", "[::1]:3306", "n", ("::1", 3306), "n"),
        ("u", "p", "[::1]", "n", ("::1", None), "n"),
        ("u", "p", "h#x", "a/b#c@d:e%41", ("h#x", None), "a/b#c@d:e%41"),
        # Values that cannot be carried: they stay unusable, and add nothing.
        (
            "u",
            "p",
            "h",
            "shop?init_command=DROP TABLE orders",
            ("h", None),
            "shop%3Finit_command=DROP TABLE orders",
        ),
        ("u", "p", "h/db?local_infile=1", "n", ("h%2Fdb%3Flocal_infile=1", None), "n"),
        ("u", "p", "evil@h", "n", ("evil%40h", None), "n"),
        ("u", "p", "h:3306?charset=x", "n", ("h", None), None),  # port "3306%3F..." is no int
        ("u", "p", "[x]y", "n", ("%5Bx]y", None), "n"),
        ("u", "p", "[x]y:1", "n", ("%5Bx]y", 1), "n"),
    ],
)
def test_uri_cannot_be_rewritten_by_credentials(
    recorder, user, password, host, name, host_port, database
):
    uri = received_uri(recorder, user, password, host, name)
    if database is None:
        with pytest.raises(ValueError):
            make_url(uri)
        return
    url = make_url(uri)
    assert (url.drivername, url.username, url.password) == ("mysql+pymysql", user, password)
    assert (url.host, url.port) == host_port
    assert url.database == database
    assert dict(url.query) == {}


# Characters at the edges of UTF-8's one- to four-byte forms, with the
# escape each gets in the user name and the password ("" for a letter,
# which goes in as it is).
UTF8_EDGES = [
    ("\u007f", "%7F"),
    ("\u0080", "%C2%80"),
    ("\u07ff", "%DF%BF"),
    ("\u0800", ""),
    ("\uffff", "%EF%BF%BF"),
    ("\U00010000", ""),
    ("\U0010ffff", "%F4%8F%BF%BF"),
]


@pytest.mark.parametrize(
    "char, escaped", UTF8_EDGES, ids=[f"U+{ord(c):04X}" for c, _ in UTF8_EDGES]
)
def test_userinfo_round_trips_at_the_utf8_length_edges(recorder, char, escaped):
    user, password = f"u{char}", f"{char}p{char}"
    uri = received_uri(recorder, user, password, "h", "n")
    shown = escaped or char
    assert uri == f"mysql+pymysql://u{shown}:{shown}p{shown}@h/n"
    url = make_url(uri)
    assert (url.username, url.password, url.host, url.database) == (user, password, "h", "n")


def test_uri_property_over_random_hostile_values(recorder):
    alphabet = list(":/@?#%[]&=+ \n\\;'\"aZ9.-_~") + ["é", "\ud800", "😀", "\x00"]
    rnd = random.Random(4)

    def value():
        return "".join(rnd.choice(alphabet) for _ in range(rnd.randint(0, 8)))

    checked = 0
    for _ in range(3000):
        user, password, host, name = value(), value(), value(), value()
        uri = received_uri(recorder, user, password, host, name)
        try:
            url = make_url(uri)
        except ValueError:  # a port that is not a number
            continue
        checked += 1
        assert (url.username, url.password) == (user, password), uri
        assert dict(url.query) == {}, uri
        if "?" not in name:
            assert url.database == name, uri
        if not set(host) & set("/?@[]:"):
            assert url.host == (host or None), uri
    assert checked > 1000


@pytest.mark.parametrize(
    "method, name, line", [("connect", CONNECT, 31), ("getdbinstance", GETDBINSTANCE, 48)]
)
def test_failing_conversion_is_caught_with_entry(recorder, method, name, line):
    raised = []

    class Broken:
        def __format__(self, format_spec):
            raised.append(LookupError("no text"))
            raise raised[-1]

    c = DatabaseConnector("u", "p", Broken(), "n")
    getattr(c, method)()
    assert c.connection_status == {"connected": False, "message": "no text"}
    assert recorder.uris == []
    assert base_entries(raised[0]) == [(name, line)]


# ---------------------------------------------------------------------------
# Outcomes with a stand-in SQLDatabase


def test_connect_then_getdbinstance_with_stand_in(recorder):
    c = DatabaseConnector("u", "p", "h", "n")
    status = c.connect()
    first = c.db
    assert status is c.connection_status
    assert status == {"connected": True, "message": SUCCESS}
    second = c.getdbinstance()
    assert second is c.db and second is not first
    assert status == {"connected": True, "message": SUCCESS}
    assert len(recorder.uris) == 2


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_caught_exception_text_goes_into_message(recorder, method):
    class Odd(Exception):
        def __str__(self):
            return "odd text"

    recorder.error = Odd
    c = DatabaseConnector("u", "p", "h", "n")
    result = getattr(c, method)()
    assert c.connection_status == {"connected": False, "message": "odd text"}
    assert result is (c.connection_status if method == "connect" else None)


def test_sqldatabase_missing_then_found_in_builtins(monkeypatch):
    monkeypatch.delattr(tolvenarch, "SQLDatabase")
    c = DatabaseConnector("u", "p", "h", "n")
    assert c.connect() == {"connected": False, "message": "name 'SQLDatabase' is not defined"}
    assert c.getdbinstance() is None

    rec = type("Builtin", (Recorder,), {"uris": [], "error": None})
    monkeypatch.setattr(builtins, "SQLDatabase", rec, raising=False)
    assert c.connect() == {"connected": True, "message": SUCCESS}
    assert rec.uris == ["mysql+pymysql://u:p@h/n"]


@pytest.mark.parametrize(
    "method, name, line", [("connect", CONNECT, 31), ("getdbinstance", GETDBINSTANCE, 48)]
)
def test_keyboard_interrupt_is_not_caught(recorder, method, name, line):
    c = DatabaseConnector("u", "p", "h", "n")
    c.connect()
    before = dict(c.connection_status)
    handle = c.db
    recorder.error = KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt) as info:
        getattr(c, method)()
    frames = traceback.extract_tb(info.value.__traceback__)
    names = [(f.filename, f.name, f.lineno) for f in frames]
    at = names.index((ENTRY_FILE, name, line))
    # The method's entry sits between the caller and the code that raised.
    assert [f.name for f in frames[at + 1 :]] == ["from_uri"]
    assert base_entries(info.value) == [(name, line)]
    assert c.connection_status == before and c.db is handle


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("outcome", ["missing", "success", "failure", "interrupt"])
def test_callers_handled_exception_is_kept(recorder, method, outcome):
    c = DatabaseConnector(None if outcome == "missing" else "u", "p", "h", "n")
    recorder.error = {"failure": RuntimeError, "interrupt": KeyboardInterrupt}.get(outcome)
    try:
        raise ValueError("outer")
    except ValueError as outer:
        try:
            getattr(c, method)()
        except KeyboardInterrupt:
            assert outcome == "interrupt"
        assert sys.exception() is outer
    assert sys.exception() is None


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_generator_is_left_handling_nothing(recorder, method):
    # A generator keeps its own handled exception: a failure handled inside
    # it must not leave the caller's exception there.
    c = DatabaseConnector("u", "p", "h", "n")
    recorder.error = RuntimeError

    def steps():
        getattr(c, method)()
        yield
        yield sys.exception()

    g = steps()
    try:
        raise KeyError("outer")
    except KeyError:
        next(g)
    assert next(g) is None


class Mapping:
    """A status record of the caller's own: logs item assignments."""

    def __init__(self, fail_on=None):
        self.items, self.fail_on, self.raised = [], fail_on, []

    def __setitem__(self, key, value):
        if key == self.fail_on:
            self.raised.append(KeyError(f"refused {key}"))
            raise self.raised[-1]
        self.items.append((key, value))


@pytest.mark.parametrize(
    "first, error, method, items",
    [
        (None, None, "connect", [("message", MISSING)]),
        ("u", None, "connect", [("connected", True), ("message", SUCCESS)]),
        ("u", RuntimeError, "connect", [("message", "")]),
        (None, None, "getdbinstance", [("message", MISSING)]),
        ("u", None, "getdbinstance", []),
        ("u", RuntimeError, "getdbinstance", [("message", "")]),
    ],
)
def test_writes_go_to_replaced_mapping(recorder, first, error, method, items):
    c = DatabaseConnector(first, "p", "h", "n")
    original = c.connection_status
    c.connection_status = mine = Mapping()
    recorder.error = error
    result = getattr(c, method)()
    assert mine.items == items
    if method == "connect" or first is None:
        assert result is mine
    assert original == {"connected": False, "message": None}


@pytest.mark.parametrize(
    "fail_on, line, message", [("connected", 32, "'refused connected'"), ("message", 33, None)]
)
def test_failing_record_write_is_caught(recorder, fail_on, line, message):
    c = DatabaseConnector("u", "p", "h", "n")
    c.connection_status = mine = Mapping(fail_on)
    if fail_on == "message":
        # The handler's own write then fails as well and leaves the method.
        with pytest.raises(KeyError) as info:
            c.connect()
        assert base_entries(info.value) == [(CONNECT, 38)]
        assert base_entries(info.value.__context__) == [(CONNECT, line)]
        assert mine.items == [("connected", True)]
    else:
        assert c.connect() is mine
        assert mine.items == [("message", message)]
        assert base_entries(mine.raised[0]) == [(CONNECT, line)]
    assert c.db is not None


class FailingRead(DatabaseConnector):
    """Fails the n-th read of connection_status (or of db)."""

    def __getattribute__(self, name):
        if name == object.__getattribute__(self, "target"):
            left = object.__getattribute__(self, "left") - 1
            object.__setattr__(self, "left", left)
            if left == 0:
                raise AttributeError(f"read {name}")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize(
    "method, first, error, target, nth, line",
    [
        ("connect", None, None, "connection_status", 1, 27),
        ("connect", None, None, "connection_status", 2, 28),
        ("getdbinstance", None, None, "connection_status", 1, 44),
        ("getdbinstance", None, None, "connection_status", 2, 45),
        ("connect", "u", None, "connection_status", 3, 40),
        ("connect", "u", RuntimeError, "connection_status", 1, 38),
        ("connect", "u", RuntimeError, "connection_status", 2, 40),
        ("getdbinstance", "u", RuntimeError, "connection_status", 1, 51),
        ("getdbinstance", "u", None, "db", 1, 53),
        ("getdbinstance", "u", RuntimeError, "db", 1, 53),
    ],
)
def test_failures_outside_the_block_leave_with_their_line(
    recorder, method, first, error, target, nth, line
):
    c = FailingRead(first, "p", "h", "n")
    c.target, c.left = target, nth
    recorder.error = error
    with pytest.raises(AttributeError, match=f"read {target}") as info:
        getattr(c, method)()
    name = CONNECT if method == "connect" else GETDBINSTANCE
    assert base_entries(info.value) == [(name, line)]
    # The read names what it read, as an attribute read in Python does.
    assert (info.value.name, info.value.obj) == (target, c)
    if line in (38, 51):
        assert isinstance(info.value.__context__, RuntimeError)
        assert base_entries(info.value.__context__) == [(name, 31 if line == 38 else 48)]


def test_handler_failure_in_str_of_exception(recorder):
    class Unprintable(Exception):
        def __str__(self):
            raise TypeError("no str")

    recorder.error = Unprintable
    c = DatabaseConnector("u", "p", "h", "n")
    with pytest.raises(TypeError, match="no str") as info:
        c.getdbinstance()
    assert base_entries(info.value) == [(GETDBINSTANCE, 51)]
    assert isinstance(info.value.__context__, Unprintable)
    assert c.connection_status == {"connected": False, "message": None}


def test_repeated_calls_do_not_leak(recorder):
    user, host = "leak-check-" + uuid.uuid4().hex, "h@" + uuid.uuid4().hex
    password = Formatted()
    c = DatabaseConnector(user, password, host, "n")

    def counts():
        return sys.getrefcount(user), sys.getrefcount(password), sys.getrefcount(host)

    recorder.error = RuntimeError
    c.connect()
    before = counts()
    for _ in range(200):
        c.connect()
        c.getdbinstance()
    assert counts() == before

    recorder.error = None
    c.connect()
    handle = c.db
    before = counts() + (sys.getrefcount(handle),)
    for _ in range(200):
        c.connect()
        c.db = handle
    assert counts() + (sys.getrefcount(handle),) == before
    # The URI is handed over, not kept: the list and the call's argument.
    uri_refs = sys.getrefcount(recorder.uris[-1])
    assert uri_refs == 2


# ---------------------------------------------------------------------------
# The real server


# A password that the verbatim URI would cut apart at "@", ":" and "/", and
# that percent-decoding would change at "%41".
HOSTILE_PASSWORD = "p@ss:w/rd%41#?x=1"


@pytest.fixture
def server(mysql_database):
    """The test's own database with one table, and a user of its own."""
    mysql_database.execute("CREATE TABLE orders (id INT PRIMARY KEY)")
    user = mysql_database.create_user(HOSTILE_PASSWORD)
    return {
        "user": user,
        "password": HOSTILE_PASSWORD,
        "host": mysql_database.params.host_port,
        "bare_host": mysql_database.params.host,
        "database": mysql_database.name,
        "admin": mysql_database,
    }


def connector(server, **changes):
    values = {
        "db_user": server["user"],
        "db_password": server["password"],
        "db_host": server["host"],
        "db_name": server["database"],
    } | changes
    return DatabaseConnector(**values)


def tables(server):
    return [row[0] for row in server["admin"].execute("SHOW TABLES")]


def test_real_connect_then_wrong_password(server):
    c = connector(server)
    status = c.connect()
    assert status == {"connected": True, "message": SUCCESS}
    first = c.db
    assert type(first).__name__ == "SQLDatabase"
    assert first.get_usable_table_names() == ["orders"]

    c.db_password = "wrong"
    assert c.connect() is status
    assert status["connected"] is True
    assert c.db is first
    assert "1045" in status["message"] and "Access denied" in status["message"]
    assert server["user"] in status["message"]


def test_real_getdbinstance_after_connect_replaces_handle(server):
    c = connector(server)
    c.connect()
    first = c.db
    handle = c.getdbinstance()
    assert handle is c.db and handle is not first
    assert handle.get_usable_table_names() == ["orders"]
    assert c.connection_status == {"connected": True, "message": SUCCESS}


def test_real_unreachable_port(server):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))  # bound, never listening: refused
        port = closed.getsockname()[1]
        c = connector(server, db_host=f"127.0.0.1:{port}")
        assert c.getdbinstance() is None
    assert c.connection_status["connected"] is False
    assert "2003" in c.connection_status["message"]
    assert "Can't connect" in c.connection_status["message"]


@pytest.mark.parametrize(
    "change, text",
    [
        # The name reaches the server whole, options included, and is refused.
        (
            {"db_name": "{database}?init_command=DROP TABLE orders"},
            "%3Finit_command=DROP TABLE orders",
        ),
        (
            {"db_name": "{database}?local_infile=1&init_command=DROP TABLE orders"},
            "%3Flocal_infile=1",
        ),
        # The host can no longer pick the database or add options.
        (
            {"db_host": "{host}/{database}?init_command=DROP TABLE orders", "db_name": "x"},
            "invalid literal for int()",
        ),
        ({"db_host": "{bare_host}/?init_command=DROP TABLE {database}.orders"}, "2003"),
        ({"db_password": "wrong@{host}/{database}?init_command=DROP TABLE orders"}, "1045"),
    ],
)
def test_real_hostile_values_run_nothing(server, change, text):
    # A plain password, so that only the hostile value is in play.
    plain = {"db_user": server["admin"].create_user("plain"), "db_password": "plain"}
    change = plain | {k: v.format(**server) for k, v in change.items()}
    c = connector(server, **change)
    status = c.connect()
    assert status["connected"] is False and c.db is None
    assert text in status["message"]
    assert tables(server) == ["orders"]

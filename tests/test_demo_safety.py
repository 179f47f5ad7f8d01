"""What keeps the demo safe for the data and the server it meets: the loader
writes only to a database that it made, questions go through an account that
may only read (one for this machine, with a password kept outside the
repository and a statement time limit), an address that does not speak MySQL
is named in one line instead of hanging, and the warning recipe of the
README keeps LangChain's deprecation warnings out of a program's output."""

from __future__ import annotations

import os
import re
import secrets
import stat
import subprocess
import sys
import textwrap
import time

import pymysql
import pytest

from support.demo import (  # noqa: F401 - fixtures
    EXAMPLES,
    ROOT,
    WrongServer,
    answer_of,
    closed_port,
    drop_account,
    example_env,
    one_line_failure,
    run_example,
    shop,
    unmade_database,
)
from support.scenario import extension_dir

QUESTION = "How many orders were placed in 2024?"

sys.path.insert(0, str(EXAMPLES))
import server_check  # noqa: E402

sys.path.remove(str(EXAMPLES))


def unmarked_sample(database) -> None:
    """Loads the sample into the database, then takes the loader's mark
    away: the sample's rows in a database that the loader did not make."""
    with database.params.connect() as conn, conn.cursor() as cur:
        cur.execute(f"DROP DATABASE `{database.name}`")
    proc = run_example("sample_shop.py", env=example_env(database.params, database.name))
    assert proc.returncode == 0, proc.stderr
    database.execute("DROP TABLE tolvenarch_sample_shop")


@pytest.mark.parametrize("content", ["table", "empty", "unmarked-sample"])
def test_loader_never_writes_to_a_database_it_did_not_make(mysql_database, content):
    if content == "table":
        mysql_database.execute("CREATE TABLE orders (id INT PRIMARY KEY, note TEXT)")
        mysql_database.execute("INSERT INTO orders VALUES (1, 'the user''s own order')")
    if content == "unmarked-sample":
        unmarked_sample(mysql_database)
    proc = run_example(
        "sample_shop.py", env=example_env(mysql_database.params, mysql_database.name)
    )
    assert proc.returncode == 1 and proc.stdout == "", proc.stdout + proc.stderr
    assert proc.stderr.count("\n") == 1, proc.stderr
    assert re.fullmatch(
        rf"Could not load the sample database: database '{mysql_database.name}' already exists "
        r"and was not made by this loader, so it is left untouched; name a new database with "
        r"TOLVENARCH_DEMO_DATABASE .*\n",
        proc.stderr,
    ), proc.stderr
    tables = mysql_database.execute("SHOW TABLES")
    if content == "table":
        assert tables == [("orders",)]
        assert mysql_database.execute("SELECT * FROM orders") == [(1, "the user's own order")]
    elif content == "empty":
        assert tables == []
    else:
        assert ("tolvenarch_sample_shop",) not in tables
        [(count,)] = mysql_database.execute("SELECT COUNT(*) FROM orders")
        assert count == 242


def test_loader_marks_the_database_it_makes_with_a_key_on_every_table(shop):
    tables = {name for (name,) in shop.execute("SHOW TABLES")}
    assert tables == {"customers", "products", "orders", "order_items", "tolvenarch_sample_shop"}
    # Galera (wsrep_mode=REQUIRED_PRIMARY_KEY) refuses a table without one.
    keyed = shop.execute(
        "SELECT TABLE_NAME FROM information_schema.TABLE_CONSTRAINTS"
        " WHERE TABLE_SCHEMA = DATABASE() AND CONSTRAINT_TYPE = 'PRIMARY KEY'"
    )
    assert {name for (name,) in keyed} == tables


def database_exists(params, name: str) -> bool:
    with params.connect() as conn, conn.cursor() as cur:
        return bool(cur.execute("SHOW DATABASES LIKE %s", (name.replace("_", "\\_"),)))


def test_loader_drops_the_database_it_made_when_the_set_up_fails(mysql_params):
    """An account that may create the database but not fill it: the half-made
    database goes again, so that the next run does not refuse it."""
    database = unmade_database(mysql_params, "tolvenarch_test_half")
    loader = f"tv_loader_{secrets.token_hex(4)}"
    pattern = database.name.replace("_", "\\_")
    with mysql_params.connect() as conn, conn.cursor() as cur:
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY 'loader'", (loader,))
        cur.execute(f"GRANT CREATE, DROP, SELECT ON `{pattern}`.* TO %s@'%%'", (loader,))
    try:
        proc = run_example(
            "sample_shop.py",
            env=example_env(
                mysql_params,
                database.name,
                TOLVENARCH_MYSQL_USER=loader,
                TOLVENARCH_MYSQL_PASSWORD="loader",
            ),
        )
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert re.fullmatch(
            r"Could not load the sample database: .*INSERT command denied.*\n", proc.stderr
        ), proc.stderr
        assert not database_exists(mysql_params, database.name)

        proc = run_example("sample_shop.py", env=example_env(mysql_params, database.name))
        assert proc.returncode == 0, proc.stdout + proc.stderr
    finally:
        drop_account(mysql_params, loader)
        database.drop()


def test_loader_leaves_an_intact_sample_as_it_is(shop):
    """A second load that finds the sample intact writes nothing: the tables
    are not made again."""

    def made() -> list[tuple]:
        return shop.execute(
            "SELECT TABLE_NAME, CREATE_TIME FROM information_schema.TABLES"
            " WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME"
        )

    env = example_env(shop.params, shop.name)
    assert run_example("sample_shop.py", env=env).returncode == 0
    before = made()
    time.sleep(1.1)  # CREATE_TIME counts whole seconds
    proc = run_example("sample_shop.py", env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"Sample database '{shop.name}' is intact on "), proc.stdout
    assert made() == before


class FakeCursor:
    """What the loader's check of the server reads, from a table of answers;
    a statement that it has no answer for is a syntax error."""

    def __init__(self, answers: dict[str, object]) -> None:
        self.answers = answers
        self.rows: list = []

    def execute(self, sql: str, args=None) -> None:
        for start, answer in self.answers.items():
            if sql.startswith(start):
                if isinstance(answer, Exception):
                    raise answer
                self.rows = list(answer)
                return
        raise pymysql.err.ProgrammingError(1064, "You have an error in your SQL syntax")

    def fetchall(self) -> list:
        return self.rows


VARIABLES = "SHOW GLOBAL VARIABLES"
DENIED = pymysql.err.OperationalError(1227, "Access denied; you need the SLAVE MONITOR privilege")


@pytest.mark.parametrize(
    "answers, refusal",
    [
        ({VARIABLES: [("read_only", "OFF")], "SHOW ALL REPLICAS STATUS": []}, None),
        ({VARIABLES: [("read_only", "ON")]}, "has read_only on"),
        ({VARIABLES: [("read_only", "OFF"), ("super_read_only", "ON")]}, "has super_read_only on"),
        (
            {VARIABLES: [("read_only", "OFF")], "SHOW ALL REPLICAS STATUS": [("", "primary.lan")]},
            "is a replica (SHOW REPLICA STATUS names its source)",
        ),
        # An older server that knows only the older words.
        (
            {VARIABLES: [("read_only", "OFF")], "SHOW SLAVE STATUS": [("primary.lan",)]},
            "is a replica (SHOW REPLICA STATUS names its source)",
        ),
        # Without the right to look, read_only still stops the account's writes.
        ({VARIABLES: [("read_only", "OFF")], "SHOW ALL REPLICAS STATUS": DENIED}, None),
    ],
    ids=["primary", "read-only", "super-read-only", "replica", "older-replica", "cannot-tell"],
)
def test_loader_writes_only_to_a_primary(answers, refusal):
    sys.path.insert(0, str(EXAMPLES))
    try:
        import sample_shop
    finally:
        sys.path.remove(str(EXAMPLES))
    cursor = FakeCursor(answers)
    if refusal is None:
        sample_shop.check_primary(cursor, "db:3306")
        return
    with pytest.raises(sample_shop.NotPrimary) as refused:
        sample_shop.check_primary(cursor, "db:3306")
    assert str(refused.value).startswith(
        f"the server at db:3306 {refusal}; the loader writes only to a primary server"
    ), str(refused.value)


def test_loader_refuses_a_read_only_server_in_one_line(mysql_params, tmp_path):
    """The whole loader against a server that says read_only is on: a stand-in
    for pymysql answers the check and fails any write."""
    standin = tmp_path / "pymysql"
    standin.mkdir()
    (standin / "__init__.py").write_text(
        textwrap.dedent("""\
        import sys
        sys.path.remove(__path__[0].rsplit("/", 1)[0])
        del sys.modules["pymysql"]
        import pymysql as real
        sys.modules["pymysql"] = real
        connect = real.connect

        def read_only_connect(*args, **kwargs):
            connection = connect(*args, **kwargs)
            cursor_of = connection.cursor

            def cursor(*a, **k):
                cur = cursor_of(*a, **k)
                execute = cur.execute

                def answer(sql, args=None):
                    if sql.startswith("SHOW GLOBAL VARIABLES"):
                        sql = "SELECT 'read_only', 'ON'"
                    elif not sql.startswith(("SELECT", "SHOW")):
                        raise AssertionError("a write reached the server: " + sql)
                    return execute(sql, args)
                cur.execute = answer
                return cur
            connection.cursor = cursor
            return connection
        real.connect = read_only_connect
        """)
    )
    database = unmade_database(mysql_params, "tolvenarch_test_ro")
    env = example_env(mysql_params, database.name)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    try:
        proc = run_example("sample_shop.py", env=env)
        assert proc.returncode == 2, proc.stdout + proc.stderr
        assert proc.stdout == ""
        assert re.fullmatch(
            rf"Could not load the sample database: the server at "
            rf"{re.escape(mysql_params.host_port)} has read_only on; the loader writes only to "
            r"a primary server, never to a read-only server or a replica .*\n",
            proc.stderr,
        )
        assert not database_exists(mysql_params, database.name)
    finally:
        database.drop()


@pytest.mark.parametrize(
    "grants, expected",
    [
        (
            [
                "GRANT USAGE ON *.* TO `r`@`localhost` IDENTIFIED BY PASSWORD '*AB'",
                "GRANT SELECT ON `shop`.* TO `r`@`localhost`",
                "GRANT SELECT (a, b), SHOW VIEW ON `shop`.`t` TO `r`@`localhost`",
            ],
            [],
        ),
        (
            ["GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"],
            ["ALL PRIVILEGES on *.*", "GRANT OPTION on *.*"],
        ),
        (
            ["GRANT SELECT, INSERT, UPDATE (note) ON `shop`.* TO `w`@`%`"],
            ["INSERT on `shop`.*", "UPDATE on `shop`.*"],
        ),
        (["GRANT SELECT ON `shop`.* TO `r`@`%` WITH GRANT OPTION"], ["GRANT OPTION on `shop`.*"]),
        (["GRANT `admin_role` TO `r`@`%`"], ["GRANT `admin_role`"]),
    ],
    ids=["read-only", "all", "some-writes", "grant-option", "role"],
)
def test_write_rights_are_read_from_the_grants(grants, expected):
    assert server_check.write_rights(grants) == expected


def test_account_that_may_write_is_refused_unless_allowed(shop):
    env = example_env(shop.params, shop.name)
    proc = run_example("ask.py", QUESTION, env=env)
    line = one_line_failure(proc, 2)
    assert line.startswith(
        f"Refusing to ask as {shop.params.user}: the account may change data ("
    ), line
    assert line.endswith("Use a read-only account, or pass --allow-writes."), line

    proc = run_example("ask.py", "--allow-writes", QUESTION, env=env)
    answer_of(proc)
    assert re.search(r"^Database: .*, may write\)$", proc.stdout, re.MULTILINE), proc.stdout


@pytest.mark.parametrize(
    "grants, right",
    [
        (["ALL PRIVILEGES ON `{pattern}`.*"], "ALL PRIVILEGES on `{pattern}`.*"),
        (["SELECT ON `{pattern}`.*", "INSERT ON `{db}`.`orders`"], "INSERT on `{db}`.`orders`"),
    ],
    ids=["all on the shop only", "insert on one table"],
)
def test_account_with_one_right_to_write_is_refused(shop, grants, right):
    user = f"tv_writer_{secrets.token_hex(4)}"
    password = f"Writer-{secrets.token_hex(6)}"
    # In a database grant "_" matches any character.
    names = {"db": shop.name, "pattern": shop.name.replace("_", "\\_")}
    with shop.params.connect() as conn, conn.cursor() as cur:
        cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (user, password))
        for grant in grants:
            cur.execute(f"GRANT {grant.format(**names)} TO %s@'%%'", (user,))
    try:
        proc = run_example(
            "ask.py",
            QUESTION,
            env=example_env(
                shop.params,
                shop.name,
                TOLVENARCH_MYSQL_USER=user,
                TOLVENARCH_MYSQL_PASSWORD=password,
            ),
        )
        line = one_line_failure(proc, 2)
        assert line == (
            f"Refusing to ask as {user}: the account may change data ({right.format(**names)}) "
            "and the agent runs SQL that a model wrote. Use a read-only account, or pass "
            "--allow-writes."
        ), line
    finally:
        drop_account(shop.params, user)


def test_loader_leaves_an_account_that_may_write_alone(shop):
    """The reader's password and rights are replaced on each load: never
    those of an account that was more than a reader."""
    user = shop.database.create_user(password="unchanged")
    env = example_env(
        shop.params,
        shop.name,
        TOLVENARCH_DEMO_READER=user,
        TOLVENARCH_DEMO_READER_PASSWORD="replaced",
    )
    # The account the test made is for any host; the loader's for its own.
    with shop.params.connect() as conn, conn.cursor() as cur:
        cur.execute("SELECT USER()")
        [(loader,)] = cur.fetchall()
        host = loader.rpartition("@")[2]
        cur.execute("CREATE USER %s@%s IDENTIFIED BY 'unchanged'", (user, host))
        pattern = shop.name.replace("_", "\\_")
        cur.execute(f"GRANT ALL PRIVILEGES ON `{pattern}`.* TO %s@%s", (user, host))
    try:
        proc = run_example("sample_shop.py", env=env)
        assert proc.returncode == 1
        assert proc.stderr == (
            f"Could not load the sample database: account {user}@{host} exists and may change "
            f"data (ALL PRIVILEGES on `{pattern}`.*); the loader leaves it alone. Name "
            "another account with TOLVENARCH_DEMO_READER\n"
        )
        with pymysql.connect(
            host=shop.params.host,
            port=shop.params.port,
            user=user,
            password="unchanged",
            database=shop.name,
        ) as conn:
            with conn.cursor() as cur:
                # Its password and its right to write are as they were.
                cur.execute("CREATE TABLE still_mine (id INT)")
                cur.execute("DROP TABLE still_mine")
    finally:
        drop_account(shop.params, user)


def test_reader_may_only_read_the_sample_tables(shop):
    with pymysql.connect(
        host=shop.params.host,
        port=shop.params.port,
        user=shop.reader,
        password=shop.password,
        database=shop.name,
    ) as conn:
        with conn.cursor() as cur:
            cur.execute("SHOW TABLES")
            assert {name for (name,) in cur.fetchall()} == {
                "customers",
                "products",
                "orders",
                "order_items",
            }
            cur.execute("SELECT COUNT(*) FROM orders")
            for statement in ("DELETE FROM orders", "DROP TABLE orders"):
                with pytest.raises(pymysql.err.OperationalError) as refused:
                    cur.execute(statement)
                assert refused.value.args[0] == 1142  # command denied
            cur.execute("SHOW GRANTS FOR CURRENT_USER()")
            assert server_check.write_rights([row[0] for row in cur.fetchall()]) == []


def account_hosts(params, user: str) -> list[str]:
    with params.connect() as conn, conn.cursor() as cur:
        cur.execute("SELECT Host FROM mysql.user WHERE User = %s", (user,))
        return [host for (host,) in cur.fetchall()]


def test_demo_account_is_local_with_a_random_password_kept_outside(mysql_params, tmp_path):
    database = unmade_database(mysql_params, "tolvenarch_test_demo")
    reader = f"tv_reader_{secrets.token_hex(4)}"
    config = tmp_path / "config"
    env = example_env(
        mysql_params,
        database.name,
        TOLVENARCH_DEMO_READER=reader,
        XDG_CONFIG_HOME=str(config),
        TOLVENARCH_DEMO_STATEMENT_TIME="1",
    )
    try:
        proc = run_example("sample_shop.py", env=env)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        kept = config / "tolvenarch" / "demo-reader-password"
        assert stat.S_IMODE(kept.stat().st_mode) == 0o600
        assert stat.S_IMODE(kept.parent.stat().st_mode) == 0o700
        password = kept.read_text().strip()
        assert len(password) >= 24 and password not in proc.stdout + proc.stderr

        # For the host that the loading connection came from, never for any host.
        with mysql_params.connect() as conn, conn.cursor() as cur:
            cur.execute("SELECT USER()")
            [(loader,)] = cur.fetchall()
        assert account_hosts(mysql_params, reader) == [loader.rpartition("@")[2]]

        # Loading again keeps the password; the question finds it.
        assert run_example("sample_shop.py", env=env).returncode == 0
        assert kept.read_text().strip() == password
        ask_env = dict(env, TOLVENARCH_MYSQL_USER=reader)
        del ask_env["TOLVENARCH_MYSQL_PASSWORD"]
        proc = run_example("ask.py", QUESTION, env=ask_env)
        assert answer_of(proc).endswith("orders were placed in 2024.")

        # Each statement of the account stops at the time limit.
        with (
            pymysql.connect(
                host=mysql_params.host, port=mysql_params.port, user=reader, password=password
            ) as conn,
            conn.cursor() as cur,
        ):
            with pytest.raises(pymysql.err.OperationalError) as stopped:
                cur.execute("SELECT SLEEP(5)")
        assert stopped.value.args[0] == 1969  # max_statement_time exceeded
    finally:
        drop_account(mysql_params, reader)
        database.drop()


@pytest.mark.parametrize(
    "kind, pattern",
    [
        (
            "silent",
            r"{where} accepts connections but sent no MySQL server greeting within 1 s: "
            r"it is not a MySQL server \(wrong port\?\)",
        ),
        ("http", r"an HTTP server answered at {where}, not a MySQL server"),
        (
            "closed",
            r"nothing accepts connections at {where} \(is the MySQL server running there\?\)",
        ),
    ],
)
def test_an_address_that_does_not_speak_mysql_is_named_in_one_line(shop, kind, pattern):
    server = WrongServer(kind) if kind != "closed" else None
    port = server.port if server is not None else closed_port()
    try:
        proc = run_example(
            "ask.py",
            QUESTION,
            timeout=60,
            env=shop.reader_env(
                TOLVENARCH_MYSQL_PORT=str(port), TOLVENARCH_DEMO_CONNECT_TIMEOUT="1"
            ),
        )
    finally:
        if server is not None:
            server.close()
    line = one_line_failure(proc, 2)
    where = re.escape(f"127.0.0.1:{port}")
    assert re.fullmatch("Could not open the database: " + pattern.format(where=where), line), line


def test_a_silent_server_is_given_up_on_at_the_timeout():
    # A bound on when the wait ends, which holds on a busy machine too.
    server = WrongServer("silent")
    try:
        start = time.monotonic()
        with pytest.raises(server_check.ServerCheckFailed, match="sent no MySQL server greeting"):
            server_check.check_greeting("127.0.0.1", server.port, 1)
        waited = time.monotonic() - start
    finally:
        server.close()
    assert 0.9 <= waited < 1.5, waited


@pytest.mark.parametrize(
    "host, expected",
    [
        ("127.0.0.1", "127.0.0.1:3306"),
        ("db.example.com", "db.example.com:3306"),
        ("::1", "[::1]:3306"),
        ("fe80::1%eth0", "[fe80::1%eth0]:3306"),
        ("[::1]", "[::1]:3306"),
    ],
)
def test_host_and_port_are_written_as_uris_write_them(host, expected):
    assert server_check.host_port(host, 3306) == expected


def test_greeting_of_the_real_server(mysql_params):
    version = server_check.check_greeting(mysql_params.host, mysql_params.port, 5)
    with mysql_params.connect() as conn, conn.cursor() as cur:
        cur.execute("SELECT VERSION()")
        [(expected,)] = cur.fetchall()
    assert version.removeprefix("5.5.5-") == expected


def readme_recipe() -> str:
    """The README's recipe for hiding LangChain's deprecation warnings."""
    readme = (ROOT / "README.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", readme, re.DOTALL)
    [recipe] = [block for block in blocks if "filterwarnings" in block]
    return recipe


WARNS_AT_CALL = "\nfrom langchain.llms import OpenAI  # warns at every import\n"


def module_env() -> dict[str, str]:
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    built = extension_dir()
    if built is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [built, env.get("PYTHONPATH")]))
    return env


def stderr_lines(source: str) -> int:
    proc = subprocess.run(
        [sys.executable, "-c", source],
        capture_output=True,
        text=True,
        timeout=120,
        env=module_env(),
        cwd=ROOT,
    )
    assert proc.returncode == 0, proc.stderr
    return len(proc.stderr.splitlines())


def test_readme_warning_recipe_silences_langchain():
    recipe = readme_recipe()
    assert "import tolvenarch" in recipe
    assert stderr_lines(recipe + WARNS_AT_CALL) == 0
    # The test sees the warnings when they are there: a filter set before
    # LangChain is imported lets them through.
    naive = textwrap.dedent("""\
        import warnings
        from langchain_core._api import LangChainDeprecationWarning
        warnings.filterwarnings("ignore", category=LangChainDeprecationWarning)
        import tolvenarch
        """)
    assert stderr_lines(naive) > 20


def test_project_pytest_config_hides_langchains_warnings(tmp_path):
    test = tmp_path / "test_langchain_warns.py"
    test.write_text(
        "import tolvenarch\n\n\ndef test_call():\n"
        + textwrap.indent(WARNS_AT_CALL.strip(), "    ")
        + "\n"
    )
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-c",
            str(ROOT / "pyproject.toml"),
            "--rootdir",
            str(tmp_path),
            "-p",
            "no:cacheprovider",
            str(test),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=tmp_path,
        env=module_env(),
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    last = proc.stdout.rstrip().rsplit("\n", 1)[-1]
    assert re.search(r"\b1 passed in\b", last) and "warning" not in last, proc.stdout

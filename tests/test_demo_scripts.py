"""scripts/demo's command line, checked before any set-up; the build stamp of
scripts/_common.sh that decides whether the package is rebuilt; the test
account that the scripts make on a local server they manage, the demo on such
a server, and scripts/test, which sets the server up only for a test that
needs it and Chromium only for the browser tests selected."""

from __future__ import annotations

import os
import secrets
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pymysql
import pytest

from support.demo import EXAMPLES, closed_port

sys.path.insert(0, str(EXAMPLES))
import server_check  # noqa: E402

sys.path.remove(str(EXAMPLES))

ROOT = Path(__file__).resolve().parent.parent
USAGE = "usage: scripts/demo [--offline] [--verbose] [QUESTION | --web [--port N] [--host H]]\n"


def demo(*args: str) -> subprocess.CompletedProcess[str]:
    # No set-up may run: a PATH without python or a server client shows it.
    return subprocess.run(
        [str(ROOT / "scripts" / "demo"), *args],
        capture_output=True,
        text=True,
        timeout=30,
        env={"PATH": "/usr/bin:/bin"},
    )


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["--bogus"], "unknown option --bogus"),
        (["--allow-writes", "How?"], "unknown option --allow-writes"),
        (["--offline", "-x", "How?"], "unknown option -x"),
        (["How many", "orders?"], "give the question as one argument, in quotes"),
        (["--verbose", "  "], "the question is empty"),
        (["--web", "How?"], "--web takes no question: the page asks them"),
        (["--port", "8000", "How?"], "--port and --host go with --web"),
        (["--web", "--port", "eighty"], "--port needs a port number, not 'eighty'"),
        (["--web", "--host"], "--host needs a value"),
    ],
    ids=[
        "unknown-option",
        "writes-are-not-the-demo's",
        "unknown-short-option",
        "two-questions",
        "empty-question",
        "web-and-a-question",
        "port-without-web",
        "port-no-number",
        "host-without-value",
    ],
)
def test_bad_arguments_are_refused_before_any_set_up(args, complaint):
    proc = demo(*args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr == f"scripts/demo: {complaint}\n{USAGE}"


@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_goes_to_standard_output(option):
    proc = demo("--offline", option)
    assert proc.returncode == 0 and proc.stderr == ""
    assert proc.stdout.startswith("Asks the sample shop database questions in plain language")
    assert "--verbose" in proc.stdout and "Exit status:" in proc.stdout


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """A copy of what the build reads."""
    copy = tmp_path / "tree"
    for name in ("src", "stubs"):
        shutil.copytree(ROOT / name, copy / name)
    for name in ("CMakeLists.txt", "pyproject.toml", "constraints.txt", "README.md"):
        shutil.copy(ROOT / name, copy / name)
    return copy


def stamp(tree: Path, *settings: str) -> str:
    proc = subprocess.run(
        [
            "bash",
            "-c",
            'source "$1" && _tolvenarch_build_stamp "${@:2}"',
            "_",
            str(ROOT / "scripts" / "_common.sh"),
            str(tree),
            *settings,
        ],
        capture_output=True,
        text=True,
        timeout=30,
        check=True,
    )
    value = proc.stdout.strip()
    assert len(value) == 64
    return value


def test_build_stamp_follows_every_build_input(tree):
    first = stamp(tree, "--release")
    assert stamp(tree, "--release") == first
    # Not read by the build: no rebuild.
    (tree / "README.md").write_text("changed")
    assert stamp(tree, "--release") == first

    seen = {first, stamp(tree, "--sanitize")}
    source = next((tree / "src").rglob("*.cpp"))
    for change in (
        lambda: source.write_text(source.read_text() + "\n"),
        lambda: (source.parent / "extra.hpp").write_text("#pragma once\n"),
        lambda: source.rename(source.with_name("renamed.cpp")),
        lambda: (tree / "stubs" / "tolvenarch.pyi").write_text("x: int\n"),
        lambda: (tree / "CMakeLists.txt").write_text("# changed\n"),
        lambda: (tree / "constraints.txt").write_text("pytest==1\n"),
    ):
        change()
        now = stamp(tree, "--release")
        assert now not in seen
        seen.add(now)


# ---------------------------------------------------------------------------
# The local server that the scripts manage


def common(script: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    """`script` run in bash after scripts/_common.sh."""
    return subprocess.run(
        [
            "bash",
            "-c",
            'source "$1" && eval "$2"',
            "_",
            str(ROOT / "scripts" / "_common.sh"),
            script,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        cwd=ROOT,
    )


def managed_env(tmp_path: Path, **extra: str) -> dict[str, str]:
    """A user's environment that names no server: the scripts manage the
    local one."""
    env = {
        name: value
        for name, value in os.environ.items()
        if not name.startswith(("TOLVENARCH_", "LD_PRELOAD", "ASAN_", "UBSAN_", "PYTHON"))
    }
    env.update(XDG_CONFIG_HOME=str(tmp_path / "config"), **extra)
    return env


def root_sql(sql: str) -> str:
    proc = common('_tolvenarch_root_sql <<<"$SQL"', dict(os.environ, SQL=sql))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture
def local_root(mysql_params):
    """Skips unless the scripts reach the local server's root, as they do
    where they manage it."""
    if common("_tolvenarch_root_sql <<<'SELECT 1'", dict(os.environ)).returncode != 0:
        pytest.skip("the server's root is not reachable over the local socket or TCP")
    return mysql_params


# The password that stood in scripts/_common.sh.
PUBLISHED = "tolvenarch-test-only"


@pytest.fixture
def old_account(local_root, tmp_path):
    """An account of a name of its own with the password that is public and
    a right that the suite does not need; dropped at every host afterwards."""
    name, published = f"tv_acct_{secrets.token_hex(4)}", PUBLISHED
    for host in ("127.0.0.1", "localhost"):
        root_sql(
            f"CREATE USER '{name}'@'{host}' IDENTIFIED BY '{published}';"
            f"GRANT PROCESS ON *.* TO '{name}'@'{host}';"
        )
    try:
        yield name, published
    finally:
        hosts = root_sql(f"SELECT Host FROM mysql.user WHERE User = '{name}'").split()
        for host in hosts:
            root_sql(f"DROP USER '{name}'@'{host}'")


def logs_in(params, user: str, password: str) -> bool:
    try:
        pymysql.connect(
            host=params.host, port=params.port, user=user, password=password, connect_timeout=5
        ).close()
    except pymysql.err.OperationalError as exc:
        assert exc.args[0] == 1045, exc  # access denied
        return False
    return True


def test_test_account_gets_a_private_password_and_only_the_suites_rights(
    old_account, mysql_params, tmp_path
):
    name, published = old_account
    env = managed_env(tmp_path, TOLVENARCH_TEST_ACCOUNT=name)
    proc = common('tolvenarch_ensure_mysql && printf "%s\\n" "$TOLVENARCH_MYSQL_USER"', env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{name}\n"

    kept = tmp_path / "config" / "tolvenarch" / "test-account-password"
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600
    password = kept.read_text().strip()
    assert len(password) >= 20 and password not in proc.stdout + proc.stderr
    assert not logs_in(mysql_params, name, published)
    assert logs_in(mysql_params, name, password)

    with (
        pymysql.connect(
            host=mysql_params.host, port=mysql_params.port, user=name, password=password
        ) as conn,
        conn.cursor() as cur,
    ):
        cur.execute("SHOW GRANTS FOR CURRENT_USER()")
        rights = set(server_check.write_rights([row[0] for row in cur.fetchall()]))
        assert rights == {
            "CREATE USER on *.*",
            r"ALL PRIVILEGES on `tolvenarch\_test\_%`.*",
            r"GRANT OPTION on `tolvenarch\_test\_%`.*",
        }
        with pytest.raises(pymysql.err.OperationalError) as refused:
            cur.execute(f"CREATE DATABASE tv_outside_{secrets.token_hex(4)}")
        assert refused.value.args[0] == 1044

    # A second run keeps the password.
    assert common("tolvenarch_ensure_mysql", env).returncode == 0
    assert kept.read_text().strip() == password


def test_demo_works_without_pyenv_and_retires_the_published_account(
    old_account, mysql_params, tmp_path
):
    """On a clone that is set up, with only the system's folders on PATH: the
    demo loads the sample as the server's root, makes no test account, and
    drops one whose password is public."""
    proc = common("tolvenarch_venv_current", managed_env(tmp_path))
    if proc.returncode != 0:
        pytest.skip(".venv does not hold a build of the current sources")
    name, published = old_account
    database, reader = (
        f"tolvenarch_test_demo_{secrets.token_hex(4)}",
        f"tv_reader_{secrets.token_hex(4)}",
    )
    env = managed_env(
        tmp_path,
        PATH="/usr/local/bin:/usr/bin:/bin",
        TOLVENARCH_TEST_ACCOUNT=name,
        TOLVENARCH_DEMO_DATABASE=database,
        TOLVENARCH_DEMO_READER=reader,
    )
    question = "How many orders were placed in 2024?"
    try:
        runs = [
            subprocess.run(
                [str(ROOT / "scripts" / "demo"), "--offline", question],
                capture_output=True,
                text=True,
                timeout=300,
                env=env,
            )
            for _ in range(2)
        ]
        for proc in runs:
            assert proc.returncode == 0, proc.stdout + proc.stderr
            assert "Answer (offline stand-in model): 97 orders were placed in 2024." in proc.stdout
            assert "test account" not in proc.stderr and "CPython" not in proc.stderr
        assert "has a password that is public; dropping it" in runs[0].stderr
        assert root_sql(f"SELECT Host FROM mysql.user WHERE User = '{name}'") == ""
        assert f"Sample database '{database}' loaded on " in runs[0].stdout
        # Loaded again only when it is not intact.
        assert f"Sample database '{database}' is intact on " in runs[1].stdout
    finally:
        root_sql(f"DROP DATABASE IF EXISTS `{database}`")
        for host in root_sql(f"SELECT Host FROM mysql.user WHERE User = '{reader}'").split():
            root_sql(f"DROP USER '{reader}'@'{host}'")


@pytest.mark.parametrize(
    "selection, needs",
    [
        (["tests/test_layers.py"], False),
        (["tests/test_demo_safety.py", "-k", "greeting_of_the_real_server"], True),
    ],
    ids=["no-server", "server"],
)
def test_scripts_test_sets_the_server_up_only_for_a_test_that_needs_it(tmp_path, selection, needs):
    proc = common("tolvenarch_venv_current", managed_env(tmp_path))
    if proc.returncode != 0:
        pytest.skip(".venv does not hold a build of the current sources")
    # A server that is not there: only a run that needs none gets through.
    env = managed_env(
        tmp_path, TOLVENARCH_MYSQL_HOST="127.0.0.1", TOLVENARCH_MYSQL_PORT=str(closed_port())
    )
    proc = subprocess.run(
        [str(ROOT / "scripts" / "test"), "-q", "-p", "no:cacheprovider", *selection],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
        cwd=ROOT,
    )
    if needs:
        assert proc.returncode == 1, proc.stdout + proc.stderr
        assert "error: nothing accepts connections at 127.0.0.1:" in proc.stderr
    else:
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert "no selected test needs the MySQL server" in proc.stderr


def test_tests_that_use_the_server_carry_the_marker(tmp_path):
    report = tmp_path / "needed"
    for selection, expected in (
        (["tests/test_layers.py"], "no"),
        (["tests/test_demo.py", "-k", "ipv6"], "yes"),
        (["tests/test_demo.py", "-m", "not mysql"], "no"),
    ):
        proc = subprocess.run(
            [
                sys.executable,
                "-m",
                "pytest",
                "--collect-only",
                "-q",
                "-p",
                "no:cacheprovider",
                *selection,
            ],
            capture_output=True,
            text=True,
            timeout=300,
            cwd=ROOT,
            env=dict(os.environ, TOLVENARCH_SERVER_NEEDED_FILE=str(report)),
        )
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert report.read_text() == expected + "\n", selection


@pytest.mark.parametrize(
    "args, needed",
    [
        (["tests/test_web_page.py"], True),
        (["tests/test_web_page.py", "-qq", "-k", "unknown"], True),
        (["tests", "-v", "-k", "readme_names_the_page"], True),
        (["tests/test_layers.py", "-q"], False),
        (["tests", "-k", "no_test_is_called_this"], False),
    ],
    ids=["browser-file", "quiet", "verbose-selected", "other-file", "none-selected"],
)
def test_chromium_is_set_up_only_for_a_selected_browser_test(args, needed):
    proc = subprocess.run(
        [
            "bash",
            "-c",
            'source "$1" && source "$2" && tolvenarch_needs_browser "${@:3}"',
            "_",
            str(ROOT / "scripts" / "_common.sh"),
            str(ROOT / "scripts" / "_browser.sh"),
            sys.executable,
            "-m",
            "pytest",
            *args,
        ],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=ROOT,
    )
    assert proc.returncode == (0 if needed else 1), proc.stderr

"""Fixtures shared by the whole suite.

``standins``
    A fresh `support.standins.StandIns` tree under ``tmp_path``: stand-in
    LangChain packages to put first on a scenario's path.
``mysql_params``
    (session) `support.mysql.MySQLParams` of the test server; the test is
    skipped when the server is unreachable, and fails instead when ``CI`` is
    set.
``mysql_database``
    A `support.mysql.MySQLDatabase` of its own for the test, dropped
    afterwards.

A test that uses ``mysql_params`` (directly or through another fixture)
carries the ``mysql`` marker; scripts/test sets the server up only when a
selected test carries it (``TOLVENARCH_SERVER_NEEDED_FILE`` receives "yes"
or "no" after the collection).

Scenarios in fresh interpreters: ``from support.scenario import run_scenario``.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from support.mysql import MySQLDatabase, MySQLParams, unreachable_reason  # noqa: E402
from support.scenario import extension_dir  # noqa: E402
from support.standins import StandIns  # noqa: E402

STRESS = Path(__file__).resolve().parent / "stress"


def pytest_addoption(parser):
    parser.addoption(
        "--stress",
        action="store_true",
        help="run the stress tests under tests/stress (and only those)",
    )


def pytest_ignore_collect(collection_path, config):
    # The stress tests run on their own, with --stress; the normal run
    # leaves them out.
    path = Path(collection_path).resolve()
    inside = path == STRESS or STRESS in path.parents
    if config.getoption("--stress"):
        return None if inside or path.is_dir() or path.name == "conftest.py" else True
    return True if inside else None


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # Before -m selects: "-m mysql" and "-m 'not mysql'" see the marker.
    for item in items:
        if "mysql_params" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.mysql)


def pytest_collection_finish(session):
    report = os.environ.get("TOLVENARCH_SERVER_NEEDED_FILE")
    if report:
        needed = any(item.get_closest_marker("mysql") for item in session.items)
        Path(report).write_text("yes\n" if needed else "no\n")


def pytest_report_header(config):
    found = extension_dir()
    return f"tolvenarch extension: {found or 'NOT FOUND on sys.path'}"


@pytest.fixture
def standins(tmp_path) -> StandIns:
    return StandIns(tmp_path / "standins")


@pytest.fixture(scope="session")
def mysql_params() -> MySQLParams:
    params = MySQLParams.from_environment()
    reason = unreachable_reason(params)
    if reason is not None:
        if os.environ.get("CI"):
            pytest.fail(reason + " (CI is set, so this is not skipped)", pytrace=False)
        pytest.skip(reason)
    return params


@pytest.fixture
def mysql_database(mysql_params):
    database = MySQLDatabase(mysql_params)
    try:
        yield database
    finally:
        database.drop()

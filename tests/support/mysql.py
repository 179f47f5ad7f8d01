"""The MySQL-protocol server that the real-server tests use, reached with
PyMySQL under an administrator account.

The server is named by ``TOLVENARCH_MYSQL_HOST``, ``TOLVENARCH_MYSQL_PORT``,
``TOLVENARCH_MYSQL_USER`` and ``TOLVENARCH_MYSQL_PASSWORD`` (defaults
127.0.0.1, 3306, root and an empty password).
"""

from __future__ import annotations

import dataclasses
import os
import secrets
from typing import Any

import pymysql


@dataclasses.dataclass(frozen=True)
class MySQLParams:
    """Where the server is and the administrator account to use."""

    host: str
    port: int
    user: str
    password: str

    @classmethod
    def from_environment(cls) -> MySQLParams:
        return cls(
            host=os.environ.get("TOLVENARCH_MYSQL_HOST", "127.0.0.1"),
            port=int(os.environ.get("TOLVENARCH_MYSQL_PORT", "3306")),
            user=os.environ.get("TOLVENARCH_MYSQL_USER", "root"),
            password=os.environ.get("TOLVENARCH_MYSQL_PASSWORD", ""),
        )

    @property
    def host_port(self) -> str:
        """ "host:port", the host part of a connection URI."""
        return f"{self.host}:{self.port}"

    def connect(self, **options: Any) -> pymysql.connections.Connection:
        """A new autocommit connection under the administrator account."""
        return pymysql.connect(
            host=self.host,
            port=self.port,
            user=self.user,
            password=self.password,
            autocommit=True,
            connect_timeout=5,
            **options,
        )


class MySQLDatabase:
    """A database of its own for one test, dropped again by `drop`.

    ``name`` is the database's name; ``execute`` runs SQL in it under the
    administrator account; ``create_user`` adds an account with every
    privilege on it (dropped with the database); ``uri`` gives the
    SQLAlchemy URI that reaches it.
    """

    def __init__(self, params: MySQLParams, prefix: str = "tolvenarch_test"):
        self.params = params
        self.name = f"{prefix}_{secrets.token_hex(6)}"
        self._users: list[str] = []
        with params.connect() as conn, conn.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{self.name}` CHARACTER SET utf8mb4")

    def execute(self, sql: str, args: Any = None) -> list[tuple]:
        """Run one statement in this database; returns the rows it gives."""
        with self.params.connect(database=self.name) as conn, conn.cursor() as cur:
            cur.execute(sql, args)
            return list(cur.fetchall())

    def create_user(self, password: str = "secret") -> str:
        """A new account (``'name'@'%'``) that may do anything in this
        database; returns its name."""
        user = f"tv_{secrets.token_hex(6)}"
        with self.params.connect() as conn, conn.cursor() as cur:
            cur.execute("CREATE USER %s@'%%' IDENTIFIED BY %s", (user, password))
            self._users.append(user)
            # In a database grant "_" matches any character: escaped, the
            # grant names this database only.
            pattern = self.name.replace("_", "\\_")
            cur.execute(f"GRANT ALL PRIVILEGES ON `{pattern}`.* TO %s@'%%'", (user,))
        return user

    def uri(self, user: str | None = None, password: str | None = None) -> str:
        """ "mysql+pymysql://user:password@host:port/name", by default with
        the administrator account."""
        user = self.params.user if user is None else user
        password = self.params.password if password is None else password
        return f"mysql+pymysql://{user}:{password}@{self.params.host_port}/{self.name}"

    def drop(self) -> None:
        with self.params.connect() as conn, conn.cursor() as cur:
            for user in self._users:
                cur.execute("DROP USER IF EXISTS %s@'%%'", (user,))
            cur.execute(f"DROP DATABASE IF EXISTS `{self.name}`")


def unreachable_reason(params: MySQLParams) -> str | None:
    """Why the server cannot be used, or ``None`` when it answers."""
    try:
        with params.connect() as conn, conn.cursor() as cur:
            cur.execute("SELECT 1")
    except pymysql.MySQLError as exc:
        return f"MySQL server at {params.host_port} (user {params.user!r}) is unreachable: {exc}"
    return None

"""The demo's sample database: a small invented shop with customers, products,
orders and order items.

The rows come from a fixed seed, so every load gives the same database (the
quickstart's answers stay true)::

    python examples/sample_shop.py

The loader only writes to a database that it made itself: one that does not
exist yet is created and marked as the loader's (a table of its own,
"tolvenarch_sample_shop"); one that it marked is loaded afresh, its four
tables dropped and made again, unless it still holds exactly the sample's
rows, which are then left as they are. Any other database is refused and left
as it is, whatever it holds. A database that the loader created is dropped
again when the rest of its set-up fails.

The loader writes only to a primary server: one with read_only (or
super_read_only) on, or one that replicates from another (SHOW REPLICA
STATUS), is refused before anything is written, with exit status 2. A write
there would be a transaction of the replica's own, which breaks replication.

The server and account come from TOLVENARCH_MYSQL_HOST, _PORT, _USER and
_PASSWORD (defaults 127.0.0.1, 3306, root, empty password), or with
TOLVENARCH_MYSQL_SOCKET from that local socket (where a stock Debian server
lets the system's root in as the server's root); the database name from
TOLVENARCH_DEMO_DATABASE (default tolvenarch_demo). The account needs the
right to create that database and tables in it.

With TOLVENARCH_DEMO_READER set, the load also creates (or refreshes) that
account, for the loading connection's own client host only (not "%"; over a
socket, for 127.0.0.1, where the questions come from over TCP), with
the right to read the four tables and nothing else: the agent runs SQL that
a model wrote, so the demo asks its questions through that account. Its
password is TOLVENARCH_DEMO_READER_PASSWORD, or else a random one kept outside
the repository (see demo_account.py). On MariaDB each statement of the account
stops after TOLVENARCH_DEMO_STATEMENT_TIME seconds (default 10; 0 for no
limit). The loading account then also needs the right to create users and
grant SELECT.
"""

from __future__ import annotations

import contextlib
import dataclasses
import datetime
import os
import random
import re
import sys
from decimal import Decimal
from typing import Any

import pymysql
from demo_account import DEFAULT_READER, reader_password
from server_check import ServerCheckFailed, check_greeting, host_port, write_rights

DEFAULT_DATABASE = "tolvenarch_demo"

# Orders per year. Uneven on purpose, so that a wrong year gives a wrong count.
ORDERS_PER_YEAR = {2022: 61, 2023: 84, 2024: 97}

SEED = 20240611

SCHEMA = (
    """CREATE TABLE customers (
        id INT PRIMARY KEY,
        name VARCHAR(100) NOT NULL,
        email VARCHAR(200) NOT NULL UNIQUE,
        country VARCHAR(60) NOT NULL,
        joined_on DATE NOT NULL
    )""",
    """CREATE TABLE products (
        id INT PRIMARY KEY,
        name VARCHAR(100) NOT NULL UNIQUE,
        category VARCHAR(40) NOT NULL,
        price DECIMAL(8, 2) NOT NULL
    )""",
    """CREATE TABLE orders (
        id INT PRIMARY KEY,
        customer_id INT NOT NULL,
        ordered_on DATE NOT NULL,
        status VARCHAR(20) NOT NULL,
        FOREIGN KEY (customer_id) REFERENCES customers (id)
    )""",
    """CREATE TABLE order_items (
        id INT PRIMARY KEY,
        order_id INT NOT NULL,
        product_id INT NOT NULL,
        quantity INT NOT NULL,
        unit_price DECIMAL(8, 2) NOT NULL,
        FOREIGN KEY (order_id) REFERENCES orders (id),
        FOREIGN KEY (product_id) REFERENCES products (id)
    )""",
)

# Children first, so that the foreign keys never stand in the way.
TABLES = ("order_items", "orders", "products", "customers")

FIRST_NAMES = (
    "Ada",
    "Bruno",
    "Chiara",
    "Dmitri",
    "Elif",
    "Farid",
    "Greta",
    "Hugo",
    "Ines",
    "Jonas",
    "Kaito",
    "Lena",
    "Mateo",
    "Nadia",
    "Oskar",
    "Priya",
    "Quentin",
    "Rosa",
    "Samir",
    "Tove",
    "Ugo",
    "Vera",
    "Wanda",
    "Yusuf",
)
LAST_NAMES = (
    "Albrecht",
    "Baptiste",
    "Castell",
    "Duarte",
    "Eriksen",
    "Fontaine",
    "Galli",
    "Hartmann",
    "Ivanova",
    "Jansen",
    "Kowalski",
    "Lindqvist",
    "Moreau",
    "Novak",
    "Okafor",
    "Petrov",
)
COUNTRIES = ("Germany", "France", "Spain", "Italy", "Netherlands", "Sweden", "Poland")

PRODUCTS = (
    ("The Quiet Orchard", "Books", "18.50"),
    ("Maps of Small Rivers", "Books", "24.00"),
    ("A Year of Soups", "Books", "29.90"),
    ("Letters from the Lighthouse", "Books", "15.75"),
    ("Cast-iron skillet", "Kitchen", "42.00"),
    ("Bamboo cutting board", "Kitchen", "19.90"),
    ("Enamel teapot", "Kitchen", "34.50"),
    ("Chef's knife", "Kitchen", "64.00"),
    ("Stoneware mug", "Kitchen", "9.80"),
    ("Pruning shears", "Garden", "27.40"),
    ("Seed starter kit", "Garden", "12.90"),
    ("Watering can", "Garden", "22.00"),
    ("Dot-grid notebook", "Stationery", "11.20"),
    ("Fountain pen", "Stationery", "48.00"),
    ("Ink bottle, blue-black", "Stationery", "8.60"),
    ("Desk lamp", "Stationery", "39.00"),
    ("Wooden puzzle", "Toys", "16.40"),
    ("Kite", "Toys", "25.00"),
    ("Marble run", "Toys", "54.90"),
    ("Plush otter", "Toys", "21.30"),
)

STATUSES = ("delivered", "delivered", "delivered", "shipped", "returned")


@dataclasses.dataclass(frozen=True)
class ShopRows:
    """The rows of the four tables, as tuples in column order."""

    customers: list[tuple[Any, ...]]
    products: list[tuple[Any, ...]]
    orders: list[tuple[Any, ...]]
    order_items: list[tuple[Any, ...]]


def generate() -> ShopRows:
    """The sample shop's rows, the same on every call."""
    # Only randrange and random() are used: their sequences for a seed are
    # stable across Python versions.
    rng = random.Random(SEED)

    customers: list[tuple[Any, ...]] = []
    used: set[tuple[str, str]] = set()
    while len(customers) < 30:
        first = FIRST_NAMES[rng.randrange(len(FIRST_NAMES))]
        last = LAST_NAMES[rng.randrange(len(LAST_NAMES))]
        if (first, last) in used:
            continue
        used.add((first, last))
        ident = len(customers) + 1
        joined = datetime.date(2021, 1, 1) + datetime.timedelta(days=rng.randrange(730))
        customers.append(
            (
                ident,
                f"{first} {last}",
                f"{first.lower()}.{last.lower()}@example.com",
                COUNTRIES[rng.randrange(len(COUNTRIES))],
                joined,
            )
        )

    products = [
        (ident, name, category, Decimal(price))
        for ident, (name, category, price) in enumerate(PRODUCTS, start=1)
    ]

    dated: list[tuple[datetime.date, int]] = []
    for year, count in ORDERS_PER_YEAR.items():
        start = datetime.date(year, 1, 1)
        days = (datetime.date(year + 1, 1, 1) - start).days
        for _ in range(count):
            # Some customers buy far more than others.
            customer = 1 + min(rng.randrange(30), rng.randrange(30))
            dated.append((start + datetime.timedelta(days=rng.randrange(days)), customer))
    dated.sort()

    orders: list[tuple[Any, ...]] = []
    order_items: list[tuple[Any, ...]] = []
    for ident, (day, customer) in enumerate(dated, start=1):
        orders.append((ident, customer, day, STATUSES[rng.randrange(len(STATUSES))]))
        chosen: list[int] = []
        for _ in range(1 + rng.randrange(3)):
            product = 1 + rng.randrange(len(products))
            if product in chosen:
                continue
            chosen.append(product)
            price = products[product - 1][3]
            # Every fifth line is sold at a tenth off.
            if rng.random() < 0.2:
                price = (price * Decimal("0.9")).quantize(Decimal("0.01"))
            order_items.append((len(order_items) + 1, ident, product, 1 + rng.randrange(4), price))
    return ShopRows(customers, products, orders, order_items)


def check_database_name(name: str) -> str:
    """The name itself if it is safe to put between backticks."""
    if not re.fullmatch(r"[A-Za-z0-9_]{1,64}", name):
        raise ValueError(f"database name {name!r} must be 1 to 64 letters, digits or underscores")
    return name


# Marks a database as the loader's own: the loader writes only to those.
MARKER_TABLE = "tolvenarch_sample_shop"
MARKER_NOTE = "made by the tolvenarch sample shop loader, which may drop and reload it"

DEFAULT_STATEMENT_TIME = 10


class ForeignDatabase(Exception):
    """The database exists and the loader did not make it."""

    def __init__(self, database: str) -> None:
        super().__init__(
            f"database '{database}' already exists and was not made by this loader, so it "
            "is left untouched; name a new database with TOLVENARCH_DEMO_DATABASE "
            "(or drop this one yourself if nothing in it is needed)"
        )


class NotPrimary(Exception):
    """The server is read-only or a replica: the loader writes nothing."""

    def __init__(self, reason: str) -> None:
        super().__init__(
            f"{reason}; the loader writes only to a primary server, never to a read-only "
            "server or a replica (point TOLVENARCH_MYSQL_HOST at the primary)"
        )


def is_ours(cur: Any, database: str) -> bool | None:
    """Whether `database` carries the loader's mark; ``None`` when the
    account sees no database of that name."""
    cur.execute(
        "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = %s",
        (database,),
    )
    if not cur.fetchall():
        return None
    cur.execute(
        "SELECT COUNT(*) FROM information_schema.TABLES"
        " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s",
        (database, MARKER_TABLE),
    )
    return bool(cur.fetchone()[0])


def holds_sample(cur: Any, database: str, rows: ShopRows) -> bool:
    """Whether `database` holds the four sample tables, its mark and nothing
    else, with exactly the sample's rows: loading it again changes nothing."""
    cur.execute(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s",
        (database,),
    )
    if sorted(name for (name,) in cur.fetchall()) != sorted((*TABLES, MARKER_TABLE)):
        return False
    for table in TABLES:
        cur.execute(f"SELECT * FROM `{database}`.`{table}` ORDER BY id")
        if list(cur.fetchall()) != getattr(rows, table):
            return False
    return True


def _first_rows(cur: Any, statements: tuple[str, ...]) -> list[Any] | None:
    """The rows of the first statement that the server knows; ``None`` when
    the account may not run it."""
    for statement in statements:
        try:
            cur.execute(statement)
        except pymysql.err.ProgrammingError as exc:
            if exc.args[0] == 1064:  # an older server's syntax: try the next
                continue
            raise
        except pymysql.err.OperationalError as exc:
            if exc.args[0] in (1227, 1142, 1044):  # access denied
                return None
            raise
        return list(cur.fetchall())
    return None


def check_primary(cur: Any, where: str) -> None:
    """Raises `NotPrimary` for a server that is read-only or a replica."""
    cur.execute("SHOW GLOBAL VARIABLES WHERE Variable_name IN ('read_only', 'super_read_only')")
    for name, value in cur.fetchall():
        # Newer MariaDB has more values than ON and OFF: each one but OFF
        # stops writes.
        if str(value).upper() not in ("OFF", "0"):
            raise NotPrimary(f"the server at {where} has {name} on")
    # Without the right to see it (SLAVE MONITOR or REPLICATION CLIENT) an
    # account cannot tell; such an account has no SUPER either, so read_only
    # on a replica stops its writes anyway.
    replication = _first_rows(
        cur, ("SHOW ALL REPLICAS STATUS", "SHOW REPLICA STATUS", "SHOW SLAVE STATUS")
    )
    if replication:
        raise NotPrimary(
            f"the server at {where} is a replica (SHOW REPLICA STATUS names its source)"
        )


def load(
    connection: pymysql.connections.Connection, database: str, where: str = "the server"
) -> tuple[ShopRows, bool]:
    """Creates `database` with the sample rows, or loads them afresh into a
    database that this loader made, unless it holds them already. Raises
    `NotPrimary` for a read-only server or a replica and `ForeignDatabase`
    for any other existing database, before writing anything. Returns the
    rows and whether they were written."""
    check_database_name(database)
    rows = generate()
    with connection.cursor() as cur:
        check_primary(cur, where)
        ours = is_ours(cur, database)
        if ours is False:
            raise ForeignDatabase(database)
        if ours and holds_sample(cur, database, rows):
            return rows, False
        created = False
        try:
            if ours is None:
                # No IF NOT EXISTS: a database that appeared meanwhile, or one
                # this account cannot see, makes this fail instead of being
                # written to.
                cur.execute(f"CREATE DATABASE `{database}` CHARACTER SET utf8mb4")
                created = True
                cur.execute(f"USE `{database}`")
                # A primary key, which Galera and some servers' settings demand.
                cur.execute(
                    f"CREATE TABLE `{MARKER_TABLE}` "
                    "(id INT PRIMARY KEY, note VARCHAR(200) NOT NULL)"
                )
                cur.execute(f"INSERT INTO `{MARKER_TABLE}` VALUES (1, %s)", (MARKER_NOTE,))
            cur.execute(f"USE `{database}`")
            for table in TABLES:
                cur.execute(f"DROP TABLE IF EXISTS `{table}`")
            for statement in SCHEMA:
                cur.execute(statement)
            for table in reversed(TABLES):
                values: list[tuple[Any, ...]] = getattr(rows, table)
                marks = ", ".join(["%s"] * len(values[0]))
                cur.executemany(f"INSERT INTO `{table}` VALUES ({marks})", values)
            connection.commit()
        except BaseException:
            # Left behind, a half-made database would be refused as foreign
            # on the next run.
            if created:
                with contextlib.suppress(pymysql.MySQLError):
                    connection.rollback()
                    cur.execute(f"DROP DATABASE IF EXISTS `{database}`")
            raise
    return rows, True


def client_host(connection: pymysql.connections.Connection) -> str:
    """The host part of the account name under which the server sees this
    connection: the demo's questions come from the same place. Over a local
    socket that is "localhost", and the questions come over TCP from
    127.0.0.1."""
    if connection.unix_socket:
        return "127.0.0.1"
    with connection.cursor() as cur:
        cur.execute("SELECT USER()")
        user: str = cur.fetchone()[0]
    return user.rpartition("@")[2] or "localhost"


def statement_time() -> int:
    value = os.environ.get("TOLVENARCH_DEMO_STATEMENT_TIME", str(DEFAULT_STATEMENT_TIME))
    try:
        seconds = int(value)
    except ValueError:
        seconds = -1
    if seconds < 0:
        raise ValueError(
            f"TOLVENARCH_DEMO_STATEMENT_TIME={value!r} is not a whole number of seconds"
        )
    return seconds


def grant_reader(
    connection: pymysql.connections.Connection,
    database: str,
    reader: str,
    password: str,
    seconds: int = DEFAULT_STATEMENT_TIME,
) -> str:
    """Gives `reader` (created if needed, for this connection's client host)
    the right to read the sample shop's tables only, each statement limited
    to `seconds` on MariaDB (0: no limit). Returns the account's host."""
    check_database_name(database)
    if not re.fullmatch(r"[A-Za-z0-9_]{1,32}", reader):
        raise ValueError(f"reader name {reader!r} must be 1 to 32 letters, digits or underscores")
    host = client_host(connection)
    with connection.cursor() as cur:
        try:
            cur.execute("SHOW GRANTS FOR %s@%s", (reader, host))
            rights = write_rights([str(row[0]) for row in cur.fetchall()])
        except pymysql.err.MySQLError as exc:
            if exc.args[0] != 1141:  # no such account
                raise
            rights = []
        if rights:
            # Its password and rights are about to be replaced: never those
            # of an account that was more than a reader.
            raise ValueError(
                f"account {reader}@{host} exists and may change data ({rights[0]}); the "
                "loader leaves it alone. Name another account with TOLVENARCH_DEMO_READER"
            )
        cur.execute("SELECT VERSION()")
        limit = ""
        if "mariadb" in cur.fetchone()[0].lower():
            limit = f" WITH MAX_STATEMENT_TIME {seconds}"
        if reader == DEFAULT_READER and host != "%":
            # The demo's reader is for this machine only; one for any host
            # has a password that is public (it stood in this repository).
            cur.execute("DROP USER IF EXISTS %s@'%%'", (reader,))
        cur.execute(
            "CREATE USER IF NOT EXISTS %s@%s IDENTIFIED BY %s" + limit, (reader, host, password)
        )
        cur.execute("ALTER USER %s@%s IDENTIFIED BY %s" + limit, (reader, host, password))
        # Only what this load grants below: no older right stays behind.
        cur.execute("REVOKE ALL PRIVILEGES, GRANT OPTION FROM %s@%s", (reader, host))
        # Table by table, so the loader's mark stays out of the agent's sight.
        for table in TABLES:
            cur.execute(f"GRANT SELECT ON `{database}`.`{table}` TO %s@%s", (reader, host))
    connection.commit()
    return host


class _UnixSocketAuth:
    """PyMySQL's handler for MariaDB's unix_socket plugin, the way a stock
    Debian server lets the system's root in: the server checks who is at the
    other end of the socket, and the client sends nothing."""

    def __init__(self, connection: pymysql.connections.Connection) -> None:
        self.connection = connection

    def authenticate(self, packet: Any) -> Any:
        return self.connection._read_packet()


def connect(
    host: str, port: int, user: str, password: str, socket_path: str | None
) -> pymysql.connections.Connection:
    options: dict[str, Any] = dict(
        user=user, password=password, connect_timeout=10, read_timeout=60, write_timeout=60
    )
    if socket_path:
        return pymysql.connect(
            unix_socket=socket_path,
            auth_plugin_map={"unix_socket": _UnixSocketAuth},
            **options,
        )
    check_greeting(host, port, timeout=10)
    return pymysql.connect(host=host, port=port, **options)


def main() -> int:
    host = os.environ.get("TOLVENARCH_MYSQL_HOST", "127.0.0.1")
    port = int(os.environ.get("TOLVENARCH_MYSQL_PORT", "3306"))
    user = os.environ.get("TOLVENARCH_MYSQL_USER", "root")
    socket_path = os.environ.get("TOLVENARCH_MYSQL_SOCKET")
    database = os.environ.get("TOLVENARCH_DEMO_DATABASE", DEFAULT_DATABASE)
    reader = os.environ.get("TOLVENARCH_DEMO_READER")
    where = socket_path or host_port(host, port)
    try:
        check_database_name(database)
        connection = connect(
            host, port, user, os.environ.get("TOLVENARCH_MYSQL_PASSWORD", ""), socket_path
        )
        with connection:
            rows, written = load(connection, database, where)
            if reader:
                grant_reader(
                    connection,
                    database,
                    reader,
                    reader_password(create=True),
                    statement_time(),
                )
    except NotPrimary as exc:
        print(f"Could not load the sample database: {exc}", file=sys.stderr)
        return 2
    except (ValueError, ServerCheckFailed, ForeignDatabase, OSError, pymysql.MySQLError) as exc:
        print(f"Could not load the sample database: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Nothing is committed before the load is complete; scripts/demo
        # prints the one "interrupted" line.
        return 130
    print(
        f"Sample database '{database}' {'loaded on' if written else 'is intact on'} {where}: "
        f"{len(rows.customers)} customers, {len(rows.products)} products, "
        f"{len(rows.orders)} orders, {len(rows.order_items)} order items."
    )
    if reader:
        print(f"Read-only account for the questions: {reader}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

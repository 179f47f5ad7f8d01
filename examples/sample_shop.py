"""The demo's sample database: a small invented shop with customers, products,
orders and order items.

The rows come from a fixed seed, so every load gives the same database (the
quickstart's answers stay true). Loading again drops and recreates the four
tables, so it is safe to repeat::

    python examples/sample_shop.py

The server and account come from TOLVENARCH_MYSQL_HOST, _PORT, _USER and
_PASSWORD (defaults 127.0.0.1, 3306, root, empty password), the database name
from TOLVENARCH_DEMO_DATABASE (default tolvenarch_demo); the account needs the
right to create that database and tables in it.

With TOLVENARCH_DEMO_READER set, the load also creates (or refreshes) that
account with the password TOLVENARCH_DEMO_READER_PASSWORD and the right to
read the sample database and nothing else: the agent runs SQL that a model
wrote, so the demo asks its questions through that account. The loading
account then also needs the right to create users and grant SELECT.
"""

from __future__ import annotations

import dataclasses
import datetime
import os
import random
import re
import sys
from decimal import Decimal
from typing import Any

import pymysql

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
    "Ada", "Bruno", "Chiara", "Dmitri", "Elif", "Farid", "Greta", "Hugo",
    "Ines", "Jonas", "Kaito", "Lena", "Mateo", "Nadia", "Oskar", "Priya",
    "Quentin", "Rosa", "Samir", "Tove", "Ugo", "Vera", "Wanda", "Yusuf",
)
LAST_NAMES = (
    "Albrecht", "Baptiste", "Castell", "Duarte", "Eriksen", "Fontaine",
    "Galli", "Hartmann", "Ivanova", "Jansen", "Kowalski", "Lindqvist",
    "Moreau", "Novak", "Okafor", "Petrov",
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
        customers.append((
            ident,
            f"{first} {last}",
            f"{first.lower()}.{last.lower()}@example.com",
            COUNTRIES[rng.randrange(len(COUNTRIES))],
            joined,
        ))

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
            order_items.append(
                (len(order_items) + 1, ident, product, 1 + rng.randrange(4), price)
            )
    return ShopRows(customers, products, orders, order_items)


def check_database_name(name: str) -> str:
    """The name itself if it is safe to put between backticks."""
    if not re.fullmatch(r"[A-Za-z0-9_]{1,64}", name):
        raise ValueError(
            f"database name {name!r} must be 1 to 64 letters, digits or underscores"
        )
    return name


def load(connection: pymysql.connections.Connection, database: str) -> ShopRows:
    """Creates `database` if needed and (re)creates the four tables in it with
    the sample rows. Returns the rows loaded."""
    check_database_name(database)
    rows = generate()
    with connection.cursor() as cur:
        cur.execute(f"CREATE DATABASE IF NOT EXISTS `{database}` CHARACTER SET utf8mb4")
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
    return rows


READER_HOSTS = ("%", "localhost")


def grant_reader(
    connection: pymysql.connections.Connection, database: str, reader: str, password: str
) -> None:
    """Gives `reader` (created if needed) the right to read `database` only."""
    check_database_name(database)
    if not re.fullmatch(r"[A-Za-z0-9_]{1,32}", reader):
        raise ValueError(f"reader name {reader!r} must be 1 to 32 letters, digits or underscores")
    with connection.cursor() as cur:
        for host in READER_HOSTS:
            cur.execute("CREATE USER IF NOT EXISTS %s@%s IDENTIFIED BY %s", (reader, host, password))
            cur.execute("ALTER USER %s@%s IDENTIFIED BY %s", (reader, host, password))
            cur.execute(f"GRANT SELECT ON `{database}`.* TO %s@%s", (reader, host))
    connection.commit()


def main() -> int:
    host = os.environ.get("TOLVENARCH_MYSQL_HOST", "127.0.0.1")
    port = int(os.environ.get("TOLVENARCH_MYSQL_PORT", "3306"))
    user = os.environ.get("TOLVENARCH_MYSQL_USER", "root")
    database = os.environ.get("TOLVENARCH_DEMO_DATABASE", DEFAULT_DATABASE)
    try:
        check_database_name(database)
        connection = pymysql.connect(
            host=host,
            port=port,
            user=user,
            password=os.environ.get("TOLVENARCH_MYSQL_PASSWORD", ""),
            connect_timeout=10,
        )
        with connection:
            rows = load(connection, database)
            reader = os.environ.get("TOLVENARCH_DEMO_READER")
            if reader:
                grant_reader(
                    connection, database, reader,
                    os.environ.get("TOLVENARCH_DEMO_READER_PASSWORD", ""),
                )
    except (ValueError, pymysql.MySQLError) as exc:
        print(f"Could not load the sample database: {exc}", file=sys.stderr)
        return 1
    print(
        f"Sample database '{database}' loaded on {host}:{port}: "
        f"{len(rows.customers)} customers, {len(rows.products)} products, "
        f"{len(rows.orders)} orders, {len(rows.order_items)} order items."
    )
    if reader:
        print(f"Read-only account for the questions: {reader}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

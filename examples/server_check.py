"""Checks made before the database is opened through the module.

`check_greeting` waits a bounded time for the greeting that a MySQL-protocol
server sends as soon as a client connects. PyMySQL's `connect_timeout` covers
only the TCP connect, and LangChain's `SQLDatabase.from_uri` (which
`DatabaseConnector` calls) sets no read timeout, so an address that accepts
TCP but never speaks MySQL (an HTTP server, a wrong port) would keep the open
waiting for good. Checking first turns that into one line saying what
answered at the address.

`write_rights` lists what an account may do beyond reading, from SHOW GRANTS.
"""

from __future__ import annotations

import re
import socket
import time
from typing import Any

# First byte of the greeting's payload: protocol version 10, which every
# MySQL and MariaDB server since 3.21 sends.
PROTOCOL_VERSION = 10
ERROR_PACKET = 0xFF


class ServerCheckFailed(Exception):
    """What answered, or did not, at the address; one line."""


def _receive(sock: socket.socket, count: int, deadline: float) -> bytes:
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(count - len(data))
        except TimeoutError:
            break
        if not chunk:
            break
        data += chunk
    return data


def host_port(host: str, port: int) -> str:
    """ "host:port", with an IPv6 address in brackets as URIs write it."""
    if ":" in host and not host.startswith("["):
        return f"[{host}]:{port}"
    return f"{host}:{port}"


def check_greeting(host: str, port: int, timeout: float = 5.0) -> str:
    """The server version that the MySQL server at host:port greets with.
    Raises `ServerCheckFailed` when nothing accepts the connection, nothing
    is said within `timeout` seconds, or what is said is no MySQL greeting."""
    where = host_port(host, port)
    deadline = time.monotonic() + timeout
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except TimeoutError:
        raise ServerCheckFailed(
            f"no answer from {where} within {timeout:g} s (a firewall or the wrong host?)"
        ) from None
    except ConnectionRefusedError:
        raise ServerCheckFailed(
            f"nothing accepts connections at {where} (is the MySQL server running there?)"
        ) from None
    except OSError as exc:
        raise ServerCheckFailed(f"cannot connect to {where}: {exc.strerror or exc}") from None
    with sock:
        # A packet: three bytes of length, one of sequence, then the payload.
        header = _receive(sock, 4, deadline)
        if not header:
            raise ServerCheckFailed(
                f"{where} accepts connections but sent no MySQL server greeting within "
                f"{timeout:g} s: it is not a MySQL server (wrong port?)"
            )
        if header.startswith(b"HTTP") or header.startswith(b"SSH-"):
            what = "an HTTP server" if header.startswith(b"HTTP") else "an SSH server"
            raise ServerCheckFailed(f"{what} answered at {where}, not a MySQL server")
        length = int.from_bytes(header[:3], "little") if len(header) == 4 else 0
        payload = _receive(sock, min(length, 1024), deadline) if length else b""
    if payload[:1] == bytes([ERROR_PACKET]):
        # The server speaks MySQL but turns the client away (too many
        # connections, a host that is blocked, ...): its own words follow.
        message = payload[3:].decode("utf-8", "replace")
        raise ServerCheckFailed(f"the MySQL server at {where} refused the connection: {message}")
    if payload[:1] != bytes([PROTOCOL_VERSION]):
        raise ServerCheckFailed(
            f"{where} answered, but not with a MySQL server greeting: it is not a MySQL server"
        )
    return payload[1:].split(b"\0", 1)[0].decode("ascii", "replace")


# Rights that only read. Everything else an account holds (ALL PRIVILEGES,
# INSERT, DROP, GRANT OPTION, a role, ...) counts as a right to write.
READ_ONLY_RIGHTS = frozenset({"USAGE", "SELECT", "SHOW VIEW", "SHOW DATABASES"})

_GRANT = re.compile(r"^GRANT (?P<rights>.+?) ON (?P<on>.+?) TO (?P<to>.*)$", re.DOTALL)


def write_rights(grants: list[str]) -> list[str]:
    """What the lines of SHOW GRANTS allow beyond reading, each as
    "RIGHT on OBJECT"; empty for an account that may only read."""
    found: list[str] = []
    for line in grants:
        match = _GRANT.match(line.strip())
        if match is None:
            # A role or a proxy: rights that the line does not spell out.
            found.append(line.strip().split(" TO ", 1)[0])
            continue
        # Column lists, as in SELECT (a, b), do not change what a right is.
        rights = re.sub(r"\([^)]*\)", "", match["rights"])
        for right in (part.strip().upper() for part in rights.split(",")):
            if right not in READ_ONLY_RIGHTS:
                found.append(f"{right} on {match['on']}")
        if re.search(r"\bWITH\b.*\bGRANT OPTION\b", match["to"], re.IGNORECASE):
            found.append(f"GRANT OPTION on {match['on']}")
    return found


def account_grants(connection: Any) -> list[str]:
    """The lines of SHOW GRANTS for the account that `connection` (a PyMySQL
    connection) logged in as."""
    with connection.cursor() as cur:
        cur.execute("SHOW GRANTS FOR CURRENT_USER()")
        return [str(row[0]) for row in cur.fetchall()]

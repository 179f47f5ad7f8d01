"""What the tests of the web page share: examples/web.py run as a user runs
it, a plain HTTP client for its API, a TCP relay to a database that can be
cut, and Debian's Chromium driven by Playwright.
"""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any

import pytest

from support.demo import EXAMPLES, ROOT

# Chromium here has no network; what it would fetch by itself stays off.
CHROMIUM_ARGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
]


class WebServer:
    """examples/web.py in a subprocess on a free port of 127.0.0.1."""

    def __init__(self, env: dict[str, str], *args: str) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, str(EXAMPLES / "web.py"), "--port", "0", *args],
            env=env,
            cwd=ROOT,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            stdin=subprocess.DEVNULL,
        )
        self.lines: queue.Queue[str | None] = queue.Queue()
        self.output: list[str] = []
        threading.Thread(target=self._read, daemon=True).start()
        self.url = ""
        self.port = 0
        line = self.wait_for(r"^The page: ", timeout=120)
        match = re.match(r"^The page: (http://127\.0\.0\.1:(\d+)/) \(Ctrl-C stops it\)$", line)
        assert match, self.text()
        self.url, self.port = match[1], int(match[2])

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, pattern: str, timeout: float = 30) -> str:
        """The next line of output that matches `pattern`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"no line like {pattern!r} within {timeout} s:\n{self.text()}")
            if line is None:
                pytest.fail(f"the server ended before a line like {pattern!r}:\n{self.text()}")
            self.output.append(line)
            if re.search(pattern, line):
                return line

    def text(self) -> str:
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.output.append(line)
        return "\n".join(self.output)

    def request(
        self,
        method: str,
        path: str,
        body: bytes | str | None = None,
        headers: dict[str, str] | None = None,
    ) -> tuple[int, dict[str, str], bytes]:
        """Status, headers (lower-case names) and body of one request; the
        Host header is 127.0.0.1:port unless `headers` gives one."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            given = {name.lower(): value for name, value in (headers or {}).items()}
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", given.pop("host", f"127.0.0.1:{self.port}"))
            data = body.encode() if isinstance(body, str) else body
            if data is not None and "transfer-encoding" not in given:
                given.setdefault("content-length", str(len(data)))
            for name, value in given.items():
                connection.putheader(name, value)
            connection.endheaders()
            if data is not None:
                if given.get("transfer-encoding") == "chunked":
                    connection.send(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
                else:
                    connection.send(data)
            response = connection.getresponse()
            return (
                response.status,
                {k.lower(): v for k, v in response.getheaders()},
                response.read(),
            )
        finally:
            connection.close()

    def ask(self, question: Any, **headers: str) -> tuple[int, dict[str, Any]]:
        status, _, body = self.request(
            "POST",
            "/api/ask",
            json.dumps({"question": question}),
            {"Content-Type": "application/json", **headers},
        )
        return status, json.loads(body)

    def stop(self, sig: int = signal.SIGINT, timeout: float = 20) -> tuple[int, str]:
        """Exit status and whole output after `sig`."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"the server did not stop within {timeout} s:\n{self.text()}")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                break
            self.output.append(line)
        return status, "\n".join(self.output)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@contextlib.contextmanager
def web_server(env: dict[str, str], *args: str) -> Iterator[WebServer]:
    server = WebServer(env, *args)
    try:
        yield server
    finally:
        server.close()


class Relay:
    """A TCP relay on 127.0.0.1 to host:port; `cut` stops it and drops every
    connection, as a database server that went away."""

    def __init__(self, host: str, port: int) -> None:
        self.target = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.open: list[socket.socket] = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(source: socket.socket, sink: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        with contextlib.suppress(OSError):
            sink.shutdown(socket.SHUT_WR)

    def cut(self) -> None:
        # Closing alone leaves the port listening while accept() waits.
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            for sock in self.open:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
                sock.close()
            self.open.clear()


# ---------------------------------------------------------------------------
# The browser


def chromium_path() -> str:
    """Chromium's executable: TOLVENARCH_CHROMIUM, or chromium on PATH (which
    scripts/test installs when missing). Without one the browser tests are
    skipped, and fail under CI."""
    found = os.environ.get("TOLVENARCH_CHROMIUM") or shutil.which("chromium")
    if not found:
        reason = "no Chromium (scripts/test installs Debian's chromium)"
        if os.environ.get("CI"):
            pytest.fail(reason + " (CI is set, so this is not skipped)", pytrace=False)
        pytest.skip(reason)
    return found


@contextlib.contextmanager
def chromium() -> Iterator[Any]:
    """A headless Chromium under Playwright. The sanitizer runtime that a
    sanitizer run preloads is kept from the browser and its driver, which are
    none of the project's code."""
    path = chromium_path()
    sync_api = pytest.importorskip("playwright.sync_api")
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        playwright = sync_api.sync_playwright().start()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    try:
        browser = playwright.chromium.launch(
            executable_path=path, headless=True, args=CHROMIUM_ARGS
        )
        try:
            yield browser
        finally:
            browser.close()
    finally:
        playwright.stop()

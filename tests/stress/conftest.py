"""The stress tests: allocation-failure sweeps, leak loops and failing C++
allocations. They run only with ``scripts/test --stress``; each test adds
its figures (points swept, calls made) through the ``figures`` fixture,
and the run lists them at its end."""

from __future__ import annotations

import time

import pytest

_FIGURES: list[tuple[str, str]] = []


@pytest.fixture
def figures(request):
    """``figures(text)`` keeps a line about this test for the summary."""
    start = time.monotonic()
    lines: list[str] = []
    yield lines.append
    elapsed = time.monotonic() - start
    for line in lines or [""]:
        _FIGURES.append(
            (request.node.name, f"{line} ({elapsed:.1f} s)" if line else f"{elapsed:.1f} s")
        )


def pytest_terminal_summary(terminalreporter):
    if _FIGURES:
        terminalreporter.section("stress figures")
        for name, line in _FIGURES:
            terminalreporter.write_line(f"{name}: {line}")

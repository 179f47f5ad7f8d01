"""scripts/demo's command line, checked before any set-up, the build stamp
of scripts/_common.sh that decides whether the package is rebuilt, and the
choice of scripts/test to set up Chromium for the tests selected."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
USAGE = "usage: scripts/demo [--offline] [--verbose] [QUESTION | --web [--port N] [--host H]]\n"


def demo(*args: str) -> subprocess.CompletedProcess[str]:
    # No set-up may run: a PATH without python or a server client shows it.
    return subprocess.run([str(ROOT / "scripts" / "demo"), *args], capture_output=True,
                          text=True, timeout=30, env={"PATH": "/usr/bin:/bin"})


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
    ids=["unknown-option", "writes-are-not-the-demo's", "unknown-short-option", "two-questions",
         "empty-question", "web-and-a-question", "port-without-web", "port-no-number",
         "host-without-value"],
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
        ["bash", "-c", 'source "$1" && _tolvenarch_build_stamp "${@:2}"', "_",
         str(ROOT / "scripts" / "_common.sh"), str(tree), *settings],
        capture_output=True, text=True, timeout=30, check=True)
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


@pytest.mark.parametrize("args, needed", [
    (["tests/test_web_page.py"], True),
    (["tests/test_web_page.py", "-qq", "-k", "unknown"], True),
    (["tests", "-v", "-k", "readme_names_the_page"], True),
    (["tests/test_layers.py", "-q"], False),
    (["tests", "-k", "no_test_is_called_this"], False),
], ids=["browser-file", "quiet", "verbose-selected", "other-file", "none-selected"])
def test_chromium_is_set_up_only_for_a_selected_browser_test(args, needed):
    proc = subprocess.run(
        ["bash", "-c", 'source "$1" && source "$2" && tolvenarch_needs_browser "${@:3}"', "_",
         str(ROOT / "scripts" / "_common.sh"), str(ROOT / "scripts" / "_browser.sh"),
         sys.executable, "-m", "pytest", *args],
        capture_output=True, text=True, timeout=120, cwd=ROOT)
    assert proc.returncode == (0 if needed else 1), proc.stderr

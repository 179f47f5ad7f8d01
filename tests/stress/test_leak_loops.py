"""Leak loops: every method path of support.stress_paths, and an import that
fails, called many thousands of times. After a warm-up (lazily made fields,
the code objects of traceback entries, caches of the interpreter), the
count of allocated blocks is read after a collection at the end of each
round; a leak shows as growth that repeats round after round."""

from __future__ import annotations

import pytest

from support.scenario import run_scenario
from support.stress_paths import METHOD_PATHS, METHODS_SETUP

ROUNDS = 5
PER_ROUND = 10_000
# The import system's caches step up by tens of blocks now and then; more
# calls a round keep such steps below a leak's growth.
IMPORTS_PER_ROUND = 10_000
# The walk over more than 20,000 objects takes milliseconds a call.
SLOW = {"AgentRunner, report withheld": 500}

_LOOP = """
import array
import gc
import os
import sys
import textwrap


def measure(path, per_round, rounds):
    # The readings go into an array made beforehand, so that keeping them
    # allocates nothing.
    blocks = array.array("q", [0] * (rounds + 1))
    for i in range(-1, rounds + 1):
        for _ in range(per_round if i != 0 else 0):
            path()
        gc.collect()
        if i >= 0:
            blocks[i] = sys.getallocatedblocks()
    return list(blocks)


sys.stdout = open(os.devnull, "w")
measured = {}
for name, (source, per_round) in PARAMS["paths"].items():
    space = dict(globals())
    exec(textwrap.dedent(source), space)
    measured[name] = measure(space["PATH"], per_round, PARAMS["rounds"])
sys.stdout = sys.__stdout__
report(measured=measured)
"""


def assert_no_repeating_growth(name, blocks, per_round):
    """A leak of a block in every thousand calls or more grows each round
    by at least per_round / 1000. The interpreter's own caches (the import
    system's among them) grow now and then, in steps that do not repeat."""
    deltas = [b - a for a, b in zip(blocks, blocks[1:])]
    assert min(deltas) < per_round / 1000, (name, blocks)
    # After the first round, less than a block per hundred calls in all,
    # give or take one step of a cache.
    assert sum(deltas[1:]) < len(deltas[1:]) * per_round / 100 + 64, (name, blocks)


def test_method_paths_do_not_leak(standins, figures):
    paths = {name: (source, SLOW.get(name, PER_ROUND)) for name, source in METHOD_PATHS.items()}
    data = run_scenario(
        METHODS_SETUP + _LOOP,
        path=[standins.path],
        timeout=600,
        params={"paths": paths, "rounds": ROUNDS},
    ).data
    calls = 0
    for name, blocks in data["measured"].items():
        assert_no_repeating_growth(name, blocks, paths[name][1])
        calls += paths[name][1] * (ROUNDS + 1)
    slow = ", ".join(f"{name}: {n * (ROUNDS + 1)}" for name, n in SLOW.items())
    figures(
        f"{len(paths)} paths, {PER_ROUND * (ROUNDS + 1)} calls each ({slow}), {calls} calls in all"
    )


@pytest.mark.parametrize("blocked", ["langchain.chat_models", "pymysql"])
def test_failed_imports_do_not_leak(standins, figures, blocked):
    # None in sys.modules blocks the statement at once, after the module's
    # earlier steps have run; every attempt starts afresh.
    setup = f"""
import sys
sys.modules[{blocked!r}] = None


def PATH():
    try:
        import tolvenarch
    except ImportError as exc:
        return str(exc)
"""
    data = run_scenario(
        setup + _LOOP,
        path=[standins.path],
        timeout=600,
        params={"paths": {"import": ("", IMPORTS_PER_ROUND)}, "rounds": ROUNDS},
    ).data
    assert_no_repeating_growth(blocked, data["measured"]["import"], IMPORTS_PER_ROUND)
    figures(f"{IMPORTS_PER_ROUND * (ROUNDS + 1)} failed imports")

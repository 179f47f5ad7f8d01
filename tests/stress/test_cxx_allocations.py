"""C++ allocations failing: the walk that looks for secrets keeps its
containers in C++, whose allocations fail by throwing std::bad_alloc. An
``operator new`` preloaded into the interpreter throws at a chosen call;
every point of the walk must end in a MemoryError that the constructor
records and prints, with no secret printed (support.sweep runs the
points, one forked process each)."""

from __future__ import annotations

import os
import shutil
import subprocess
import textwrap

import pytest

from support.stress_paths import METHOD_PATHS, METHODS_SETUP
from support.sweep import assert_clean, run_sweep

# The call that throws is named by TOLVENARCH_NEW_FAIL_AT (counted from 0),
# among the calls made between new_shim_start() and new_shim_stop(), so that
# the C++ allocations of other libraries do not move it.
SHIM = r"""
#include <cstdlib>
#include <new>

namespace {
long calls = 0;
long fail_at = -1;
bool counting = false;
bool threw = false;

void* allocate(std::size_t size)
{
    if (counting && calls++ == fail_at) {
        threw = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

extern "C" void new_shim_start()
{
    const char* at = std::getenv("TOLVENARCH_NEW_FAIL_AT");
    fail_at = at != nullptr ? std::atol(at) : -1;
    calls = 0;
    threw = false;
    counting = true;
}

// 1 when a call threw since new_shim_start().
extern "C" int new_shim_stop()
{
    counting = false;
    return threw ? 1 : 0;
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
"""

ARMING = """
import ctypes
import os

_shim = ctypes.CDLL(os.environ["TOLVENARCH_NEW_SHIM"])


def ARM(k):
    os.environ["TOLVENARCH_NEW_FAIL_AT"] = str(k)
    _shim.new_shim_start()


def DISARM(exc):
    return _shim.new_shim_stop() == 1
"""


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    compiler = os.environ.get("CXX", "g++")
    if shutil.which(compiler) is None:
        pytest.fail(f"no C++ compiler {compiler!r} to build the operator new shim")
    source = tmp_path_factory.mktemp("shim") / "new_shim.cpp"
    source.write_text(textwrap.dedent(SHIM), encoding="utf-8")
    library = source.with_suffix(".so")
    subprocess.run(
        [compiler, "-std=c++20", "-O1", "-shared", "-fPIC", "-o", str(library), str(source)],
        check=True,
    )
    return str(library)


# (path, every call swept up to, then every stride-th): the walk over more
# than 20,000 objects makes as many calls, a node of its seen-set each.
WALKS = [
    ("AgentRunner, plain agent", 1_000_000, 1),
    ("AgentRunner, secrets masked", 1_000_000, 1),
    ("AgentRunner, report withheld", 300, 97),
]


@pytest.mark.parametrize("name, dense, stride", WALKS)
def test_each_failing_cxx_allocation_of_the_walk_is_recorded(
    standins, shim, figures, name, dense, stride
):
    preload = " ".join(filter(None, [shim, os.environ.get("LD_PRELOAD")]))
    data = run_sweep(
        METHODS_SETUP + textwrap.dedent(METHOD_PATHS[name]) + ARMING,
        path=[standins.path],
        dense=dense,
        stride=stride,
        max_points=1_000_000,
        env={"LD_PRELOAD": preload, "TOLVENARCH_NEW_SHIM": shim},
    )
    figures(f"{data['points']} points up to call {data['last']}: {dict(data['kinds'])}")
    assert_clean(data)
    # Every throwing call ends in the handler; only the last run succeeds.
    assert data["kinds"] == {"recorded": data["points"], "succeeded": 1}
    assert data["points"] > 3

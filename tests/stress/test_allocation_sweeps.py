"""Allocation-failure sweeps over the module's import and every method path
(see support.sweep for what each point checks; the method paths are those
of support.stress_paths).

What is told to be the interpreter's own: the import system's RuntimeError
for a module lock it cannot allocate (support.sweep.interpreters_own), and
nothing else. The other fault of CPython 3.12.1 that a sweep meets, a
Python function that raises while an allocation fails and returns with no
exception set, is kept out rather than excused: every failure the methods
catch comes from a built-in. The last test shows that fault with no module
involved, so that it is known when a later CPython mends it."""

from __future__ import annotations

import textwrap

import pytest

from support.stress_paths import METHOD_PATHS, METHODS_SETUP
from support.sweep import assert_clean, run_sweep

IMPORT_SETUP = """
import ctypes
import importlib.util

# The dependencies are imported, the extension is found and its library
# loaded before the sweep: the points are those of the module's own
# initialisation (and of the import system around it). The dependencies are
# stand-ins: LangChain warns of its deprecated names at every import of the
# module, and warnings.warn itself crashes under a failing allocation.
import langchain.agents
import langchain.agents.agent_toolkits
import langchain.agents.agent_types
import langchain.chat_models
import langchain.llms
import langchain.llms.openai
import langchain.sql_database
import pymysql
import sqlalchemy

ctypes.CDLL(importlib.util.find_spec("tolvenarch").origin)
PATH = lambda: __import__("tolvenarch")


def SUMMARY(module, out):
    return [sorted(vars(module)), module.DatabaseConnector("u", "p", "h", "n").connect()]
"""


def test_import_sweep(standins, figures):
    data = run_sweep(IMPORT_SETUP, path=[standins.path])
    figures(f"{data['points']} points: {dict(data['kinds'])}")
    assert_clean(data)
    assert data["kinds"]["MemoryError"] > 100


@pytest.mark.parametrize("name", list(METHOD_PATHS))
def test_method_sweep(standins, figures, name):
    data = run_sweep(METHODS_SETUP + textwrap.dedent(METHOD_PATHS[name]), path=[standins.path])
    figures(f"{data['points']} points: {dict(data['kinds'])}")
    assert_clean(data)
    assert data["kinds"].get("MemoryError", 0) + data["kinds"].get("recorded", 0) > 0


# The eval loop's and the call's own words for a function that returned NULL
# with no exception set.
LOST = ("error return without exception set", "returned NULL without setting an exception")


def test_the_interpreter_loses_exceptions_on_its_own():
    """CPython 3.12.1 alone: a Python function that raises, called from C
    (functools.reduce), returns NULL with no exception at some points."""
    data = run_sweep(
        """
        import functools


        def refuse(a, b):
            raise ValueError("refused")


        def PATH():
            try:
                functools.reduce(refuse, ["x", "y"])
            except Exception as exc:
                return str(exc)


        SUMMARY = lambda text, out: text
    """,
        path=[],
    )
    lost = [f["k"] for f in data["faults"] if any(text in str(f.get("summary")) for text in LOST)]
    if not lost:
        pytest.xfail(
            "this interpreter keeps its exceptions: the built-in stand-ins of the "
            "method sweeps may be Python functions again"
        )

"""Call overhead and memory growth of the module's methods.

Run with the package installed:  python bench/bench_methods.py [--repeat N]

Nothing here talks to a database or a model: the paths measured are the
ones the module itself owns (argument binding, the credential test, the
protected block and its handler, traceback entries). Memory is checked by
running each path many times and reporting how much the traced memory
grew; a path that leaks shows growth proportional to the loop count.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import io
import timeit
import tracemalloc
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import tolvenarch


class _FailingDatabase:
    @classmethod
    def from_uri(cls, uri):
        raise ValueError("unreachable")


def _paths():
    missing = tolvenarch.DatabaseConnector()
    present = tolvenarch.DatabaseConnector("user", "secret", "localhost", "shop")
    runner = object.__new__(tolvenarch.AgentRunner)
    runner.agent_runner = _Agent()
    return {
        "DatabaseConnector() (binding, six attributes)": lambda: tolvenarch.DatabaseConnector(),
        "DatabaseConnector(by keyword)": lambda: tolvenarch.DatabaseConnector(
            db_user="u", db_password="p", db_host="h", db_name="d"
        ),
        "connect() with a credential missing": missing.connect,
        "connect() whose open raises (handler, traceback entry)": present.connect,
        "AgentRunner.run(query) on a built agent": lambda: runner.run("question"),
    }


class _Agent:
    def run(self, query):
        return query


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=50_000)
    args = parser.parse_args()

    saved = tolvenarch.SQLDatabase
    tolvenarch.SQLDatabase = _FailingDatabase
    try:
        paths = _paths()
        print(f"{'path':58} {'ns/call':>9} {'growth/call':>12}")
        for name, call in paths.items():
            with contextlib.redirect_stdout(io.StringIO()):
                call()
                seconds = min(timeit.repeat(call, number=args.repeat, repeat=3))
                gc.collect()
                tracemalloc.start()
                before = tracemalloc.get_traced_memory()[0]
                for _ in range(args.repeat):
                    call()
                gc.collect()
                after = tracemalloc.get_traced_memory()[0]
                tracemalloc.stop()
            per_call_ns = seconds / args.repeat * 1e9
            growth = (after - before) / args.repeat
            print(f"{name:58} {per_call_ns:9.0f} {growth:10.2f} B")
    finally:
        tolvenarch.SQLDatabase = saved


if __name__ == "__main__":
    main()

"""How long a second `scripts/demo "QUESTION"` waits beyond the question's own
work, on a clone that is set up and a sample that is loaded.

    .venv/bin/python bench/demo_wait.py [--runs N] [QUESTION]

Three commands run in turn, N times each (default 7), and their median wall
times are compared:

- import: `.venv/bin/python -c "import tolvenarch"`, the interpreter and
  LangChain, which every question needs;
- ask: `.venv/bin/python examples/ask.py --offline QUESTION` as the demo's
  reader, which is that import plus the question's own work (the agent, the
  SQL, the answer);
- demo: `scripts/demo --offline QUESTION`, which adds the demo's checks (the
  build stamp, the server, the sample).

The target: demo within 1.25 times the import plus the question's own work
(ask - import). The exit status is 1 when it is missed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON = ROOT / ".venv" / "bin" / "python"
QUESTION = "How many orders were placed in 2024?"


def wall(command: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(
        command, env=env, cwd=ROOT, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("question", nargs="?", default=QUESTION)
    args = parser.parse_args()

    env = dict(os.environ, PYTHONWARNINGS="ignore")
    reader = dict(
        env, TOLVENARCH_MYSQL_USER=env.get("TOLVENARCH_DEMO_READER", "tolvenarch_demo_reader")
    )
    commands = {
        "import": ([str(PYTHON), "-c", "import tolvenarch"], env),
        "ask": (
            [str(PYTHON), str(ROOT / "examples" / "ask.py"), "--offline", args.question],
            reader,
        ),
        "demo": ([str(ROOT / "scripts" / "demo"), "--offline", args.question], env),
    }
    # The first demo sets up whatever is missing and loads the sample.
    wall(commands["demo"][0], env)
    times: dict[str, list[float]] = {name: [] for name in commands}
    for _ in range(args.runs):
        # In turn, so that a slower spell of the machine touches all three.
        for name, (command, command_env) in commands.items():
            times[name].append(wall(command, command_env))

    median = {name: statistics.median(values) for name, values in times.items()}
    work = median["ask"] - median["import"]
    target = 1.25 * median["import"] + work
    print(f"{'command':<8} {'median s':>9} {'min s':>7} {'max s':>7}")
    for name, values in times.items():
        print(f"{name:<8} {median[name]:9.3f} {min(values):7.3f} {max(values):7.3f}")
    print(f"question's own work (ask - import): {work:.3f} s")
    print(f"demo's checks (demo - ask):         {median['demo'] - median['ask']:.3f} s")
    print(
        f"target (1.25 x import + work):      {target:.3f} s; demo "
        f"{'meets' if median['demo'] <= target else 'misses'} it "
        f"({median['demo'] / target:.2f} of the target)"
    )
    return 0 if median["demo"] <= target else 1


if __name__ == "__main__":
    sys.exit(main())

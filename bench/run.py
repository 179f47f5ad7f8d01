"""Runs the whole benchmark and writes its results (normally through
scripts/bench, which installs what this needs first).

    python bench/run.py [--quick] [--meter auto|callgrind|time] [--label NAME]
                        [--no-database] [--profiles DIR]

Makes the databases of the real stack (unless --no-database), starts the
worker (bench/harness.py) once, under callgrind when valgrind is present,
turns its raw measurements into cost per call, and writes
bench/results/NAME.json, NAME.md, NAME-paths.png and NAME-masking.png (the
plots when matplotlib is installed).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import meter as meters  # noqa: E402
import realstack  # noqa: E402
import report  # noqa: E402


def per_call(raw: dict) -> list[dict]:
    """Median over rounds of (segment - empty loop of the same length) / n,
    per case and variant; the empty loop is the same round's."""
    empty = {
        (rec["round"], rec["n"]): rec["value"]
        for rec in raw["records"]
        if rec["variant"] == "empty"
    }
    samples: dict[tuple[int, str], list[float]] = {}
    for rec in raw["records"]:
        if rec["variant"] == "empty":
            continue
        cost = (rec["value"] - empty[rec["round"], rec["n"]]) / rec["n"]
        samples.setdefault((rec["case"], rec["variant"]), []).append(cost)
    results = []
    for index, case in enumerate(raw["cases"]):
        values = {
            v: statistics.median(samples[index, v])
            for v in case["variants"]
            if (index, v) in samples
        }
        spread = {v: (min(samples[index, v]), max(samples[index, v])) for v in values}
        results.append({**case, "values": values, "spread": spread})
    return results


def _slug(text: str) -> str:
    return "-".join("".join(c if c.isalnum() else " " for c in text.lower()).split())


def keep_profiles(raw: dict, prefix: Path, folder: Path) -> None:
    """Copies each variant's last segment dump, for callgrind_annotate."""
    folder.mkdir(parents=True, exist_ok=True)
    last = {}
    for rec in raw["records"]:
        if rec["variant"] != "empty":
            last[rec["case"], rec["variant"]] = rec["value"]["dump"]
    for (index, variant), dump in last.items():
        case = raw["cases"][index]
        params = "-".join(f"{k}{v}" for k, v in case["params"].items() if k == "tables")
        name = "-".join(filter(None, (f"{index:02d}", _slug(case["name"]), params, variant)))
        shutil.copyfile(f"{prefix}.{dump}", folder / f"{name}.callgrind")


def run_worker(meter: str, quick: bool, made: dict | None, profiles: Path | None = None) -> dict:
    env = dict(os.environ, PYTHONHASHSEED="0")
    if made is not None:
        env[realstack.ENVIRONMENT] = json.dumps(made)
    with tempfile.TemporaryDirectory(prefix="tolvenarch-bench-") as scratch:
        out = Path(scratch) / "raw.json"
        command = [sys.executable, str(HERE / "harness.py"), "--meter", meter, "--out", str(out)]
        if quick:
            command.append("--quick")
        prefix = Path(scratch) / "callgrind.out"
        if meter == "callgrind":
            command = [
                "valgrind",
                "--tool=callgrind",
                "--collect-atstart=yes",
                f"--dump-before={meters.MARKER_FUNCTION}",
                # Lines only where a profile is kept: they make every dump larger.
                f"--dump-line={'yes' if profiles else 'no'}",
                f"--callgrind-out-file={prefix}",
                "--log-file=" + str(Path(scratch) / "vg.log"),
                *command,
            ]
        done = subprocess.run(command, env=env, check=False)
        if done.returncode != 0:
            log = Path(scratch) / "vg.log"
            if log.exists():
                sys.stderr.write(log.read_text(errors="replace")[-3000:])
            raise SystemExit(f"the benchmark worker failed (exit status {done.returncode})")
        raw = json.loads(out.read_text(encoding="utf-8"))
        if meter == "callgrind":
            totals = meters.collect_dumps(prefix)
            # One dump more than the worker's marks means that something else
            # called the marker, and every segment after it would be misread.
            if len(totals) != raw["dumps"]:
                raise SystemExit(
                    f"callgrind wrote {len(totals)} dumps for {raw['dumps']} "
                    f"marks: something else calls {meters.MARKER_FUNCTION}"
                )
            for rec in raw["records"]:
                if rec["value"]["dump"] not in totals:
                    raise SystemExit(
                        f"callgrind wrote no dump {rec['value']['dump']}: was "
                        f"the marker {meters.MARKER_FUNCTION} seen?"
                    )
            if profiles is not None:
                keep_profiles(raw, prefix, profiles)
            for rec in raw["records"]:
                rec["value"] = totals[rec["value"]["dump"]]
    return raw


def git_commit() -> str:
    """The last commit that changed the module's sources, the build measured;
    "+ changes" when the working tree's sources differ from it."""

    def git(*args):
        return subprocess.run(
            ["git", *args], cwd=HERE.parent, check=True, capture_output=True, text=True
        ).stdout.strip()

    try:
        commit = git("log", "-1", "--format=%h", "--", "src", "CMakeLists.txt")
        changed = git("status", "--porcelain", "--", "src", "CMakeLists.txt")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return f"{commit} + changes" if changed else commit


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="fewer rounds and sizes; the real stack with 3 tables only",
    )
    parser.add_argument("--meter", choices=("auto", "callgrind", "time"), default="auto")
    parser.add_argument("--label", default="latest", help="name of the result files")
    parser.add_argument(
        "--no-database",
        action="store_true",
        help="leave out the real stack (no MySQL server needed)",
    )
    parser.add_argument("--results", type=Path, default=HERE / "results")
    parser.add_argument(
        "--profiles",
        type=Path,
        metavar="DIR",
        help="under callgrind, keep each variant's profile of its last "
        "segment in DIR, for callgrind_annotate",
    )
    args = parser.parse_args()

    meter = args.meter
    if meter == "auto":
        meter = "callgrind" if shutil.which("valgrind") else "time"
    started = time.monotonic()
    print("==> checking the plain-Python classes against the module", file=sys.stderr)
    reference_test = HERE.parent / "tests" / "test_reference.py"
    check = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(reference_test)]
    if subprocess.run(check).returncode != 0:
        raise SystemExit("the plain-Python classes do not behave as the module does")
    made = None
    if not args.no_database:
        tables = [3] if args.quick else [3, 100, 1000]
        print(f"==> making databases with {', '.join(map(str, tables))} tables", file=sys.stderr)
        made = realstack.prepare(tables)
    try:
        print(f"==> running the worker ({meter})", file=sys.stderr)
        raw = run_worker(meter, args.quick, made, args.profiles)
    finally:
        if made is not None:
            realstack.drop(made)
    results = {
        "label": args.label,
        "meter": raw["meter"],
        "unit": raw["unit"],
        "quick": raw["quick"],
        "rounds": raw["rounds"],
        "python": raw["python"],
        "commit": git_commit(),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "seconds": round(time.monotonic() - started),
        "cases": per_call(raw),
    }
    args.results.mkdir(parents=True, exist_ok=True)
    written = report.write(results, args.results)
    for path in written:
        shown = os.path.relpath(path) if path.is_relative_to(Path.cwd()) else path.name
        print(f"==> wrote {shown}", file=sys.stderr)


if __name__ == "__main__":
    main()

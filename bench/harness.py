"""The benchmark's worker: one process, one interpreter, every case.

Runs every case's variants (the module, the plain-Python classes, the floor)
interleaved: each round measures every case once, its variants one after the
other in an order that turns from round to round, with the empty loops of the
round measured first. Standard output goes to the null device, so `print`
costs the same little for every variant. Writes the raw measurements as JSON;
`run.py` starts this under callgrind or not and turns them into results.

    python bench/harness.py --meter time|callgrind --out RAW.json [--quick]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cases as cases_module  # noqa: E402
import meter as meters  # noqa: E402
import realstack  # noqa: E402
from cases import FLOOR, MODULE, PLAIN, VARIANTS, Case, empty_loop, make_loop  # noqa: E402


def _log(*parts):
    print(*parts, file=sys.__stderr__, flush=True)


class _Bound:
    """Binds a case's module globals in the module and in the plain classes'
    module, and puts the old values back."""

    def __init__(self, modules, bindings):
        self.modules, self.bindings, self.saved = modules, bindings, []

    def __enter__(self):
        for module in self.modules:
            for name, value in self.bindings.items():
                self.saved.append((module, name, getattr(module, name)))
                setattr(module, name, value)

    def __exit__(self, *exc):
        for module, name, value in reversed(self.saved):
            setattr(module, name, value)
        self.saved.clear()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--meter", choices=("time", "callgrind"), required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    callgrind = args.meter == "callgrind"
    meter = meters.CallgrindMeter() if callgrind else meters.TimeMeter()

    # Warnings too go to the null device while the cases run (LangChain warns
    # about its deprecated methods as they are called); progress goes to the
    # real standard error, and so does a traceback once this is undone.
    null = open(os.devnull, "w")  # noqa: SIM115 - for the whole run
    sys.stdout = sys.stderr = null
    try:
        raw = _run(args, meter, callgrind)
    finally:
        sys.stderr = sys.__stderr__
    args.out.write_text(json.dumps(raw, indent=1), encoding="utf-8")


def _run(args, meter, callgrind) -> dict:
    rounds = (2 if args.quick else 3) if callgrind else (5 if args.quick else 9)
    warnings.simplefilter("ignore")
    import reference

    import tolvenarch

    cases_module.use_namespaces(tolvenarch, reference)
    modules = (tolvenarch, reference)

    all_cases: list[Case] = cases_module.path_cases(args.quick)
    all_cases += cases_module.masking_cases(args.quick)
    made = realstack.from_environment()
    if made is not None:
        all_cases += realstack.real_cases(made, args.quick)

    # Set up and warm every variant: the adaptive interpreter specialises its
    # bytecode and every cache fills before anything is measured.
    loops: dict[tuple[int, str], tuple] = {}
    for index, case in enumerate(all_cases):
        with _Bound(modules, case.bindings):
            for variant_name, variant in case.variants.items():
                names = variant.setup()
                loop = make_loop(variant.statement, names)
                for _ in range(case.warm):
                    loop(1)
                    if variant.after:
                        variant.after(names)
                loops[index, variant_name] = (loop, names, variant.after)
        _log(f"  set up: {case.group}: {case.name} {case.params or ''}")
    empties = {n: empty_loop() for n in {c.n if callgrind else c.n_time for c in all_cases}}
    for n, loop in empties.items():
        loop(n)
    # What exists now stays; collections during the run see only new objects.
    gc.collect()
    gc.freeze()

    records = []
    for r in range(rounds):
        _log(f"round {r + 1} of {rounds}")
        for n, loop in sorted(empties.items()):
            gc.collect()
            records.append(
                {
                    "case": None,
                    "variant": "empty",
                    "round": r,
                    "n": n,
                    "value": meter.measure(loop, n),
                }
            )
        for index, case in enumerate(all_cases):
            # A slow case runs in fewer rounds (three times as many when timed).
            limit = case.rounds if callgrind or case.rounds is None else case.rounds * 3
            if limit is not None and r >= limit:
                continue
            n = case.n if callgrind else case.n_time
            order = [v for v in VARIANTS if v in case.variants]
            order = order[r % len(order) :] + order[: r % len(order)]
            with _Bound(modules, case.bindings):
                for variant_name in order:
                    loop, names, after = loops[index, variant_name]
                    gc.collect()
                    value = meter.measure(loop, n)
                    if after:
                        after(names)
                    records.append(
                        {"case": index, "variant": variant_name, "round": r, "n": n, "value": value}
                    )

    return {
        "meter": meter.kind,
        "unit": meter.unit,
        "quick": args.quick,
        "rounds": rounds,
        "python": sys.version.split()[0],
        "cases": [
            {
                "group": c.group,
                "name": c.name,
                "params": c.params,
                "variants": [v for v in (MODULE, PLAIN, FLOOR) if v in c.variants],
            }
            for c in all_cases
        ],
        "records": records,
        "dumps": getattr(meter, "dumps", None),
    }


if __name__ == "__main__":
    main()

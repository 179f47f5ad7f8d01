"""Turns the benchmark's results into a markdown table and two small plots.

`write(results, folder)` writes LABEL.json, LABEL.md and, when matplotlib is
installed, LABEL-paths.png and LABEL-masking.png. When the folder holds
before.json (a stored run to compare against) and LABEL is another, the
tables add that run's ratios beside the new ones.
"""

from __future__ import annotations

import json
from pathlib import Path

BEFORE = "before"


def _amount(value: float | None, unit: str) -> str:
    if value is None:
        return "–"
    if unit == "ns":
        for scale, suffix in ((1e9, " s"), (1e6, " ms"), (1e3, " µs")):
            if abs(value) >= scale:
                return f"{value / scale:.3g}{suffix}"
        return f"{value:.0f} ns"
    for threshold, scale, suffix in ((1e9, 1e9, "G"), (1e6, 1e6, "M"), (1e4, 1e3, "K")):
        if abs(value) >= threshold:
            return f"{value / scale:.3g}{suffix}"
    return f"{value:,.0f}"


def _ratio(a: float | None, b: float | None) -> float | None:
    if a is None or b is None or b <= 0:
        return None
    return a / b


def _ratio_text(value: float | None) -> str:
    return "–" if value is None else f"{value:.2f}"


def ratios(case: dict) -> tuple[float | None, float | None]:
    values = case["values"]
    module = values.get("module")
    return _ratio(module, values.get("plain")), _ratio(module, values.get("floor"))


def _key(case: dict) -> tuple:
    return case["group"], case["name"], json.dumps(case["params"], sort_keys=True)


def _section(title: str, columns: list[str], intro: str = "") -> list[str]:
    """A heading, an optional paragraph and a table head; the first column is
    text, the others are right-aligned figures."""
    return [
        "",
        f"## {title}",
        "",
        *([intro, ""] if intro else []),
        "| " + " | ".join(columns) + " |",
        "|---" + "|---:" * (len(columns) - 1) + "|",
    ]


def markdown(results: dict, before: dict | None) -> str:
    unit = results["unit"]
    what = (
        "callgrind instructions per call"
        if results["meter"] == "callgrind"
        else "nanoseconds per call"
    )
    earlier = {_key(c): ratios(c)[0] for c in before["cases"]} if before else {}
    figures = ["module", "plain", "floor", "module / plain", "module / floor"]
    if before:
        figures.append("module / plain, before")

    def row(case, *first):
        v = case["values"]
        cells = [
            *first,
            *(_amount(v.get(k), unit) for k in ("module", "plain", "floor")),
            *map(_ratio_text, ratios(case)),
        ]
        if before:
            cells.append(_ratio_text(earlier.get(_key(case))))
        return "| " + " | ".join(map(str, cells)) + " |"

    lines = [
        f"# Benchmark: {results['label']}",
        "",
        f"Cost per call: {what}, the empty loop of the same length subtracted, median of "
        f"{results['rounds']} rounds (interleaved: module, plain Python and floor one after "
        f"the other in every round). Python {results['python']}, module built from commit "
        f"{results['commit']}, "
        f"{results['date']}; the run took {results['seconds']} s"
        f"{' (quick)' if results['quick'] else ''}.",
        "",
        "*module*: the extension module; *plain*: the same classes in plain Python "
        "(bench/reference.py), which print the agent unmasked; *floor*: the underlying "
        "call alone (`from_uri(uri)`, `create_sql_agent(...)`, the agent's `run`).",
    ]
    cases = results["cases"]
    lines += _section("Method paths, over stand-ins of negligible cost", ["path", *figures])
    lines += [row(c, c["name"]) for c in cases if c["group"] == "paths"]

    real = [c for c in cases if c["group"] == "real"]
    if real:
        lines += _section(
            "Real stack: MariaDB, LangChain, a scripted model", ["path", "tables", *figures]
        )
        lines += [row(c, c["name"], c["params"]["tables"]) for c in real]

    masking = [c for c in cases if c["group"] == "masking"]
    if masking:
        lines += _section(
            "How the cost of reporting the agent grows",
            [
                "series",
                "tools",
                "secrets",
                "printed characters",
                "module",
                "plain",
                "module − plain",
                "module / plain",
            ],
            "`AgentRunner(llm, toolkit)` over stand-in agents that list *tools* tools and "
            "show the model's *secrets* secrets once each in their printed form. *module − "
            "plain* is what the module adds: the walk for secrets and, when it finds one, "
            "the masking of the printed text.",
        )
        for case in masking:
            v, p = case["values"], case["params"]
            added = v["module"] - v["plain"]
            lines.append(
                f"| {p['series']} | {p['tools']} | {p['secrets']} | {p['printed']:,} | "
                f"{_amount(v['module'], unit)} | {_amount(v['plain'], unit)} | "
                f"{_amount(added, unit)} | {_ratio_text(ratios(case)[0])} |"
            )
    return "\n".join(lines) + "\n"


def _plots(results: dict, before: dict | None, folder: Path) -> list[Path]:
    try:
        import matplotlib
    except ImportError:
        return []
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    unit = "instructions" if results["unit"] == "instructions" else "ns"
    label = results["label"]
    written = []

    shown = [c for c in results["cases"] if c["group"] in ("paths", "real")]
    names = [
        c["name"]
        if c["group"] == "paths"
        else f"real: {c['name']} ({c['params']['tables']} tables)"
        for c in shown
    ]
    fig, (left, right) = plt.subplots(
        1, 2, figsize=(13, 0.32 * len(shown) + 1.6), sharey=True, layout="constrained"
    )
    rows = range(len(shown))
    to_plain = [ratios(c)[0] or 0 for c in shown]
    if before:
        earlier = {_key(c): ratios(c)[0] for c in before["cases"]}
        left.barh(
            [r + 0.2 for r in rows],
            [earlier.get(_key(c)) or 0 for c in shown],
            height=0.4,
            color="#bbbbbb",
            label="before",
        )
        left.barh([r - 0.2 for r in rows], to_plain, height=0.4, color="#3465a4", label=label)
        left.legend(loc="best", fontsize=8)
    else:
        left.barh(list(rows), to_plain, height=0.6, color="#3465a4")
    left.axvline(1.0, color="#cc0000", linewidth=1)
    left.axvline(0.7, color="#cc0000", linewidth=1, linestyle=":")
    left.set_yticks(list(rows), names, fontsize=8)
    left.invert_yaxis()
    left.set_xlabel("module / plain Python")
    for offset, variant, color in (
        (-0.27, "module", "#3465a4"),
        (0.0, "plain", "#73d216"),
        (0.27, "floor", "#888a85"),
    ):
        right.barh(
            [r + offset for r in rows],
            [c["values"].get(variant) or 0 for c in shown],
            height=0.27,
            color=color,
            label=variant,
        )
    right.set_xscale("log")
    right.set_xlabel(f"{unit} per call")
    right.legend(loc="upper right", fontsize=8)
    fig.suptitle(f"Cost per path ({label})", fontsize=10)
    path = folder / f"{label}-paths.png"
    fig.savefig(path, dpi=90)
    plt.close(fig)
    written.append(path)

    masking = [c for c in results["cases"] if c["group"] == "masking"]
    if masking:
        real = sorted(
            (c["params"]["tables"], c["values"]["module"] - c["values"]["plain"])
            for c in results["cases"]
            if c["group"] == "real" and c["name"].startswith("AgentRunner")
        )
        fig, (left, right, *tables) = plt.subplots(
            1, 3 if real else 2, figsize=(14 if real else 10, 3.6), layout="constrained"
        )
        for series, marker in (("size, one secret", "o-"), ("size, no secret", "s--")):
            points = sorted(
                (c["params"]["printed"], c["values"]["module"] - c["values"]["plain"])
                for c in masking
                if c["params"]["series"] == series
            )
            if points:
                left.plot(*zip(*points), marker, label=series.removeprefix("size, "))
        left.set_xscale("log")
        if all(c["values"]["module"] > c["values"]["plain"] for c in masking):
            left.set_yscale("log")
        left.set_xlabel("printed characters")
        left.set_ylabel(f"module − plain, {unit}")
        left.set_title("against the printed agent's size", fontsize=9)
        left.legend(fontsize=8)
        points = sorted(
            (c["params"]["secrets"], c["values"]["module"] - c["values"]["plain"])
            for c in masking
            if c["params"]["series"] == "secrets"
        )
        if points:
            tools = next(
                c["params"]["tools"] for c in masking if c["params"]["series"] == "secrets"
            )
            right.plot(*zip(*points), "o-", label=f"{tools} tools")
            right.set_title("against the number of secrets", fontsize=9)
        for series in sorted(
            {
                c["params"]["series"]
                for c in masking
                if c["params"]["series"].startswith("secrets alike")
            }
        ):
            alike = sorted(
                (c["params"]["secrets"], c["values"]["module"] - c["values"]["plain"])
                for c in masking
                if c["params"]["series"] == series
            )
            right.plot(*zip(*alike), "s--", label=series)
        if right.get_legend_handles_labels()[0]:
            right.legend(fontsize=8)
        right.set_xscale("log", base=2)
        right.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}"))
        right.set_xlabel("secrets")
        right.set_ylim(bottom=0)
        if real:
            tables[0].plot(*zip(*real), "o-")
            tables[0].set_xscale("log")
            tables[0].xaxis.set_major_formatter(
                matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}")
            )
            tables[0].set_xlabel("tables in the database")
            tables[0].set_ylim(bottom=0)
            tables[0].set_title("real stack, against the tables", fontsize=9)
        fig.suptitle(f"What masking adds to AgentRunner construction ({label})", fontsize=10)
        path = folder / f"{label}-masking.png"
        fig.savefig(path, dpi=90)
        plt.close(fig)
        written.append(path)
    return written


def write(results: dict, folder: Path) -> list[Path]:
    label = results["label"]
    before = None
    earlier = folder / f"{BEFORE}.json"
    if label != BEFORE and earlier.exists():
        before = json.loads(earlier.read_text(encoding="utf-8"))
    json_path = folder / f"{label}.json"
    json_path.write_text(json.dumps(results, indent=1) + "\n", encoding="utf-8")
    md_path = folder / f"{label}.md"
    md_path.write_text(markdown(results, before), encoding="utf-8")
    return [json_path, md_path, *_plots(results, before, folder)]

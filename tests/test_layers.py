"""The include graph of src/tolvenarch runs one way: each folder includes only
its own headers and those of the folders below it."""

import pathlib
import re

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src" / "tolvenarch"

# Folder -> its rank. database and agent share a rank and never include each
# other; a folder may include its own headers and those of lower ranks.
RANKS = {"core": 0, "interop": 1, "masking": 2, "database": 3, "agent": 3, "module": 4}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def faults(path):
    folder = path.parent.name
    found = []
    for bracket, header in includes(path):
        if bracket == "<":
            # The bottom folder sees only the host's header and the standard
            # library (whose C++ headers carry no extension).
            if folder == "core" and header != "Python.h" and "." in header:
                found.append(header)
            continue
        target = header.split("/")[0]
        if target not in RANKS or not (SOURCE / header).is_file():
            found.append(header)
        elif target != folder and RANKS[target] >= RANKS[folder]:
            found.append(header)
    return found


def sources():
    return sorted(p for p in SOURCE.rglob("*") if p.suffix in (".cpp", ".hpp"))


def test_every_source_lies_in_a_layer():
    assert sources()
    assert [
        str(p.relative_to(SOURCE))
        for p in sources()
        if p.parent.name not in RANKS or p.parent.parent != SOURCE
    ] == []


def test_includes_point_down():
    wrong = {str(p.relative_to(SOURCE)): faults(p) for p in sources()}
    assert {name: headers for name, headers in wrong.items() if headers} == {}


def test_check_sees_an_upward_include(tmp_path):
    # The check itself: an interop file that reaches into module/ is caught,
    # as are core files that include anything beyond the host and std.
    for folder, text, expected in [
        ("interop", '#include "module/module.hpp"\n', ["module/module.hpp"]),
        ("database", '#include "agent/agent_runner.hpp"\n', ["agent/agent_runner.hpp"]),
        (
            "masking",
            '#include "interop/lookup.hpp"\n#include "agent/agent_runner.hpp"\n',
            ["agent/agent_runner.hpp"],
        ),
        (
            "core",
            '#include <frameobject.h>\n#include <cstdint>\n#include "core/ref.hpp"\n',
            ["frameobject.h"],
        ),
        ("module", '#include "core/state.hpp"\n#include "agent/agent_runner.hpp"\n', []),
    ]:
        path = tmp_path / folder / "probe.cpp"
        path.parent.mkdir(exist_ok=True)
        path.write_text(text, encoding="utf-8")
        assert faults(path) == expected, folder

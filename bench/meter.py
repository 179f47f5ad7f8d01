"""How a segment of the benchmark is measured.

A segment is one loop that runs one statement `n` times. `TimeMeter` times it
with the monotonic clock. `CallgrindMeter` runs under
``valgrind --tool=callgrind --dump-before=sys_getswitchinterval``: it calls
`sys.getswitchinterval` (which nothing else in the process calls) right
before and right after the loop, so callgrind writes one profile dump per
boundary and the dump that ends at the second call holds exactly the
segment's instructions. The worker records which dump belongs to which
segment; `collect_dumps` reads the totals back once the process has ended.
"""

from __future__ import annotations

import re
import sys
import time
from pathlib import Path

MARKER_FUNCTION = "sys_getswitchinterval"


class TimeMeter:
    kind = "time"
    unit = "ns"

    def __init__(self):
        self._clock = time.perf_counter_ns

    def measure(self, loop, n):
        clock = self._clock
        start = clock()
        loop(n)
        return clock() - start


class CallgrindMeter:
    kind = "callgrind"
    unit = "instructions"

    def __init__(self):
        self._mark = sys.getswitchinterval
        self.dumps = 0

    def measure(self, loop, n):
        mark = self._mark
        mark()
        loop(n)
        mark()
        # The first mark ended the dump of everything since the last segment;
        # the second ends this segment's.
        self.dumps += 2
        return {"dump": self.dumps}


_TOTAL = re.compile(rb"^(?:summary|totals):\s*(\d+)", re.MULTILINE)


def collect_dumps(prefix: Path) -> dict[int, int]:
    """Instructions of every numbered dump ``<prefix>.<k>``, by k."""
    totals = {}
    for path in prefix.parent.glob(prefix.name + ".*"):
        suffix = path.name[len(prefix.name) + 1 :]
        if not suffix.isdigit():
            continue
        match = _TOTAL.search(path.read_bytes())
        totals[int(suffix)] = int(match.group(1)) if match else 0
    return totals

"""The traceback entries that the module adds to an exception."""

from __future__ import annotations

import traceback

# The file name of every entry the module adds.
ENTRY_FILE = "tolvenarch/base"


def base_entries(exc: BaseException) -> list[tuple[str, int]]:
    """(function, line) of every traceback entry the module added."""
    return [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename == ENTRY_FILE
    ]

"""The demo's read-only account: its name and where its password is kept.

The password is never part of the repository. TOLVENARCH_DEMO_READER_PASSWORD
gives one; without it the loader makes a random one and keeps it in
"demo-reader-password" under $XDG_CONFIG_HOME/tolvenarch (or
~/.config/tolvenarch), readable by its owner only, where the question command
finds it again.
"""

from __future__ import annotations

import os
import secrets
from pathlib import Path

DEFAULT_READER = "tolvenarch_demo_reader"
PASSWORD_FILE = "demo-reader-password"


def reader_name() -> str:
    return os.environ.get("TOLVENARCH_DEMO_READER") or DEFAULT_READER


def config_dir() -> Path:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(Path.home(), ".config")
    return Path(base) / "tolvenarch"


def password_file() -> Path:
    return config_dir() / PASSWORD_FILE


def reader_password(create: bool) -> str:
    """The reader's password: TOLVENARCH_DEMO_READER_PASSWORD, else the kept
    one; with `create`, a new random one is kept when there is none yet.
    Without `create` and with nothing kept, the empty string."""
    given = os.environ.get("TOLVENARCH_DEMO_READER_PASSWORD")
    if given:
        return given
    path = password_file()
    try:
        return path.read_text(encoding="utf-8").strip()
    except FileNotFoundError:
        if not create:
            return ""
    path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    password = secrets.token_urlsafe(24)
    # Made with the owner's rights only, never readable by others for a moment.
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:  # another run made it meanwhile
        return path.read_text(encoding="utf-8").strip()
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(password + "\n")
    return password

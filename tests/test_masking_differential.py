"""The masking held against a small Python model of its rules
(tests/support/masking.py) over seeded random secrets and object graphs:
the same report, no form of a secret left, the same again on a second run."""

import pytest

from support import masking


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_masking_matches_the_model(monkeypatch):
    masking.check(range(3000), monkeypatch)

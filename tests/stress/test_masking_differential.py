"""The differential test of the masking (tests/test_masking_differential.py)
over many more seeds, none of the normal run's."""

import pytest

from support import masking

SEEDS = range(1_000_000, 1_200_000)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_masking_matches_the_model_at_length(monkeypatch, figures):
    masking.check(SEEDS, monkeypatch)
    figures(f"{len(SEEDS)} cases")

"""The order of the gallery: from the engine to the estimator to a whole scorecard.

A module of its own, so that Sphinx can pickle the sort key with its environment.
"""

import pathlib

READING_ORDER = ["quickstart.py", "sklearn_pipeline.py", "plot_credit_bins.py", "scorecard.py"]


def example_order(filename: str) -> tuple[int, str]:
    """Examples in the reading order above, any new ones after them by name."""
    name = pathlib.Path(filename).name
    rank = READING_ORDER.index(name) if name in READING_ORDER else len(READING_ORDER)
    return rank, name

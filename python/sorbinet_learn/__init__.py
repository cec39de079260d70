"""Supervised binning for scikit-learn and pandas, on top of the `Sorbinet` module.

`SupervisedBinner` bins every column of a table by a decision tree grown on
the target: interval bins for numeric columns, groups of categories for
categorical ones, each with a last bin for missing (and unseen) values.
"""

from typing import TYPE_CHECKING, Any

__all__ = ["Scorecard", "SupervisedBinner"]
__version__ = "0.1.0"

if TYPE_CHECKING:
    from ._binner import SupervisedBinner
    from ._card import Scorecard


def __getattr__(name: str) -> Any:
    # Loaded on first use: joblib and Dask workers import this package to reach
    # the per-column training, which needs neither scikit-learn nor pandas, and
    # start several times faster without them.
    if name == "SupervisedBinner":
        from ._binner import SupervisedBinner

        return SupervisedBinner
    if name == "Scorecard":
        from ._card import Scorecard

        return Scorecard
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

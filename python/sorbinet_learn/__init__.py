"""Supervised binning for scikit-learn and pandas, on top of the `Sorbinet` module.

`SupervisedBinner` bins every column of a table by a decision tree grown on
the target: interval bins for numeric columns, groups of categories for
categorical ones, each with a last bin for missing (and unseen) values.
"""

from ._binner import SupervisedBinner

__all__ = ["SupervisedBinner"]
__version__ = "0.1.0"

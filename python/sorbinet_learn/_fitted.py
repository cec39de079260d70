"""Everything a fit learns, as one immutable record.

A binner holds its fitted state in one attribute and replaces it in one
assignment. Every reader (transform, tables, persistence) takes the record
once and reads only it, so that a refit in another thread can never mix two
models' bins and offsets, and a fit that fails leaves the old record whole.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._bins import CategoricalBins, ColumnBins, NumericBins
from ._validation import index_of


@dataclass(frozen=True, eq=False)
class FittedBins:
    """The bins of every column of one fit, and what they were fitted on.

    `classes` holds the sorted class labels per output (classification) or
    is None (regression); `target_summary` the regression target's summary
    over all training rows, per output.
    """

    feature_names_in: np.ndarray | None
    task: str
    criterion: str
    classes: list[np.ndarray] | None
    column_bins: tuple[ColumnBins, ...]
    target_summary: np.ndarray | None
    n_outputs: int = field(init=False)
    is_categorical: np.ndarray = field(init=False)
    n_bins: np.ndarray = field(init=False)
    bin_edges: list[np.ndarray | None] = field(init=False)
    bin_categories: list[list[np.ndarray] | None] = field(init=False)
    categorical_grouping: list[str | None] = field(init=False)

    def __post_init__(self) -> None:
        bins = self.column_bins
        n_outputs = (len(self.classes) if self.classes is not None
                     else bins[0].predictions.shape[1])
        derived: dict[str, Any] = {
            "n_outputs": n_outputs,
            "is_categorical": np.array([isinstance(b, CategoricalBins) for b in bins]),
            "n_bins": np.array([b.n_bins for b in bins], dtype=np.int64),
            "bin_edges": [b.edges if isinstance(b, NumericBins) else None for b in bins],
            "bin_categories": [b.bin_categories() if isinstance(b, CategoricalBins) else None
                               for b in bins],
            "categorical_grouping": [b.grouping if isinstance(b, CategoricalBins) else None
                                     for b in bins],
        }
        for name, value in derived.items():
            object.__setattr__(self, name, value)

    @property
    def n_features_in(self) -> int:
        return len(self.column_bins)

    @property
    def classes_attribute(self) -> np.ndarray | list[np.ndarray] | None:
        """`classes_` as scikit-learn gives it: one array, or one per output."""
        if self.classes is None:
            return None
        return self.classes[0] if len(self.classes) == 1 else self.classes

    def binary_pos_index(self, pos_label: Any, what: str) -> int:
        """The index of `pos_label` among the classes of a binary target with one output."""
        classes = self.classes
        if classes is None or len(classes) != 1 or len(classes[0]) != 2:
            kind = ("a regression target" if classes is None else
                    f"a target of {len(classes)} outputs" if len(classes) > 1 else
                    f"a target of {len(classes[0])} classes")
            raise ValueError(f"{what} needs a binary target with one output; got {kind}")
        if pos_label is None:
            return 1
        found = index_of(classes[0], pos_label)
        if not found:
            raise ValueError(f"pos_label={pos_label!r} is not a class; the classes are "
                             f"{classes[0].tolist()}")
        return found[0]

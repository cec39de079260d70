"""`SupervisedBinner`: supervised binning of every column of a table, scikit-learn style."""

from __future__ import annotations

import contextlib
import copy
import os
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, Literal, Self

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp
import sklearn
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _grouping as grouping
from . import _validation as checks
from ._bins import (
    CategoricalBins,
    NumericBins,
    nan_as_none,
    plain_values,
)
from ._columns import (
    as_table,
    categorical_mask,
    category_block,
    column,
    column_label,
    feature_names,
    numeric_block,
)
from ._dask import is_dask
from ._fitted import FittedBins
from ._format import FORMAT, FORMAT_VERSION, check_binner, fail
from ._schedule import route_in_threads, runs, task_groups
from ._scorecard import bin_labels, binning_table, column_woe_iv, plot_binning, summary_row
from ._shared import SharedArrays, maps_files
from ._splits import check_user_splits, plain_pairs

# The converters and the scheduling, under the names that tests reach them by here.
__all__ = ["SupervisedBinner", "_category_block", "_numeric_block", "_runs", "_task_groups"]
_category_block, _numeric_block = category_block, numeric_block
_runs, _task_groups = runs, task_groups



# Warnings point at the user's line, past this package and scikit-learn's wrappers.
_NOT_THE_CALLER = (os.path.dirname(__file__), os.path.dirname(sklearn.__file__))


def _fitted_attribute(name: str, doc: str, record: str = "_state"):
    """A fitted attribute, read from the fitted record; absent before fit."""

    def read(self):
        state = self.__dict__.get(record)
        value = None if state is None else getattr(state, name)
        if value is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute "
                                 f"{name + '_'!r}")
        return value

    return property(read, doc=doc)


class SupervisedBinner(TransformerMixin, BaseEstimator):
    """Bins every column of X by a decision tree grown on the target.

    Each numeric column gets interval bins (the leaves of a one-feature tree)
    plus a last bin for missing values; each categorical column gets groups of
    categories (by default runs of categories of similar risk, or ranges of an
    ordered column's levels; see `categorical_grouping`) plus a last bin for
    missing values and categories not seen in training. The trees are those
    of the compiled module `Sorbinet`, trained column by column with the same
    limits, and the bins are exactly its bins.

    Parameters
    ----------
    task : {"auto", "classification", "regression"}, default="auto"
        "auto" follows scikit-learn's target types (`type_of_target`):
        continuous targets mean regression, class labels classification.
    criterion : str, default="auto"
        Any criterion name of the module ("gini", "entropy", "log_loss" for
        classification; "squared_error", "mse", "absolute_error", "mae" for
        regression), or "auto": "gini", resp. "squared_error".
    max_bins : int or None, default=8
        The most interval bins (tree leaves) per column, the last bin not
        counted; the trees then grow best-first by gain. None: no limit.
        At most 2**64 - 1, the largest size the module takes (as for
        `min_bin_size` and `max_depth`).
    min_bin_size : int or float, default=0.05
        The fewest training rows in a bin: an int gives rows, a float in
        (0, 1) a fraction of the training rows (rounded up). Rows are
        counted, not weights, as the module counts them. More rows than the
        training set has give one interval bin.

        The defaults, at most 8 bins per column of at least 5% of the
        training rows each, are the conventions of credit scoring: bins that
        hold enough rows to estimate their rate, and few enough to read and
        to keep stable on new data. Unlimited trees (bins of one row) overfit
        any noisy column. ``max_bins=None, min_bin_size=1`` gives unlimited
        trees, and with ``categorical_grouping="chain"`` the bins of earlier
        versions.
    min_gain : float, default=1e-7
        The least gain of a split. For numeric columns the gain is the impurity
        decrease scaled by the node's share of the total training weight; for
        categorical columns it is not scaled. So the same `min_gain` stops
        numeric trees earlier than categorical ones.
    max_depth : int or None, default=None
        The deepest tree (for categorical columns: the most splits). None: no
        limit.
    categorical_features : "auto", None, list of str or int, or bool mask, default="auto"
        The categorical columns. "auto" takes pandas category, object, string
        and boolean columns, and for a NumPy array the columns of a string or
        boolean array, or those of an object array that hold text or booleans.
        A list gives column names (of a DataFrame) or indices; a boolean mask
        has one entry per column. None: every column is numeric.
    categorical_grouping : {"auto", "target", "order", "chain"}, default="auto"
        How the categories of a categorical column are grouped into bins.

        - "target": the categories are ordered by their weighted event rate
          (of `pos_label`; binary target) or target mean (regression, one
          output), ties by their sorted order, and that order is binned as a
          numeric column is, on each category's rank (0, 1, ...): a group is
          a run of adjacent categories of that order, with the same
          `max_bins`, `min_bin_size`, `min_gain` and `max_depth`. The groups'
          rates rise by construction, so `monotonic` leaves them as they are.
        - "order": contiguous ranges of an ordered column's levels (a pandas
          Categorical with ``ordered=True``, or the levels given in
          `category_order`), binned the same way on the level's rank;
          `monotonic` merges adjacent groups as it merges interval bins.
        - "chain": the module's categorical trees: a chain of yes/no
          questions, one category each, and a group of the rest. The only
          choice for multiclass and multi-output targets. Builds a float32
          one-hot matrix (4 bytes × rows × categories); a fit that would need
          more than 2 GiB for one column raises ValueError.
        - "auto": "order" for ordered columns and those in `category_order`,
          else "target" for a binary target or a regression target with one
          output, else "chain".

        "auto" is the default because a chain can only take categories out one
        at a time: categories too small for a bin of their own end up in one
        catch-all group, whatever their risk, and the levels of a grade are
        never kept in ranges. Ordering by risk first puts categories of
        similar risk together, needs no one-hot matrix, and bins like a
        numeric column. ``categorical_grouping="chain"`` (with
        ``max_bins=None, min_bin_size=1``) gives the bins of earlier versions.
        The grouping never depends on the row order. Missing values and
        categories not seen in training go to the last bin in every grouping.
        The order of "target" is learned from the same training rows as the
        bins: with many small categories their rates, and so the IV of the
        column's bins, are optimistic (a column of pure noise with hundreds
        of categories gets several groups and an IV that looks strong).
        Cross-validate, raise `min_bin_size` or `min_gain`, or give the
        levels' order where there is one.
    category_order : dict or None, default=None
        Levels in their order, per categorical column: ``{column: [level, ...]}``
        with column names (of a DataFrame) or indices as keys. Such columns
        are grouped by "order" under "auto" and "order" (the other groupings
        ignore the levels); the levels given take precedence over those of an
        ordered dtype. At fit every category of the column must be in
        the list; at transform a value not in it goes to the last bin, like
        an unseen category. A level listed twice, a missing value in the
        list, or a key that is not a categorical column raise ValueError.
    encode : {"ordinal", "onehot", "prediction", "woe"}, default="ordinal"
        What `transform` returns: the bin numbers (int64); a sparse CSR matrix
        with one indicator column per bin; each bin's prediction (the class
        label, or the weighted mean for squared error and median for absolute
        error), one column per output; or each bin's weight of evidence
        (float64, binary targets with one output only; see `binning_table`).
    special_codes : list of float or None, default=None
        Values of numeric columns kept apart, such as -999 for "no record":
        rows equal to a code (compared in float32) are left out of the tree,
        and each code gets its own bin after the missing bin, in the order
        given. Categorical columns ignore them.
    monotonic : {None, "auto", "increasing", "decreasing"}, default=None
        Merges adjacent interval bins of numeric columns, after the tree is
        grown, until their event rate (binary classification) or mean
        (regression, one output) is monotonic, not strictly: the bins of a
        weighted isotonic least-squares fit of the bins' rates (pool adjacent
        violators) with equal fitted values become one. "auto" fits both
        directions and keeps the one of smaller weighted squared error,
        increasing on a tie. The edges are then a subset of the tree's. Groups
        of categorical columns grouped by "order" are merged the same way;
        missing, special and other categorical bins are left as they are.
    pos_label : class label or None, default=None
        The event (positive class) of a binary target for `event_rate`, WoE
        and `monotonic`; None means ``classes_[1]``, the larger label: 1 of
        0/1 and True of False/True, but "good" of "bad"/"good" (sorted as
        text), so on good/bad labels give ``pos_label="bad"`` to measure the
        rate of defaults.
    n_jobs : int or None, default=None
        Columns trained in parallel through joblib (processes; NumPy data is
        memory-mapped, not copied per task). None means 1 unless in a
        `joblib.parallel_config` context; -1 means all processors. The bins are
        the same for every value, and on a Dask cluster through
        ``joblib.parallel_config(backend="dask")``.
    user_splits : dict or None, default=None
        Bins given by hand, ``{column: edges or groups}`` by column name or
        index; these columns grow no tree. For a numeric column, a sorted list
        of finite edges between its interval bins, each rounded to the nearest
        float32 (values are compared in float32: edges that round to the same
        float32 are refused; an edge halfway between two float32 values, as
        learned edges are, goes to the lower one, so that `bin_edges_` given
        back bin exactly as learned); with e these float32 edges, interval
        bin i holds ``e[i-1] < v32 <= e[i]``, so an edge's own value falls in
        the bin below it, and missing values and special codes
        go to their own bins as usual. For a categorical column, a list of
        groups (lists of categories), one bin each in the order given; every
        other category goes to the last bin with the missing values, as an
        unseen category does (`bin_categories_` lists the given groups). An
        empty list of edges gives one interval bin. `monotonic` does not merge
        these bins (a warning says so when both are set). To adjust learned
        bins, refit with splits built from `bin_edges_` or `bin_categories_`.
    verbose : int or bool, default=0
        Above 0 (or True), fit shows a progress bar over the columns on
        standard error (tqdm), in this process whatever `n_jobs` is.

    Attributes
    ----------
    n_features_in_ : int
        Number of columns seen in fit.
    feature_names_in_ : ndarray of str, shape (n_features_in_,)
        Column names seen in fit; only when X had string column names.
    task_ : str
        "classification" or "regression".
    criterion_ : str
        The criterion the trees were grown with.
    n_outputs_ : int
        Number of outputs (target columns).
    classes_ : ndarray, or list of ndarray
        Classification only: the sorted class labels (one array per output
        when there are several outputs).
    is_categorical_ : ndarray of bool, shape (n_features_in_,)
        Which columns were binned as categorical.
    n_bins_ : ndarray of int64, shape (n_features_in_,)
        Bins per column, all of them: with k interval bins (or category
        groups), k + 1 + s, bin k for missing values (and, for categorical
        columns, unseen categories), then one bin per special code (s of them;
        none for categorical columns).
    bin_edges_ : list of (ndarray of float64 or None), length n_features_in_
        Per numeric column the k - 1 ascending finite thresholds between its k
        interval bins; None for categorical columns. With v32 =
        float64(float32(v)), interval bin i holds ``t[i-1] < v32 <= t[i]``;
        v32 NaN or ±inf (also any float64 beyond float32's range) goes to bin
        k, the missing bin, and v32 equal to a special code to that code's bin.
        Exactly the thresholds of the module trained on the rows without
        special codes (a subset of them with `monotonic`), so
        ``np.searchsorted(edges, v32, side="left")`` routes as the module does.
    bin_categories_ : list of (list of ndarray or None), length n_features_in_
        Per categorical column, the categories in each bin, in the module's bin
        order (the last, no-category bin holds none); None for numeric columns.
        With "target" and "order" the bins follow the order of the grouping,
        and so do the categories inside each bin: concatenated, they are that
        order.
    categorical_grouping_ : list of (str or None), length n_features_in_
        The grouping each categorical column used ("target", "order" or
        "chain", or "user" for groups given in `user_splits`); None for
        numeric columns.

    Notes
    -----
    Numeric columns are binned in float32, as the module bins them: values
    that differ only beyond float32's precision (for example integers above
    2**24 = 16777216) share a bin.

    Rows of zero weight are absent, as in scikit-learn: the trees are grown on
    the rows of positive weight (in float32; a weight too small for float32
    counts as zero). Categorical columns grouped by "chain" are one-hot
    encoded for the module, using about 4 bytes × rows × categories of memory
    per column during fit; "target" and "order" need one float32 rank column.

    A fitted binner keeps only thresholds, categories and per-bin statistics,
    no module object and no training data: it pickles, and `to_dict` /
    `from_dict` describe it as plain JSON that can be applied without the
    compiled module.

    Examples
    --------
    >>> import numpy as np
    >>> from sorbinet_learn import SupervisedBinner
    >>> X = np.array([[1.0], [2.0], [3.0], [4.0], [np.nan]])
    >>> y = np.array([0, 0, 1, 1, 1])
    >>> binner = SupervisedBinner().fit(X, y)
    >>> binner.bin_edges_
    [array([2.5])]
    >>> binner.transform([[0.5], [2.5], [2.6], [np.nan]]).ravel().tolist()
    [0, 0, 1, 2]
    """

    _parameter_constraints: dict = checks.PARAMETER_CONSTRAINTS

    def __init__(
        self,
        task: Literal["auto", "classification", "regression"] = "auto",
        criterion: str = "auto",
        max_bins: int | None = 8,
        min_bin_size: int | float = 0.05,
        min_gain: float = 1e-7,
        max_depth: int | None = None,
        categorical_features: Any = "auto",
        encode: Literal["ordinal", "onehot", "prediction", "woe"] = "ordinal",
        special_codes: list[float] | None = None,
        monotonic: Literal["auto", "increasing", "decreasing"] | None = None,
        pos_label: Any = None,
        n_jobs: int | None = None,
        categorical_grouping: Literal["auto", "target", "order", "chain"] = "auto",
        category_order: dict[str | int, list[Any]] | None = None,
        user_splits: dict[Any, Any] | None = None,
        verbose: int | bool = 0,
    ) -> None:
        self.task = task
        self.criterion = criterion
        self.max_bins = max_bins
        self.min_bin_size = min_bin_size
        self.min_gain = min_gain
        self.max_depth = max_depth
        self.categorical_features = categorical_features
        self.encode = encode
        self.special_codes = special_codes
        self.monotonic = monotonic
        self.pos_label = pos_label
        self.n_jobs = n_jobs
        self.categorical_grouping = categorical_grouping
        self.category_order = category_order
        self.user_splits = user_splits
        self.verbose = verbose

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.target_tags.required = True
        tags.target_tags.multi_output = True
        tags.transformer_tags.preserves_dtype = []
        return tags

    # -- fitting -----------------------------------------------------------------

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: Any, y: Any, sample_weight: npt.ArrayLike | None = None) -> Self:
        """Learns the bins of every column of X.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Numeric and categorical columns; NaN, None and pd.NA are missing.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs)
            Class labels (any sortable type) or real targets.
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative finite weights; rows of zero weight are left out.

        Returns
        -------
        self : SupervisedBinner
            The fitted binner.

        Raises
        ------
        ValueError
            A parameter out of range; X or y of the wrong shape; text in a
            numeric column; a missing class label; a regression target that is
            not finite in float32; a negative, non-finite or all-zero
            `sample_weight`; a `category_order` that does not fit X; a
            `categorical_grouping` that does not fit the target or a column;
            a one-hot matrix of more than 2 GiB for "chain".
        TypeError
            Column names of mixed types; categories or labels of types that
            cannot be sorted together.
        """
        if is_dask(X):
            from ._dask import fit_dask

            self._state = fit_dask(self, X, y, sample_weight)
            return self
        self._fit(X, y, sample_weight, route=False)
        return self

    @_fit_context(prefer_skip_nested_validation=True)
    def fit_transform(
        self, X: Any, y: Any = None, sample_weight: npt.ArrayLike | None = None
    ) -> np.ndarray | sp.csr_matrix:
        """Learns the bins of every column of X and bins X.

        The same as ``fit(X, y, sample_weight).transform(X)``, with X read and
        converted once, and binned where its columns are trained.

        Parameters
        ----------
        X, y, sample_weight
            As in `fit`.

        Returns
        -------
        Xt : ndarray or sparse CSR matrix
            As in `transform`.
        """
        if is_dask(X):
            from ._dask import features, fit_dask, refuse_onehot, transform_dask

            refuse_onehot(self.encode)
            self._state = fit_dask(self, X, y, sample_weight)
            return transform_dask(self, features(X, y, sample_weight))
        state, bins = self._fit(X, y, sample_weight, route=True)
        return self._encode(state, bins)

    def _fit(
        self, X: Any, y: Any, sample_weight: Any, route: bool
    ) -> tuple[FittedBins, np.ndarray]:
        """Fits; returns the fitted record and, with `route`, the bins of X as
        `transform` would give them."""
        # Everything is checked and computed first: a fit that raises leaves the
        # binner as it was.
        name = type(self).__name__
        params = self.get_params()
        checks.growth_limits(params)
        checks.special_codes(self.special_codes)
        category_order = grouping.check_params(self.categorical_grouping, self.category_order)
        table = as_table(X, name)
        names = feature_names(table)
        n_samples, _ = table.shape

        from ._problem import target_problem
        from ._schedule import fit_in_tasks

        # Local worker processes map the large arrays from files of one folder,
        # removed however the fit ends.
        shared = SharedArrays() if maps_files(self.n_jobs) else None
        try:
            fit = target_problem(params, y, sample_weight, n_samples, name,
                                 share=(lambda a: a) if shared is None else shared.share)
            is_categorical = categorical_mask(table, self.categorical_features, names)
            y_model = fit.problem.y
            groupings = grouping.choose(
                self.categorical_grouping, category_order, is_categorical, names,
                lambda j: grouping.ordered_levels(column(table, j)),
                lambda j: column_label(table, j),
                grouping.target_applies(fit.task, fit.classes,
                                        1 if y_model.ndim == 1 else y_model.shape[1]),
                checks.target_kind(fit.task, y_model, fit.classes))
            splits = check_user_splits(self.user_splits, names, is_categorical)
            if splits and self.monotonic is not None:
                given = [str(_input_names_of(names, len(is_categorical))[j]) for j in splits]
                warnings.warn(f"monotonic={self.monotonic!r} does not merge the bins given "
                              f"in user_splits (columns {given})", UserWarning,
                              skip_file_prefixes=_NOT_THE_CALLER)
            with _progress_bar(self.verbose, len(is_categorical)) as progress:
                column_bins, bins = fit_in_tasks(
                    table, is_categorical, groupings, fit.keep, fit.problem, fit.fallback,
                    route, self.n_jobs, shared, splits=splits, progress=progress)
            state = FittedBins(
                feature_names_in=names, task=fit.task, criterion=fit.criterion,
                classes=fit.classes, column_bins=tuple(column_bins),
                target_summary=fit.target_summary)
        finally:
            if shared is not None:
                shared.close()
        self._state = state
        return state, bins

    # The fitted attributes, all read from one record (see `_fitted`).
    n_features_in_ = _fitted_attribute("n_features_in", "Number of columns seen in fit.")
    feature_names_in_ = _fitted_attribute("feature_names_in", "Column names seen in fit.")
    task_ = _fitted_attribute("task", '"classification" or "regression".')
    criterion_ = _fitted_attribute("criterion", "The criterion the trees were grown with.")
    n_outputs_ = _fitted_attribute("n_outputs", "Number of outputs.")
    classes_ = _fitted_attribute("classes_attribute", "The sorted class labels.")
    is_categorical_ = _fitted_attribute("is_categorical", "Which columns were categorical.")
    n_bins_ = _fitted_attribute("n_bins", "Bins per column, all of them.")
    bin_edges_ = _fitted_attribute("bin_edges", "Thresholds per numeric column.")
    bin_categories_ = _fitted_attribute("bin_categories", "Categories per bin.")
    categorical_grouping_ = _fitted_attribute(
        "categorical_grouping", "The grouping of each categorical column.")

    def __setstate__(self, state: dict[str, Any]) -> None:
        # Pickles of versions before the groupings hold chains only.
        if "categorical_grouping" not in state:
            state = {**state, "categorical_grouping": "chain", "category_order": None}
        # Pickles of earlier versions hold the fitted attributes one by one.
        if "_column_bins" in state:
            classes = state.get("classes_")
            if classes is not None and not isinstance(classes, list):
                classes = [classes]
            state = {k: v for k, v in state.items() if not k.endswith("_")
                     and k not in ("_column_bins", "_target_summary")} | {
                "_state": FittedBins(
                    feature_names_in=state.get("feature_names_in_"), task=state["task_"],
                    criterion=state["criterion_"], classes=classes,
                    column_bins=tuple(state["_column_bins"]),
                    target_summary=state.get("_target_summary"))}
        super().__setstate__(state)

    def __sklearn_is_fitted__(self) -> bool:
        return "_state" in self.__dict__

    def _fitted(self) -> FittedBins:
        """The fitted record, taken once by every reader; NotFittedError before fit."""
        check_is_fitted(self)
        return self.__dict__["_state"]

    # -- transforming ------------------------------------------------------------

    def transform(self, X: Any) -> np.ndarray | sp.csr_matrix:
        """Bins the columns of X.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features_in_)
            The columns seen in fit, in the same order (and with the same names
            if fit saw names).

        Returns
        -------
        Xt : ndarray or sparse CSR matrix
            "ordinal": int64 bin numbers, shape (n_samples, n_features_in_).
            "onehot": CSR matrix of float64 indicators, one column per bin
            (``n_bins_.sum()`` columns). "prediction": each bin's prediction,
            shape (n_samples, n_features_in_ * n_outputs_). "woe": float64
            weights of evidence, shape (n_samples, n_features_in_).

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            X with another number of columns, other names, or text in a
            numeric column; a bin beyond its column's `n_bins_` (fitted bins
            that are inconsistent, which no fit or checked description gives).
        """
        if is_dask(X):
            from ._dask import transform_dask

            return transform_dask(self, X)
        state = self._fitted()
        return self._encode(state, self._route(state, X))

    def _route(self, state: FittedBins, X: Any) -> np.ndarray:
        """The bin of every value of X (int64, column-major), as `transform` gives them."""
        table = as_table(X, type(self).__name__)
        # Checked against a copy that holds the same record: scikit-learn's checks
        # read the attributes, which a refit in another thread may change meanwhile.
        view = copy.copy(self)
        view._state = state
        validate_data(view, table, reset=False, skip_check_array=True)
        bins = np.empty(table.shape, dtype=np.int64, order="F")
        route_in_threads(table, state.column_bins, bins, self.n_jobs)
        return bins

    def _encode(self, state: FittedBins, bins: np.ndarray) -> np.ndarray | sp.csr_matrix:
        if self.encode not in checks.ENCODINGS:  # set after fit
            raise ValueError(f"encode must be one of {checks.ENCODINGS}; got {self.encode!r}")
        _check_bins(state, bins)
        if self.encode == "ordinal":
            return bins
        n_samples, n_features = bins.shape
        if self.encode == "woe":
            pos_index = state.binary_pos_index(self.pos_label, "encode='woe'")
            out = np.empty((n_samples, n_features))
            for j, col in enumerate(state.column_bins):
                out[:, j] = column_woe_iv(col, pos_index)[0][bins[:, j]]
            return out
        if self.encode == "onehot":
            offsets = np.concatenate([[0], np.cumsum(state.n_bins)[:-1]])
            return sp.csr_matrix(
                (np.ones(bins.size), (bins + offsets).ravel(),
                 np.arange(0, bins.size + 1, n_features)),
                shape=(n_samples, int(state.n_bins.sum())))
        classes, n_outputs = state.classes, state.n_outputs
        dtypes = {np.dtype(np.float64)} if classes is None else {c.dtype for c in classes}
        out = np.empty((n_samples, n_features * n_outputs),
                       dtype=dtypes.pop() if len(dtypes) == 1 else object)
        for j, col in enumerate(state.column_bins):
            for k in range(n_outputs):
                values = col.predictions[bins[:, j], k]
                out[:, j * n_outputs + k] = values if classes is None else classes[k][values]
        return out

    def get_feature_names_out(self, input_features: npt.ArrayLike | None = None) -> np.ndarray:
        """Names of the columns that `transform` returns.

        Parameters
        ----------
        input_features : array-like of str or None, default=None
            The input column names; by default `feature_names_in_`, or
            "x0", "x1", ... when fit saw no names.

        Returns
        -------
        feature_names_out : ndarray of str
            "ordinal" and "woe": the input names. "onehot": "<name>_<bin>" for
            every bin.
            "prediction": the input names, or "<name>_output<k>" with several
            outputs.
        """
        state = self._fitted()
        names = _input_names(state, input_features)
        if self.encode == "onehot":
            out = [f"{n}_{b}" for n, k in zip(names, state.n_bins, strict=True) for b in range(k)]
        elif self.encode == "prediction" and state.n_outputs > 1:
            out = [f"{n}_output{k}" for n in names for k in range(state.n_outputs)]
        else:
            out = list(names)
        return np.asarray(out, dtype=object)

    # -- tables and pictures -----------------------------------------------------

    def binning_table(
        self, feature: str | int, X: Any = None, y: Any = None,
        sample_weight: npt.ArrayLike | None = None,
    ) -> pd.DataFrame:
        """The bins of one column with what training (or new data) put in them.

        Parameters
        ----------
        feature : str or int
            The column's name (of `feature_names_in_`) or index.
        X : array-like or DataFrame of shape (n_samples, n_features_in_), default=None
            New data, binned by the fitted bins (which stay as they are): the
            table then counts X's rows. Without `y` it has only `count`,
            `weight` and `share`.
        y : array-like of shape (n_samples,) or (n_samples, n_outputs), default=None
            The target of X (labels among `classes_` for classification): the
            target's statistics then are those of X, WoE and IV included.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of X's rows, as in `fit`.

        Returns
        -------
        table : DataFrame
            One row per bin, in bin order, and a last "Totals" row (`bin`
            <NA>). Columns: `bin`; `label`: "(a, b]" for an interval (edges
            shown with the fewest digits, at least 4, that tell them apart;
            the exact ones are in `bin_edges_`), the categories of a group
            joined by ", " (whole, however long; in the grouping's order for
            "target" and "order"; an empty text shown as ''), "(no rows)" for
            a group without categories, "Missing", "Special: <code>" or
            "No category" (missing values and categories in no group: unseen
            ones, and with `user_splits` those not listed);
            `count` (training rows), `weight` (their total weight) and `share`
            (of the total weight). A binary target with one output adds
            `event_count` and `non_event_count` (training rows of `pos_label`
            and of the other class), `event_weight` and `non_event_weight`,
            `event_rate` (the weighted share of `pos_label`), `woe` and `iv`
            (see Notes; the Totals row holds the total IV), and `gini` and
            `ks`, NaN but in the Totals row (see Notes); other class targets
            add `count_<class>`, `weight_<class>` and `rate_<class>` per class
            (with several outputs `count_output<k>_<class>`, ...); regression
            adds the target's weighted `mean`, `median`, `std`, `min` and
            `max` (`mean_output<k>`, ... with several outputs). Statistics of
            a bin without rows are NaN. Bins loaded from descriptions of
            versions 1 and 2, which did not store rows per class, show <NA>
            counts and NaN p-values.

            `p_value` (one output; `p_value_output<k>` with several) holds,
            in the row of interval bin i > 0, the p-value of a test that bins
            i - 1 and i have the same rate: Pearson's chi-square test on their
            rows per class (no continuity correction) for class targets,
            Welch's t-test from their weighted means and standard deviations,
            with their rows as the observations, for regression. NaN in every
            other row, and where the test is undefined (a bin of fewer than
            two rows, or both bins of one class only). These are descriptive
            only: the cuts were chosen to separate the bins, so the p-values
            run low, and they are not a test of the binning.

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            An unknown feature name or index out of range; bins loaded from a
            description without per-bin target statistics.

        Notes
        -----
        With e and n a bin's event and non-event weights and E and N their
        totals, ``woe = ln((n / N) / (e / E))`` and
        ``iv = (n / N - e / E) * woe``. A bin without rows has WoE and IV 0. A
        bin with rows but no events or no non-events would have an infinite
        WoE: half an average training row, ``0.5 * (E + N) / rows``, is added
        to both its e and n (the totals stay as they are).

        Gini and KS score every training row by its bin's event rate, over
        all bins (missing and special included; bins of equal rate tie):
        Gini is 2 AUC - 1 of that score for the event, KS the largest gap
        between the cumulative shares of events and non-events over the bins
        ordered by event rate. Both are weighted, and taken on the raw rates
        (without the WoE's half row).

        The median is the weighted median: the smallest value at which the
        cumulative weight reaches half the total, or the midpoint of it and
        the next value when the cumulative weight there is exactly half (the
        usual median with unit weights). `std` is the population standard
        deviation, weights counted as frequencies.
        """
        state = self._fitted()
        if X is None:
            if y is not None or sample_weight is not None:
                raise ValueError("y and sample_weight describe new data: pass X too")
            return self._binning_table(state, feature)
        index = _feature_index(state, feature)
        new, summary = self._on_new_data(state, X, y, sample_weight)
        return self._binning_table(state, index, new[index], summary, y is not None)

    def _binning_table(
        self, state: FittedBins, feature: Any, col: Any = None,
        target_summary: np.ndarray | None = None, with_targets: bool = True,
    ) -> pd.DataFrame:
        if col is None:
            col = state.column_bins[_feature_index(state, feature)]
            target_summary = state.target_summary
        pos_index = self._table_pos_index(state) if with_targets else None
        return binning_table(col, state.task, state.classes, pos_index, target_summary,
                             with_targets)

    def _on_new_data(
        self, state: FittedBins, X: Any, y: Any, sample_weight: Any
    ) -> tuple[list[Any], np.ndarray | None]:
        """Every column's record with X's statistics in place of training's, and (for
        regression with y) the summary of X's whole target."""
        from ._stability import new_targets, statistics_on

        bins = self._route(state, X)
        n_rows = len(bins)
        weight = checks.sample_weight(sample_weight, n_rows)
        weight = None if weight is None else weight.astype(np.float64)
        targets = None if y is None else new_targets(state, y, n_rows)
        new = [statistics_on(state, col, bins[:, j], weight, targets)
               for j, col in enumerate(state.column_bins)]
        summary = None
        if targets is not None and state.classes is None:
            whole = statistics_on(state, state.column_bins[0], np.zeros(n_rows, np.int64),
                                  weight, targets)
            assert whole.summary is not None
            summary = whole.summary[0]
        return new, summary

    def stability(
        self, X: Any, y: Any = None, sample_weight: npt.ArrayLike | None = None
    ) -> pd.DataFrame:
        """How far new data moved from the training data, column by column.

        The bins stay as fitted; X is binned by them and each bin's share of
        the weight compared with its share in training.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features_in_)
            The new data, such as a later month.
        y : array-like of shape (n_samples,), default=None
            X's target (binary classification or regression, one output): the
            table then also tells how the bins' event rates (or means) moved.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of X's rows, as in `fit`.

        Returns
        -------
        table : DataFrame
            One row per column: `feature`; `n_bins`; `rows_train` and
            `rows_new` (rows of positive weight on each side); `psi`; `reading`:
            "stable" below 0.1, "shift" from 0.1 to 0.25, "large shift" above.
            With y and a binary target: `iv_train`, `iv_new` (the information
            value of the fixed bins on each side), `max_event_rate_change` (the
            largest absolute change of a bin's event rate, over the bins with
            rows on both sides) and `max_change_bin` (that bin); with y and a
            regression target `max_mean_change` and `max_change_bin`.

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            X not of the fitted columns; y of another length, or with a class
            not seen in fit; y with a target of several classes or outputs.

        Notes
        -----
        With p and q a bin's share of the weight in training and in X,
        ``psi = sum((q - p) * ln(q / p))`` over the bins, the missing,
        special and no-category bins included (unseen categories fall in the
        no-category bin). A bin empty on one side only is given half an
        average row of that side (0.5 × total weight / rows) before that
        side's shares are taken, so that nothing is infinite; a bin empty on
        both sides counts 0. With no shift at all the PSI of samples of n and
        m rows still averages about (bins - 1) × (1/n + 1/m): small samples
        read high.
        """
        from ._stability import largest_change, psi, reading

        state = self._fitted()
        pos_index = None
        if y is not None:
            if state.classes is None:
                if state.n_outputs != 1:
                    raise ValueError("stability with y needs a target of one output")
            else:
                pos_index = state.binary_pos_index(self.pos_label, "stability with y")
        new, _ = self._on_new_data(state, X, y, sample_weight)
        names = _input_names(state, None)
        rows = []
        for j, (train, fresh) in enumerate(zip(state.column_bins, new, strict=True)):
            value = psi(train, fresh)
            row: dict[str, Any] = {
                "feature": str(names[j]), "n_bins": train.n_bins,
                "rows_train": int(train.counts.sum()), "rows_new": int(fresh.counts.sum()),
                "psi": value, "reading": reading(value)}
            if pos_index is not None:
                with np.errstate(invalid="ignore", divide="ignore"):
                    rates = [np.asarray(side.class_weights)[:, pos_index] / side.weights
                             for side in (train, fresh)]
                row["iv_train"] = float(column_woe_iv(train, pos_index)[1].sum())
                row["iv_new"] = float(column_woe_iv(fresh, pos_index)[1].sum())
                change, where = largest_change(rates[0], rates[1], train, fresh)
                row |= {"max_event_rate_change": change, "max_change_bin": where}
            elif y is not None:
                means = [np.asarray(side.summary)[:, 0, 0] for side in (train, fresh)]
                change, where = largest_change(means[0], means[1], train, fresh)
                row |= {"max_mean_change": change, "max_change_bin": where}
            rows.append(row)
        table = pd.DataFrame(rows)
        if "max_change_bin" in table:
            table["max_change_bin"] = table["max_change_bin"].astype("Int64")
        return table

    def summary(self) -> pd.DataFrame:
        """One line per column: its bins at a glance, in the order of the columns.

        Returns
        -------
        summary : DataFrame
            Columns `variable` (the column's name, or "x<i>"), `kind`
            ("numeric" or "categorical"), `n_bins` (all bins, as `n_bins_`),
            `missing_share` (the share of training rows in the missing bin, or
            for categorical columns in the no-category bin, which with
            `user_splits` also holds the categories not listed); for a binary
            target with one output `iv`, `gini` and `ks` of the column's bins
            (as in the Totals row of `binning_table`); `trend`: "increasing",
            "decreasing" or "none", of the event rate (binary target) or mean
            (regression, one output) over the interval bins or category groups
            that hold training weight (not strictly; None for other targets);
            for regression `explained_variance`, the share of the target's
            weighted variance between the bins' means, over all bins
            (`explained_variance_output<k>` with several outputs).

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            Bins loaded from a description without per-bin target statistics.
        """
        state = self._fitted()
        pos_index = self._table_pos_index(state)
        names = _input_names(state, None)
        return pd.DataFrame([
            summary_row(col, str(name), state.task, state.classes, pos_index,
                        state.target_summary)
            for col, name in zip(state.column_bins, names, strict=True)])

    def _table_pos_index(self, state: FittedBins) -> int | None:
        """The event's index for a binary target with one output; None otherwise."""
        classes = state.classes
        if classes is not None and len(classes) == 1 and len(classes[0]) == 2:
            return state.binary_pos_index(self.pos_label, "the binning table")
        return None

    def plot_binning(self, feature: str | int, ax: Any = None) -> Any:
        """Draws the bins of one column with matplotlib.

        Bars give the training rows of every non-empty bin; a line with points
        gives the event rate (binary target; the axis names the event), the
        mean (regression; the median for the absolute error, which is what its
        bins predict) or each class's rate over the interval bins (or category
        groups); labels longer than 28 characters are cut (the table keeps
        them whole); the missing,
        special and no-category bins stand apart on the right, in grey, with
        their rates as points.

        Parameters
        ----------
        feature : str or int
            The column's name or index, as in `binning_table`.
        ax : matplotlib Axes or None, default=None
            Where to draw; None makes a new figure.

        Returns
        -------
        ax : matplotlib Axes
            The axes with the bars (the rates are on a twin axes).
        """
        state = self._fitted()
        table = self._binning_table(state, feature)
        index = _feature_index(state, feature)
        event = None
        if "event_rate" in table and state.classes is not None:
            event = state.classes[0][state.binary_pos_index(self.pos_label, "the plot")]
        center = "median" if state.criterion.strip().lower() in ("absolute_error", "mae") \
            else "mean"
        return plot_binning(table, state.column_bins[index],
                            str(_input_names(state, None)[index]), ax, event=_shown(event),
                            center=center)

    # -- deployment --------------------------------------------------------------

    def to_sql(
        self,
        table: str | Sequence[str],
        *,
        dialect: Literal["ansi", "sqlite", "postgresql"] = "ansi",
        output: Literal["bin", "woe", "label"] = "bin",
        columns: Sequence[str | int] | None = None,
        keep: Sequence[str] = (),
    ) -> str:
        """One SQL ``SELECT`` that bins the rows of a table as `transform` does.

        Parameters
        ----------
        table : str or sequence of str
            The table (or view) to read; a sequence gives the parts of a
            qualified name, such as ``("risk", "applications")``.
        dialect : {"ansi", "sqlite", "postgresql"}, default="ansi"
            "ansi" is the SQL that runs unchanged in both SQLite and
            PostgreSQL. The two others also compare text columns in exact byte
            order whatever the column's collation (``COLLATE BINARY``,
            ``COLLATE "C"``); with "ansi" the column's own collation decides,
            which for both databases' defaults is exact. Names are in double
            quotes, except in "sqlite", which quotes them in backquotes: SQLite
            reads a double-quoted name that is no column of the table as a
            string, so that with "ansi" a column missing from the table would
            bin its own name rather than raise.
        output : {"bin", "woe", "label"}, default="bin"
            What each binned column gives: the bin number (as
            ``encode="ordinal"``), the weight of evidence (a double, the same
            float64 as ``encode="woe"``; binary targets only) or the bin's label
            of `binning_table`.
        columns : sequence of str or int, default=None
            The binned columns to give, by name or index, in this order; None:
            all, in the order of fit.
        keep : sequence of str, default=()
            Columns passed through unchanged first, such as an applicant's id.

        Returns
        -------
        sql : str
            ``SELECT <keep>, <one CASE per column> AS <column name> FROM table``;
            the columns are named as in fit (``x0``, ``x1``, ... without names).

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            An unknown dialect, output or column; ``output="woe"`` without a
            binary target; a name or category holding a NUL character; a
            categorical column whose categories mix strings, numbers and
            booleans.

        Notes
        -----
        Every numeric column is first cast to ``DOUBLE PRECISION``, so that a
        NUMERIC column compares in double as Python does, and SQLite text
        holding a number reads as that number (text that is not a number reads
        as 0 in SQLite, where Python raises). For each threshold t the SQL
        holds the largest double u whose float32 is at most t, so that
        ``v <= u`` in double exactly when the module's ``float32(v) <= t``;
        NULL, NaN, ±inf and doubles beyond float32's range go to the missing
        bin, while doubles just above float32's largest value that round down
        to it stay finite. A special code matches the range of doubles that
        round to it in float32. Integers above 2**53 reach the database's
        double as the nearest double; the package reads every numeric value
        through float64 first too, in fit and transform alike, so both round
        the same way. Categories compare as exact text (numbers and booleans
        as such); unknown categories and NULL go to the no-category bin. Names
        are quoted as identifiers and categories as string literals, never
        pasted, so any text bins as itself.
        """
        from . import _sql

        state = self._fitted()
        _sql.check_choice("dialect", dialect, _sql.DIALECTS)
        _sql.check_choice("output", output, _sql.OUTPUTS)
        pos_index = (state.binary_pos_index(self.pos_label, "output='woe'")
                     if output == "woe" else None)
        names = _input_names(state, None)
        chosen = (range(state.n_features_in) if columns is None
                  else [_feature_index(state, c) for c in columns])
        expressions = []
        for j in chosen:
            col = state.column_bins[j]
            if output == "bin":
                values = [str(b) for b in range(col.n_bins)]
            elif output == "woe":
                assert pos_index is not None
                values = [_sql.double(w) for w in column_woe_iv(col, pos_index)[0].tolist()]
            else:
                values = [_sql.string_literal(t) for t in bin_labels(col)]
            expressions.append((str(names[j]), _sql.column_expression(
                col, str(names[j]), dialect, values)))
        return _sql.select(table, keep, expressions, dialect)

    def to_excel(self, path: str | os.PathLike, X: Any = None, y: Any = None) -> None:
        """Writes the binner's tables to an Excel workbook, one sheet per table kind.

        Sheets: "summary" (one row per column), "bins" (every column's
        `binning_table`, one after the other, each row with its column's
        name), and with X "stability" (`stability`) and "new_bins" (the
        binning tables on X). The same tables as `sorbinet_learn.report`.

        Parameters
        ----------
        path : str or path-like
            The workbook to write (.xlsx; overwritten).
        X, y : default=None
            New data and its target, as in `stability`; y needs X.

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            y without X; X or y that `stability` refuses.
        """
        from ._report import write_excel

        write_excel(self, path, X, y)

    # -- persistence -------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """A plain description of the fitted binner: JSON-able, versioned.

        Returns
        -------
        description : dict
            Parameters, column names, classes and per column its thresholds or
            categories with the per-bin statistics; only str, int, float,
            bool, None, lists and dicts. `from_dict` turns it back into a
            binner that transforms exactly as this one, without the compiled
            module.

        Raises
        ------
        NotFittedError
            Before fit.
        TypeError
            A class label or category that is not a string, number or boolean.
        """
        state = self._fitted()
        names, classes = state.feature_names_in, state.classes
        params = self.get_params()
        if not isinstance(params["categorical_features"], (str, type(None))):
            params["categorical_features"] = np.asarray(params["categorical_features"]).tolist()
        for name in ("category_order", "user_splits"):
            if isinstance(params[name], dict):
                # Pairs, not a JSON object, whose keys would all become strings.
                params[name] = plain_pairs(params[name])
        return {
            "format": FORMAT,
            "version": FORMAT_VERSION,
            "params": params,
            "feature_names_in": None if names is None else names.tolist(),
            "task": state.task,
            "criterion": state.criterion,
            "n_outputs": state.n_outputs,
            "classes": None if classes is None else [plain_values(c) for c in classes],
            "target_summary": (None if state.target_summary is None
                               else nan_as_none(state.target_summary)),
            "columns": [b.to_dict() for b in state.column_bins],
        }

    @classmethod
    def from_dict(cls, description: dict[str, Any]) -> SupervisedBinner:
        """A fitted binner from what `to_dict` returned (also after a JSON round trip).

        Parameters
        ----------
        description : dict
            The output of `to_dict`.

        Returns
        -------
        binner : SupervisedBinner
            Fitted; `transform` gives what the described binner gave.

        Raises
        ------
        ValueError
            Not such a description, one of a format version this version does
            not read, or one that does not hold to its format: the message
            names the field and what is wrong. The whole description is
            checked before anything is built, as untrusted input: types,
            ranges, sizes, edges (finite, strictly ascending), bins consistent
            with the edges and categories, dtypes of labels and categories,
            nesting, and the parameters as `fit` checks them.

        Notes
        -----
        Version 1 descriptions (written before per-bin target statistics)
        load and transform as before; their binning tables, summaries and
        WoE raise. Version 2 descriptions (written before rows per class
        were stored) load whole; their tables show <NA> row counts per class
        and NaN p-values. Descriptions of versions 1 and 2 predate
        `categorical_grouping`: their categorical columns are chains, and the
        loaded binner's parameters say ``categorical_grouping="chain"``, so
        that a refit groups as they did.
        """
        d = check_binner(description, cls.__name__)
        params = dict(d["params"])
        if d["version"] < 3:
            params.setdefault("categorical_grouping", "chain")
        # Written as pairs: JSON would turn integer keys into strings.
        if isinstance(params.get("category_order"), list):
            params["category_order"] = _dict_from_pairs(params["category_order"],
                                                        "category_order", "levels")
        if params.get("user_splits") is not None:
            params["user_splits"] = _dict_from_pairs(params["user_splits"], "user_splits",
                                                     "edges or groups")
        binner = cls._from_params(params)
        try:
            # The options that depend on the target, as fit checks them.
            checks.check_target_options(binner.get_params(), d["task"],
                                        np.empty((0, d["n_outputs"])), d["classes"])
        except ValueError as exc:
            raise fail("description.params", f"do not fit the target: {exc}") from None
        kinds: dict[str, type[NumericBins] | type[CategoricalBins]] = {
            "numeric": NumericBins, "categorical": CategoricalBins}
        binner._state = FittedBins(
            feature_names_in=d["feature_names_in"], task=d["task"], criterion=d["criterion"],
            classes=d["classes"],
            column_bins=tuple(kinds[c["kind"]].from_dict(c) for c in d["columns"]),
            target_summary=d["target_summary"])
        return binner

    @classmethod
    def _from_params(cls, params: dict[str, Any]) -> SupervisedBinner:
        """A binner of described parameters, checked as `fit` checks them."""
        known = cls._get_param_names()
        unknown = sorted(set(params) - set(known))
        if unknown:
            raise fail("description.params", f"holds unknown parameters {unknown}")
        binner = cls(**params)
        try:
            binner._validate_params()
            checks.growth_limits(binner.get_params())
            checks.special_codes(binner.special_codes)
            grouping.check_params(binner.categorical_grouping, binner.category_order)
        except ValueError as exc:
            raise fail("description.params", f"does not pass the checks of fit: {exc}") from None
        return binner


def _dict_from_pairs(pairs: Any, name: str, what: str) -> dict[Any, Any]:
    """A parameter keyed by column from the [column, `what`] pairs that `to_dict` writes."""
    where = f"description.params.{name}"
    if not isinstance(pairs, list):
        raise fail(where, f"must be null or a list of [column, {what}] pairs")
    out: dict[Any, Any] = {}
    for i, pair in enumerate(pairs):
        if not (isinstance(pair, list) and len(pair) == 2):
            raise fail(f"{where}[{i}]", f"must be a [column, {what}] pair")
        key, levels = pair
        if not isinstance(key, (str, int)) or isinstance(key, bool) or key in out:
            raise fail(f"{where}[{i}][0]", "must be a column name or index, given once; got "
                       f"{key!r}")
        out[key] = levels
    return out


def _check_bins(state: FittedBins, bins: np.ndarray) -> None:
    """Refuses bins outside their column's `n_bins_`: every encoding indexes with them.

    A model checked when it was built never gives such a bin; this guard costs
    one minimum and one maximum per column.
    """
    if bins.size == 0:
        return
    low, high = bins.min(axis=0), bins.max(axis=0)
    bad = np.flatnonzero((low < 0) | (high >= state.n_bins))
    if len(bad):
        j = int(bad[0])
        b = int(low[j]) if low[j] < 0 else int(high[j])
        raise ValueError(f"column {j} was routed to bin {b} of a column of "
                         f"{int(state.n_bins[j])} bins: the fitted bins are inconsistent")


@contextlib.contextmanager
def _progress_bar(verbose: int | bool, n_columns: int) -> Iterator[Any]:
    """A callback that advances a bar over the columns by its argument; None when quiet."""
    if not verbose:
        yield None
        return
    from tqdm.auto import tqdm

    with tqdm(total=n_columns, desc="Binning", unit="column") as bar:
        yield bar.update


def _input_names_of(names: np.ndarray | None, n_features: int) -> np.ndarray:
    """The column names seen in fit, or "x0", "x1", ... when fit saw none."""
    if names is not None:
        return names
    return np.asarray([f"x{i}" for i in range(n_features)], dtype=object)


def _input_names(state: FittedBins, input_features: npt.ArrayLike | None) -> np.ndarray:
    fitted = state.feature_names_in
    if input_features is None:
        return _input_names_of(fitted, state.n_features_in)
    given = np.asarray(input_features, dtype=object)
    if fitted is not None and not np.array_equal(given, fitted):
        raise ValueError("input_features is not equal to feature_names_in_")
    if len(given) != state.n_features_in:
        raise ValueError(
            f"input_features should have length equal to number of features "
            f"({state.n_features_in}), got {len(given)}")
    return given


def _feature_index(state: FittedBins, feature: Any) -> int:
    if isinstance(feature, str):
        names = state.feature_names_in
        found = [] if names is None else np.flatnonzero(names == feature).tolist()
        if not found:
            raise ValueError(f"unknown feature {feature!r}: "
                             + ("fit saw no column names" if names is None
                                else f"the features are {names.tolist()}"))
        return found[0]
    if checks.is_int(feature) and 0 <= feature < state.n_features_in:
        return int(feature)
    raise ValueError(f"feature must be a column name or an index in [0, "
                     f"{state.n_features_in}); got {feature!r}")


def _shown(label: Any) -> Any:
    """A class label as a reader wants it: 1, not np.int64(1)."""
    return label.item() if isinstance(label, np.generic) else label

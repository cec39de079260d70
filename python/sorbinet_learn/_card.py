"""`Scorecard`: points per bin from weights of evidence and a linear classifier."""

from __future__ import annotations

import copy
import dataclasses
import math
import numbers
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Self

import numpy as np
import numpy.typing as npt
import pandas as pd
from scipy.special import expit
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.utils.multiclass import type_of_target
from sklearn.utils.validation import assert_all_finite, check_is_fitted, column_or_1d

from ._binner import _NOT_THE_CALLER, SupervisedBinner, _fitted_attribute, _input_names
from ._bins import plain_values
from ._format import CARD_FORMAT, CARD_REASONS, CARD_VERSION, check_scorecard, fail
from ._scorecard import bin_labels, column_woe_iv
from ._validation import index_of

# The reasons a variable is dropped, as `selection_` states them.
KEPT, LOW_IV, CORRELATED = CARD_REASONS


def scaling(pdo: float, base_odds: float, base_points: float) -> tuple[float, float]:
    """(factor, offset) of the score offset + factor * ln(odds of non-event to event)."""
    factor = pdo / math.log(2.0)
    return factor, base_points - factor * math.log(base_odds)


def bin_points(woe: np.ndarray, coefficient: float, factor: float, sign: float,
               share: float) -> np.ndarray:
    """A variable's points per bin: factor * sign * coefficient * woe + share."""
    return (factor * sign * coefficient) * woe + share


def weighted_correlation(a: np.ndarray, b: np.ndarray, w: np.ndarray) -> float:
    """Weighted Pearson r of two columns; 0 when either is constant on the weighted rows."""
    rows = w > 0
    a, b, w = a[rows], b[rows], w[rows]
    if len(a) == 0 or np.ptp(a) == 0 or np.ptp(b) == 0:
        return 0.0
    da = a - np.average(a, weights=w)
    db = b - np.average(b, weights=w)
    r = float(np.dot(w, da * db) / math.sqrt(np.dot(w, da * da) * np.dot(w, db * db)))
    return min(1.0, max(-1.0, r))


def select(names: np.ndarray, iv: np.ndarray, W: np.ndarray, w: np.ndarray,
           min_iv: float | None, max_correlation: float | None) -> pd.DataFrame:
    """Which variables a scorecard keeps, and why the others go (one row per column)."""
    n = len(names)
    reason = np.full(n, KEPT, dtype=object)
    partner: list[Any] = [None] * n
    r_with: list[float] = [math.nan] * n
    if min_iv is not None:
        reason[iv < min_iv] = LOW_IV
    if max_correlation is not None:
        kept: list[int] = []
        # Descending IV, ties by column order (a stable sort of -iv).
        for j in np.argsort(-iv, kind="stable"):
            if reason[j] != KEPT:
                continue
            for i in kept:
                r = weighted_correlation(W[:, j], W[:, i], w)
                if abs(r) > max_correlation:
                    reason[j], partner[j], r_with[j] = CORRELATED, names[i], r
                    break
            else:
                kept.append(int(j))
    return pd.DataFrame({
        "variable": names, "iv": iv, "selected": reason == KEPT, "reason": reason,
        "correlated_with": pd.array(partner, dtype=object), "correlation": r_with})


@dataclass(frozen=True, eq=False)
class FittedCard:
    """Everything a scorecard's fit learns, set in one assignment.

    `selected` holds the indices of the kept columns, ascending; `woe` and
    `points` one array per kept column over all its bins.
    """

    binner: SupervisedBinner
    estimator: Any
    classes: np.ndarray
    event_index: int
    sign: float
    factor: float
    offset: float
    selection: pd.DataFrame
    selected: np.ndarray
    coefficients: np.ndarray
    intercept: float
    woe: tuple[np.ndarray, ...]
    points: tuple[np.ndarray, ...]
    # The score bands of `stability`: inner edges (the training scores' deciles,
    # duplicates merged), and the training weight and rows of each band. None on
    # cards described without them.
    score_edges: np.ndarray | None = None
    score_weights: np.ndarray | None = None
    score_rows: int = 0

    @property
    def event(self) -> Any:
        return self.classes[self.event_index]


def _is_real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _check_params(card: Scorecard) -> None:
    for name in ("pdo", "base_odds", "base_points"):
        value = getattr(card, name)
        if not _is_real(value) or not math.isfinite(value):
            raise ValueError(f"{name} must be a finite number; got {value!r}")
    if card.pdo <= 0:
        raise ValueError(f"pdo must be positive; got {card.pdo!r}")
    if card.base_odds <= 0:
        raise ValueError(f"base_odds must be positive; got {card.base_odds!r}")
    if card.min_iv is not None and not (_is_real(card.min_iv) and card.min_iv >= 0):
        raise ValueError(f"min_iv must be None or a number >= 0; got {card.min_iv!r}")
    if card.max_correlation is not None and not (
            _is_real(card.max_correlation) and 0 <= card.max_correlation <= 1):
        raise ValueError(f"max_correlation must be None or a number in [0, 1]; got "
                         f"{card.max_correlation!r}")
    if card.binner is not None and not isinstance(card.binner, SupervisedBinner):
        raise ValueError(f"binner must be a SupervisedBinner or None; got {card.binner!r}")


class Scorecard(ClassifierMixin, BaseEstimator):
    """A credit scorecard: points per bin from weights of evidence and a linear model.

    Fitting bins every column (`binner`), encodes each bin by its weight of
    evidence (WoE), selects variables (`min_iv`, `max_correlation`), fits a
    linear classifier (`estimator`) on the WoE columns of the selected
    variables and scales its log-odds into points.

    With d the estimator's decision function (the log-odds of
    ``estimator_.classes_[1]``), s = -1 if that class is the event and +1
    otherwise, ``factor = pdo / ln 2`` and ``offset = base_points - factor *
    ln(base_odds)``, the score is ``offset + factor * s * d``: the odds of
    non-event to event are `base_odds` to 1 at `base_points`, and double every
    `pdo` points. Variable j's points in a bin of WoE w are ``factor * s *
    coef_j * w + (offset + factor * s * intercept) / m`` over the m selected
    variables, so that a row's points add up to its score.

    Parameters
    ----------
    binner : SupervisedBinner or None, default=None
        The binning, cloned at fit, with ``encode="woe"`` set on the clone.
        None: ``SupervisedBinner(encode="woe")`` with the package defaults.
        Give one to tune its parameters (``binner__max_bins`` in a grid
        search).
    estimator : classifier or None, default=None
        A linear classifier with `coef_`, `intercept_`, `decision_function`
        and `predict_proba`, whose decision function is the log-odds of its
        `predict_proba` (checked at fit on the training rows); cloned at fit.
        None: ``LogisticRegression()``.
    pdo : float, default=20.0
        Points to double the odds.
    base_odds : float, default=50.0
        The odds of non-event to event at `base_points`.
    base_points : float, default=600.0
        The score at odds `base_odds` to 1.
    pos_label : class label or None, default=None
        The event (the bad outcome). None takes the binner's `pos_label`, or
        else ``classes_[1]``; with labels other than 0/1 or False/True that
        choice is announced by a UserWarning (with "good"/"bad" labels,
        ``classes_[1]`` is "good" and the card would score bad applicants
        high). When the binner also names one, the two must agree.
    min_iv : float or None, default=None
        Variables whose information value is below it are dropped.
    max_correlation : float in [0, 1] or None, default=None
        The rest are walked by descending IV (ties by column order) and a
        variable whose WoE column has a weighted Pearson r above it in magnitude with a
        variable already kept is dropped. A constant WoE column has r = 0.

    Attributes
    ----------
    binner_ : SupervisedBinner
        The fitted binner (all columns, selected or not).
    estimator_ : classifier
        The fitted estimator, on the selected columns' WoE, in column order.
        For a scorecard loaded by `from_dict`, a `LogisticRegression` holding
        the coefficients.
    classes_ : ndarray
        The two class labels, sorted.
    event_ : class label
        The event whose odds the score measures against.
    selection_ : DataFrame
        One row per input column, in column order: `variable`, `iv`,
        `selected`, `reason` ("kept", "iv below min_iv" or "correlated"),
        `correlated_with` (the kept variable it correlated with) and
        `correlation` (that r).
    factor_, offset_ : float
        The scaling above.
    n_features_in_ : int
        Number of columns seen in fit.
    feature_names_in_ : ndarray of str
        Column names seen in fit; only when X had string column names.

    Notes
    -----
    `predict_proba`, `predict` and `decision_function` are computed from the
    stored coefficients (``W @ coef + intercept`` on the selected WoE columns,
    the event probability by the logistic function), so that a scorecard
    loaded by `from_dict` or pickled gives the same floats as the fitted one.

    Examples
    --------
    >>> import numpy as np
    >>> from sorbinet_learn import Scorecard
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(500, 2))
    >>> y = (X[:, 0] + rng.normal(size=500) > 0).astype(int)
    >>> card = Scorecard().fit(X, y)
    >>> card.points_table().columns.tolist()
    ['variable', 'bin', 'label', 'weight', 'woe', 'coefficient', 'points']
    >>> bool(np.allclose(card.points(X[:3]).sum(axis=1), card.score_points(X[:3])))
    True
    """

    def __init__(
        self,
        binner: SupervisedBinner | None = None,
        estimator: Any = None,
        pdo: float = 20.0,
        base_odds: float = 50.0,
        base_points: float = 600.0,
        pos_label: Any = None,
        min_iv: float | None = None,
        max_correlation: float | None = None,
    ) -> None:
        self.binner = binner
        self.estimator = estimator
        self.pdo = pdo
        self.base_odds = base_odds
        self.base_points = base_points
        self.pos_label = pos_label
        self.min_iv = min_iv
        self.max_correlation = max_correlation

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.categorical = True
        tags.classifier_tags.multi_class = False
        return tags

    def __sklearn_is_fitted__(self) -> bool:
        return "_card" in self.__dict__

    def _fitted(self) -> FittedCard:
        check_is_fitted(self)
        return self.__dict__["_card"]

    binner_ = _fitted_attribute("binner", "The fitted binner.", "_card")
    estimator_ = _fitted_attribute("estimator", "The fitted estimator.", "_card")
    classes_ = _fitted_attribute("classes", "The two class labels, sorted.", "_card")
    event_ = _fitted_attribute("event", "The event the score measures odds against.",
                               "_card")
    selection_ = _fitted_attribute("selection", "The variables kept and dropped, and why.",
                                   "_card")
    factor_ = _fitted_attribute("factor", "pdo / ln 2.", "_card")
    offset_ = _fitted_attribute("offset", "base_points - factor_ * ln(base_odds).", "_card")

    @property
    def n_features_in_(self) -> int:
        return self._fitted_binner().n_features_in_

    @property
    def feature_names_in_(self) -> np.ndarray:
        return self._fitted_binner().feature_names_in_

    def _fitted_binner(self) -> SupervisedBinner:
        card = self.__dict__.get("_card")
        if card is None:
            raise AttributeError(f"{type(self).__name__!r} object has no fitted binner")
        return card.binner

    # -- fitting -----------------------------------------------------------------

    def fit(self, X: Any, y: Any, sample_weight: npt.ArrayLike | None = None) -> Self:
        """Bins X, selects variables, fits the estimator and scales its points.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            As `SupervisedBinner.fit` takes it.
        y : array-like of shape (n_samples,)
            Two class labels.
        sample_weight : array-like of shape (n_samples,) or None, default=None
            Row weights for the binner, the selection and the estimator.

        Returns
        -------
        self : Scorecard

        Raises
        ------
        ValueError
            A parameter out of range; a target that is not binary; `pos_label`
            not a class or not the binner's; no variable selected; an
            estimator without `coef_` / `intercept_` for one decision, or
            whose decision function is not the log-odds of its
            `predict_proba`.
        """
        _check_params(self)
        y = column_or_1d(y, warn=True)
        if y.dtype.kind in "fc":
            assert_all_finite(y, input_name="y")
        y_type = type_of_target(y, input_name="y", raise_unknown=True)
        if y_type != "binary":
            raise ValueError("Only binary classification is supported. The type of the "
                             f"target is {y_type}.")
        if len(np.unique(y)) < 2:
            raise ValueError(f"Scorecard needs two classes in y; got one class: "
                             f"{y[:1].tolist()}")
        binner = SupervisedBinner(encode="woe") if self.binner is None else clone(self.binner)
        if self.pos_label is not None:
            if binner.pos_label is not None and not _same_label(binner.pos_label,
                                                                 self.pos_label):
                raise ValueError(f"pos_label={self.pos_label!r} and the binner's pos_label="
                                 f"{binner.pos_label!r} disagree")
            binner.set_params(pos_label=self.pos_label)
        binner.set_params(encode="woe")
        # The binner checks X, y and the weights, and names what is wrong; X is
        # read once, and binned where its columns are trained.
        # As an array even where the binner was set to give data frames.
        W = np.asarray(binner.fit_transform(X, y, sample_weight=sample_weight), dtype=np.float64)
        state = binner._fitted()
        assert state.classes is not None  # a binary target, checked above
        classes = state.classes[0]
        event_index = state.binary_pos_index(binner.pos_label, "a scorecard")
        if binner.pos_label is None and not _conventional(classes):
            warnings.warn(
                f"no pos_label given: the event (the bad outcome, scored low) is taken to "
                f"be classes_[1] = {classes.tolist()[1]!r}; pass pos_label to name it",
                UserWarning, skip_file_prefixes=_NOT_THE_CALLER)
        n_samples = W.shape[0]
        w = (np.ones(n_samples) if sample_weight is None
             else np.asarray(sample_weight, dtype=np.float64).reshape(-1))
        names = np.asarray(_input_names(state, None), dtype=object)
        iv = np.array([column_woe_iv(col, event_index)[1].sum() for col in state.column_bins])
        selection = select(names, iv, W, w, self.min_iv, self.max_correlation)
        selected = np.flatnonzero(selection["selected"].to_numpy())
        if not len(selected):
            raise ValueError(
                "no variable selected: "
                + (f"every IV is below min_iv={self.min_iv!r} (the largest is "
                   f"{iv.max():.6g})" if len(iv) else "X has no column"))
        estimator = clone(_default_estimator() if self.estimator is None else self.estimator)
        Ws = np.ascontiguousarray(W[:, selected])
        y_arr = np.asarray(y).reshape(-1)
        fit_params = {} if sample_weight is None else {"sample_weight": w}
        estimator.fit(Ws, y_arr, **fit_params)
        coefficients, intercept = _linear_form(estimator, Ws, classes)
        estimator_classes = np.asarray(estimator.classes_)
        sign = -1.0 if _same_label(estimator_classes[1], classes[event_index]) else 1.0
        factor, offset = scaling(self.pdo, self.base_odds, self.base_points)
        woe = tuple(column_woe_iv(state.column_bins[j], event_index)[0] for j in selected)
        points = _points(woe, coefficients, intercept, factor, offset, sign)
        card = FittedCard(
            binner=binner, estimator=estimator, classes=classes, event_index=event_index,
            sign=sign, factor=factor, offset=offset, selection=selection, selected=selected,
            coefficients=coefficients, intercept=intercept, woe=woe, points=points)
        scores = _scores(card, self._bins(card, X))
        edges = score_band_edges(scores, w)
        positive = w > 0
        self._card = dataclasses.replace(
            card, score_edges=edges, score_rows=int(positive.sum()),
            score_weights=np.bincount(np.searchsorted(edges, scores[positive], side="left"),
                                      weights=w[positive], minlength=len(edges) + 1))
        return self

    # -- scoring -----------------------------------------------------------------

    def _bins(self, card: FittedCard, X: Any) -> np.ndarray:
        """The bins of the selected columns of X, shape (n_samples, m)."""
        binner = copy.copy(card.binner)  # the same fitted record, read as bin numbers
        binner.encode = "ordinal"
        return np.asarray(binner.transform(X))[:, card.selected]

    def _decision(self, card: FittedCard, bins: np.ndarray) -> np.ndarray:
        W = np.column_stack([card.woe[k][bins[:, k]] for k in range(len(card.selected))])
        return W @ card.coefficients + card.intercept

    def decision_function(self, X: Any) -> np.ndarray:
        """The log-odds of ``classes_[1]``: ``W @ coef + intercept`` on the selected WoE.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features_in_)

        Returns
        -------
        d : ndarray of float64, shape (n_samples,)
            Positive where ``classes_[1]`` is the more likely class.
        """
        card = self._fitted()
        return self._decision(card, self._bins(card, X))

    def predict_proba(self, X: Any) -> np.ndarray:
        """The probabilities of ``classes_``, from `decision_function`.

        Returns
        -------
        proba : ndarray of float64, shape (n_samples, 2)
        """
        p = expit(self.decision_function(X))
        return np.column_stack([1.0 - p, p])

    def predict(self, X: Any) -> np.ndarray:
        """The more likely class of each row (``classes_[1]`` where d > 0)."""
        card = self._fitted()
        d = self._decision(card, self._bins(card, X))
        return card.classes[(d > 0).astype(np.int64)]

    def points(self, X: Any) -> pd.DataFrame:
        """Each selected variable's points per row.

        Returns
        -------
        points : DataFrame of shape (n_samples, m)
            One float64 column per selected variable, named as its input
            column, in column order; the row's sum is its score.
        """
        card = self._fitted()
        bins = self._bins(card, X)
        names = _input_names(card.binner._fitted(), None)[card.selected]
        index = X.index if isinstance(X, pd.DataFrame) else None
        return pd.DataFrame({name: card.points[k][bins[:, k]]
                             for k, name in enumerate(names)}, index=index)

    def score_points(self, X: Any) -> np.ndarray:
        """The score of each row: the float64 sum of its points, left to right.

        The points of the selected variables are added one at a time in column
        order, starting from the first (no compensated or pairwise sum), so
        that any engine that adds the same float64 points in the same order,
        such as SQL, gives the same score to the last bit.

        Returns
        -------
        score : ndarray of float64, shape (n_samples,)

        Notes
        -----
        The score equals ``offset_ + factor_ * s * decision_function(X)`` up
        to rounding: with m selected variables, u = 2**-53 and
        ``T = |offset_| + factor_ * (|intercept| + sum_j |coef_j * woe_j|)``
        for the row, the two differ by at most ``(2 * m + 8) * u * T``.
        """
        card = self._fitted()
        return _scores(card, self._bins(card, X))

    def stability(
        self, X: Any, y: Any = None, sample_weight: npt.ArrayLike | None = None
    ) -> pd.DataFrame:
        """How far new data moved from the training data: the selected variables and
        the score.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features_in_)
            The new data, such as a later month.
        y : array-like of shape (n_samples,), default=None
            Its outcomes, for the IV and event rates on the new data.
        sample_weight : array-like of shape (n_samples,), default=None
            Weights of the new rows.

        Returns
        -------
        table : DataFrame
            `SupervisedBinner.stability` of the selected variables, in column
            order, then a row "score": the PSI of the score's weight shares
            over score bands. The bands are cut at the deciles of the training
            scores (weighted; a score equal to an edge lies in the band
            below), duplicate edges merged, and stored in the card; empty
            bands are smoothed as the binner's PSI smooths empty bins.

        Raises
        ------
        ValueError
            A card described without score bands (fit it again), or X and y
            as `SupervisedBinner.stability` refuses them.
        """
        from ._stability import psi_of_weights, reading

        card = self._fitted()
        if card.score_edges is None or card.score_weights is None:
            raise ValueError("this scorecard was described without score bands: fit it again "
                             "to measure the stability of its score")
        table = card.binner.stability(X, y, sample_weight)
        table = table.iloc[card.selected].reset_index(drop=True)
        scores = _scores(card, self._bins(card, X))
        w = np.ones(len(scores)) if sample_weight is None else np.asarray(
            sample_weight, dtype=np.float64).reshape(-1)
        positive = w > 0
        new = np.bincount(np.searchsorted(card.score_edges, scores[positive], side="left"),
                          weights=w[positive], minlength=len(card.score_edges) + 1)
        value = psi_of_weights(card.score_weights, card.score_rows, new, int(positive.sum()))
        score = {"feature": "score", "n_bins": len(card.score_edges) + 1,
                 "rows_train": card.score_rows, "rows_new": int(positive.sum()), "psi": value,
                 "reading": reading(value)}
        counts = {c: table[c].dtype for c in ("n_bins", "rows_train", "rows_new")}
        table.loc[len(table), list(score)] = list(score.values())  # the rest stays missing
        return table.astype(counts)  # counts stay integers (a new row made them floats)

    def reason_codes(self, X: Any, k: int = 3) -> pd.DataFrame:
        """The variables that cost each row the most points.

        A variable's shortfall is its most points over the bins that hold
        training weight less the row's points; the k variables of largest
        positive shortfall are the reasons, the largest first, ties broken by
        column order. A variable at its most points is no reason: the later
        columns hold None when fewer than k variables fall short.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features_in_)
        k : int, default=3
            The number of reasons per row (at least 1).

        Returns
        -------
        reasons : DataFrame of shape (n_samples, k)
            Columns `reason_1` ... `reason_k` holding variable names or None.
        """
        if not isinstance(k, numbers.Integral) or isinstance(k, bool) or k < 1:
            raise ValueError(f"k must be an int >= 1; got {k!r}")
        card = self._fitted()
        bins = self._bins(card, X)
        state = card.binner._fitted()
        names = np.asarray(_input_names(state, None), dtype=object)[card.selected]
        shortfall = np.empty(bins.shape)
        for c, j in enumerate(card.selected):
            filled = state.column_bins[j].weights > 0
            best = card.points[c][filled].max() if filled.any() else card.points[c].max()
            shortfall[:, c] = best - card.points[c][bins[:, c]]
        order = np.argsort(-shortfall, axis=1, kind="stable")[:, :k]
        short = np.take_along_axis(shortfall, order, axis=1) > 0
        chosen = np.where(short, names[order], None)
        out = np.full((len(bins), k), None, dtype=object)
        out[:, :chosen.shape[1]] = chosen
        index = X.index if isinstance(X, pd.DataFrame) else None
        return pd.DataFrame(out, columns=[f"reason_{i + 1}" for i in range(k)], index=index)

    def points_table(self) -> pd.DataFrame:
        """The points of every bin of every selected variable.

        Returns
        -------
        table : DataFrame
            One row per selected variable and bin, in column and bin order:
            `variable`, `bin`, `label` (as in the binning table), `weight`
            (training weight), `woe`, `coefficient` and `points`. A bin
            without training weight has WoE 0: its rows get the variable's
            neutral share of the intercept and offset.
        """
        card = self._fitted()
        state = card.binner._fitted()
        names = _input_names(state, None)
        parts = []
        for c, j in enumerate(card.selected):
            col = state.column_bins[j]
            parts.append(pd.DataFrame({
                "variable": names[j], "bin": np.arange(col.n_bins), "label": bin_labels(col),
                "weight": col.weights, "woe": card.woe[c],
                "coefficient": card.coefficients[c], "points": card.points[c]}))
        return pd.concat(parts, ignore_index=True)

    # -- deployment --------------------------------------------------------------

    def to_sql(
        self, table: str | Sequence[str], *, dialect: str = "ansi", points: bool = True,
        keep: Sequence[str] = (),
    ) -> str:
        """One SQL ``SELECT`` that scores the rows of a table as `score_points` does.

        Each selected variable's points come from the CASE of
        `SupervisedBinner.to_sql` with the points of its bins (doubles written
        so that they read back exactly); the score adds them up left to right
        in column order, as `score_points` does, so that the database gives the
        same float64 score to the last bit.

        Parameters
        ----------
        table : str or sequence of str
            The table to read, as in `SupervisedBinner.to_sql`.
        dialect : {"ansi", "sqlite", "postgresql"}, default="ansi"
            As in `SupervisedBinner.to_sql`.
        points : bool, default=True
            Also give each selected variable's points, named as its column,
            before the score.
        keep : sequence of str, default=()
            Columns passed through first, such as an applicant's id.

        Returns
        -------
        sql : str
            ``SELECT <keep>, [<points>,] <score> AS score FROM (SELECT <keep>,
            <points> FROM table) AS points``.

        Raises
        ------
        NotFittedError
            Before fit.
        ValueError
            An unknown dialect; a kept column named as a variable or "score";
            names or categories SQL cannot hold (see `SupervisedBinner.to_sql`).
        """
        from . import _sql

        card = self._fitted()
        state = card.binner._fitted()
        _sql.check_choice("dialect", dialect, _sql.DIALECTS)
        names = _input_names(state, None)
        expressions = []
        for c, j in enumerate(card.selected):
            values = [_sql.double(p) for p in card.points[c].tolist()]
            expressions.append((str(names[j]), _sql.column_expression(
                state.column_bins[j], str(names[j]), dialect, values)))
        return _sql.score_select(table, keep, expressions, points, dialect)

    def to_excel(self, path: Any, X: Any = None, y: Any = None) -> None:
        """Writes the scorecard's tables to an Excel workbook, one sheet per table kind.

        The sheets of `SupervisedBinner.to_excel` for its binner (every
        column), and "points" (`points_table`).

        Parameters
        ----------
        path : str or path-like
            The workbook to write (.xlsx; overwritten).
        X, y : default=None
            New data and its target, for the sheets on new data; y needs X.
        """
        from ._report import write_excel

        write_excel(self, path, X, y)

    # -- persistence -------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """A plain, JSON-able description of the fitted scorecard.

        Returns
        -------
        description : dict
            The scaling, the binner's description, the selection, the
            coefficients and each selected variable's WoE and points per bin.
            `from_dict` turns it back into a scorecard that gives the same
            scores, points, probabilities and reasons on every row.

        Raises
        ------
        NotFittedError
            Before fit.
        TypeError
            A class label that is not a string, number or boolean.
        """
        card = self._fitted()
        names = _input_names(card.binner._fitted(), None)
        classes = plain_values(card.classes)
        selection = card.selection
        return {
            "format": CARD_FORMAT,
            "version": CARD_VERSION,
            "params": {"pdo": self.pdo, "base_odds": self.base_odds,
                       "base_points": self.base_points, "min_iv": self.min_iv,
                       "max_correlation": self.max_correlation,
                       "pos_label": _plain_label(self.pos_label)},
            "classes": classes,
            "event": card.event_index,
            "scaling": {"pdo": float(self.pdo), "base_odds": float(self.base_odds),
                        "base_points": float(self.base_points), "factor": card.factor,
                        "offset": card.offset, "sign": card.sign},
            "estimator": type(card.estimator).__module__ + "." + type(card.estimator).__name__,
            "intercept": card.intercept,
            "selection": [
                {"variable": str(names[j]), "iv": float(selection["iv"].iloc[j]),
                 "reason": str(selection["reason"].iloc[j]),
                 "correlated_with": (None if selection["correlated_with"].iloc[j] is None
                                     else str(selection["correlated_with"].iloc[j])),
                 "correlation": (None if math.isnan(selection["correlation"].iloc[j])
                                 else float(selection["correlation"].iloc[j]))}
                for j in range(len(names))],
            "variables": [
                {"index": int(j), "coefficient": float(card.coefficients[c]),
                 "woe": card.woe[c].tolist(), "points": card.points[c].tolist()}
                for c, j in enumerate(card.selected)],
            "binner": card.binner.to_dict(),
            "score_bands": None if card.score_edges is None or card.score_weights is None else {
                "edges": card.score_edges.tolist(), "weights": card.score_weights.tolist(),
                "rows": card.score_rows},
        }

    @classmethod
    def from_dict(cls, description: dict[str, Any]) -> Scorecard:
        """A fitted scorecard from what `to_dict` returned (also after a JSON round trip).

        The description is checked whole before anything is built: the
        scaling must follow from `pdo`, `base_odds` and `base_points`, and the
        WoE and points of every variable from its bins and coefficient, so an
        edited number is refused rather than scored.

        Returns
        -------
        card : Scorecard
            Fitted, with ``binner`` set to an unfitted copy of the binner's
            parameters and ``estimator=None``: only the coefficients are
            described, not the estimator itself.

        Raises
        ------
        ValueError
            Not such a description, of another version, or one whose fields
            are malformed or disagree with each other (the field is named).
        """
        return _load(cls, description)


def _scores(card: FittedCard, bins: np.ndarray) -> np.ndarray:
    """The float64 sum of each row's points, left to right in column order."""
    score = card.points[0][bins[:, 0]].copy()
    for k in range(1, len(card.selected)):
        score += card.points[k][bins[:, k]]
    return score


def score_band_edges(scores: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """The inner edges of ten bands of equal training weight, duplicates merged: the
    smallest score at which the cumulative weight reaches each tenth."""
    positive = weights > 0
    order = np.argsort(scores[positive], kind="stable")
    sorted_scores, cumulative = scores[positive][order], np.cumsum(weights[positive][order])
    at = np.searchsorted(cumulative, cumulative[-1] * np.arange(1, 10) / 10, side="left")
    edges = np.unique(sorted_scores[np.minimum(at, len(sorted_scores) - 1)])
    return edges[edges < sorted_scores[-1]]  # no empty band above the highest score


def _plain_label(label: Any) -> Any:
    """A label as JSON writes it; TypeError for one it cannot."""
    if isinstance(label, np.generic):
        label = label.item()
    if label is None or isinstance(label, (str, bool, int, float)):
        return label
    raise TypeError(f"pos_label {label!r} of type {type(label).__name__} has no plain JSON "
                    "form; only strings, numbers and booleans can be described")


def _same_label(a: Any, b: Any) -> bool:
    return bool(index_of(np.asarray([a], dtype=object), b))


def _conventional(classes: np.ndarray) -> bool:
    """0/1 or False/True: the event is then plainly 1 (True)."""
    values = classes.tolist()
    return all(isinstance(v, (bool, numbers.Integral)) for v in values) and values in (
        [0, 1], [False, True])


def _default_estimator():
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression()


def _linear_form(estimator: Any, Ws: np.ndarray, classes: np.ndarray) -> tuple[np.ndarray, float]:
    """The estimator's coefficients and intercept, checked to be its log-odds."""
    name = type(estimator).__name__
    for attribute in ("coef_", "intercept_", "classes_", "decision_function", "predict_proba"):
        if not hasattr(estimator, attribute):
            raise ValueError(f"estimator {name} has no {attribute}: a scorecard needs a "
                             "linear classifier with coef_, intercept_, decision_function "
                             "and predict_proba")
    coef = np.asarray(estimator.coef_, dtype=np.float64)
    intercept = np.asarray(estimator.intercept_, dtype=np.float64).reshape(-1)
    m = Ws.shape[1]
    if coef.size != m or intercept.size != 1:
        raise ValueError(f"estimator {name} has coef_ of shape {coef.shape} and intercept_ "
                         f"of shape {intercept.shape}; a scorecard needs one decision: {m} "
                         "coefficients and one intercept")
    est_classes = np.asarray(estimator.classes_)
    if len(est_classes) != 2 or not all(_same_label(a, b) for a, b in zip(
            est_classes.tolist(), classes.tolist(), strict=True)):
        raise ValueError(f"estimator {name} has classes_ {est_classes.tolist()}; the "
                         f"target's are {classes.tolist()}")
    coef = coef.reshape(-1)
    d = np.asarray(estimator.decision_function(Ws), dtype=np.float64).reshape(-1)
    p = np.asarray(estimator.predict_proba(Ws), dtype=np.float64)
    linear = Ws @ coef + intercept[0]
    scale = 1.0 + np.abs(Ws) @ np.abs(coef) + abs(intercept[0])
    if p.shape != (len(Ws), 2) or not np.all(np.abs(d - linear) <= 1e-9 * scale) \
            or not np.allclose(p[:, 1], expit(d), rtol=1e-7, atol=1e-12):
        raise ValueError(
            f"estimator {name}: its decision_function is not the log-odds of its "
            "predict_proba on the training rows (or not coef_ @ x + intercept_), so its "
            "coefficients cannot be scaled into points")
    return coef, float(intercept[0])


def _points(woe: tuple[np.ndarray, ...], coefficients: np.ndarray, intercept: float,
            factor: float, offset: float, sign: float) -> tuple[np.ndarray, ...]:
    share = (offset + factor * sign * intercept) / len(woe)
    return tuple(bin_points(w, float(c), factor, sign, share)
                 for w, c in zip(woe, coefficients, strict=True))


# -- loading -----------------------------------------------------------------


def _load(cls: type[Scorecard], description: Any) -> Scorecard:
    """A scorecard from a description: its fields checked by `_format`, then how they
    fit the binner and each other."""
    d = check_scorecard(description, cls.__name__)
    params = d["params"]
    card = cls(**params)
    try:
        binner = SupervisedBinner.from_dict(d["binner"])
    except ValueError as exc:
        raise fail("description.binner", f"is not a binner's description: {exc}") from None
    state = binner._fitted()
    classes = state.classes
    if binner.encode != "woe" or classes is None or len(classes) != 1 \
            or len(classes[0]) != 2:
        raise fail("description.binner", "is not the binner of a scorecard (a binary "
                   "target with one output, encode='woe')")
    if d["classes"].tolist() != classes[0].tolist():
        raise fail("description.classes", "are not the binner's classes")
    event_index = d["event"]
    for label, where in ((binner.pos_label, "description.binner.params.pos_label"),
                         (params["pos_label"], "description.params.pos_label")):
        if label is not None and not _same_label(label, classes[0][event_index]):
            raise fail(where, f"is not the event, classes[{event_index}]")
    scale = d["scaling"]
    factor, offset = scaling(params["pdo"], params["base_odds"], params["base_points"])
    for key, expected in (("pdo", params["pdo"]), ("base_odds", params["base_odds"]),
                          ("base_points", params["base_points"]), ("factor", factor),
                          ("offset", offset)):
        if scale[key] != expected:
            raise fail(f"description.scaling.{key}", f"does not follow from the parameters "
                       f"(expected {expected!r}; got {scale[key]!r})")
    sign = scale["sign"]
    if sign != (-1.0 if event_index == 1 else 1.0):
        raise fail("description.scaling.sign", "disagrees with event: the decision is the "
                   "log-odds of classes[1]")
    names = _input_names(state, None)
    selection = d["selection"]
    if len(selection) != len(names):
        raise fail("description.selection", f"must hold one entry per column "
                   f"({len(names)}); got {len(selection)}")
    column_names = [str(v) for v in names]
    for j, entry in enumerate(selection):
        where = f"description.selection[{j}]"
        if entry["variable"] != column_names[j]:
            raise fail(f"{where}.variable", f"must be {column_names[j]!r}")
        if entry["correlated_with"] is not None and \
                entry["correlated_with"] not in column_names:
            raise fail(f"{where}.correlated_with", "must be null or a column name")
    selected = [j for j, entry in enumerate(selection) if entry["reason"] == KEPT]
    variables = d["variables"]
    if len(variables) != len(selected) or not selected:
        raise fail("description.variables", f"must list the {len(selected)} selected "
                   "columns (at least one)")
    woe = []
    for c, (j, entry) in enumerate(zip(selected, variables, strict=True)):
        where = f"description.variables[{c}]"
        if entry["index"] != j:
            raise fail(f"{where}.index", f"must be {j}, the selected column's index")
        expected = column_woe_iv(state.column_bins[j], event_index)[0]
        if entry["woe"].shape != expected.shape or not np.array_equal(entry["woe"], expected):
            raise fail(f"{where}.woe", "is not the WoE of the binner's bins")
        woe.append(expected)
    coef = np.array([entry["coefficient"] for entry in variables])
    points = _points(tuple(woe), coef, d["intercept"], factor, offset, sign)
    for c, entry in enumerate(variables):
        if entry["points"].shape != points[c].shape or \
                not np.array_equal(entry["points"], points[c]):
            raise fail(f"description.variables[{c}].points", "do not follow from the WoE, "
                       "the coefficients and the scaling")
    frame = pd.DataFrame({
        "variable": np.asarray(names, dtype=object),
        "iv": np.array([entry["iv"] for entry in selection]),
        "selected": np.array([entry["reason"] == KEPT for entry in selection]),
        "reason": np.array([entry["reason"] for entry in selection], dtype=object),
        "correlated_with": pd.array([entry["correlated_with"] for entry in selection],
                                    dtype=object),
        "correlation": np.array([np.nan if entry["correlation"] is None
                                 else entry["correlation"] for entry in selection])})
    estimator = _default_estimator()
    estimator.coef_ = coef.reshape(1, -1)
    estimator.intercept_ = np.array([d["intercept"]])
    estimator.classes_ = classes[0]
    estimator.n_features_in_ = len(selected)
    card.binner = SupervisedBinner(**binner.get_params())
    card._card = FittedCard(
        binner=binner, estimator=estimator, classes=classes[0], event_index=event_index,
        sign=sign, factor=factor, offset=offset, selection=frame,
        selected=np.asarray(selected, dtype=np.int64), coefficients=coef,
        intercept=d["intercept"], woe=tuple(woe), points=points,
        **({} if d.get("score_bands") is None else {
            "score_edges": d["score_bands"]["edges"],
            "score_weights": d["score_bands"]["weights"],
            "score_rows": d["score_bands"]["rows"]}))
    return card

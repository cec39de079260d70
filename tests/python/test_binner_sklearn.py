"""SupervisedBinner in scikit-learn: its conformance suite and the tools users combine it with."""

import doctest

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

import sorbinet_learn._binner
from sorbinet_learn import SupervisedBinner


# scikit-learn's own suite, one test per check; its checks arrive as a
# generator, which pytest wants as a list.
def _expected_failures(estimator):
    # A minimum bin size counts rows, as the module does: a row of weight 2 is
    # one row, two rows of weight 1 are two, so a weight cannot stand for a
    # duplicated row where a bin is near its minimum.
    if isinstance(estimator.min_bin_size, float):
        return {"check_sample_weight_equivalence_on_dense_data":
                "min_bin_size counts rows, not weights"}
    return {}


_CHECKS = parametrize_with_checks([SupervisedBinner(), SupervisedBinner(encode="onehot"),
                                   SupervisedBinner(encode="prediction", max_bins=4),
                                   SupervisedBinner(special_codes=[-1.0, 0.0], max_bins=3,
                                                    min_bin_size=1)],
                                  expected_failed_checks=_expected_failures)


@pytest.mark.parametrize(_CHECKS.args[0], list(_CHECKS.args[1]), **_CHECKS.kwargs)
def test_scikit_learn_conformance(estimator, check):
    check(estimator)


@pytest.fixture
def credit():
    rng = np.random.default_rng(8)
    n = 400
    income = rng.lognormal(10, 0.5, n)
    income[rng.random(n) < 0.05] = np.nan
    region = rng.choice(["north", "south", "east", "west"], n)
    risk = -np.log(np.nan_to_num(income, nan=20000.0)) / 3 + (region == "south")
    y = (risk + 0.3 * rng.normal(size=n) > np.median(risk)).astype(int)
    X = pd.DataFrame({"income": income, "region": pd.Categorical(region),
                      "age": rng.integers(20, 70, n)})
    return X, y


def test_clone_keeps_parameters_and_drops_the_fit(credit):
    X, y = credit
    binner = SupervisedBinner(max_bins=3, categorical_features=["region"]).fit(X, y)
    copy = clone(binner)
    assert copy.get_params() == binner.get_params()
    assert not hasattr(copy, "n_bins_")
    np.testing.assert_array_equal(copy.fit(X, y).transform(X), binner.transform(X))


def test_pipeline_grid_search_and_cross_validation(credit):
    X, y = credit
    pipe = Pipeline([("bins", SupervisedBinner(encode="onehot")),
                     ("model", LogisticRegression(max_iter=500))])
    scores = cross_val_score(pipe, X, y, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.6)
    search = GridSearchCV(pipe, {"bins__max_bins": [2, 4, 8]}, cv=3).fit(X, y)
    assert search.best_params_["bins__max_bins"] in (2, 4, 8)
    fitted = search.best_estimator_.named_steps["bins"]
    assert (fitted.n_bins_[~fitted.is_categorical_] <= search.best_params_["bins__max_bins"] + 1
            ).all()


def test_column_transformer_and_pandas_output(credit):
    X, y = credit
    ct = ColumnTransformer([
        ("bins", SupervisedBinner(max_bins=4), ["income", "region"]),
        ("scaled", StandardScaler(), ["age"]),
    ]).set_output(transform="pandas")
    out = ct.fit_transform(X, y)
    assert list(out.columns) == ["bins__income", "bins__region", "scaled__age"]
    binner = ct.named_transformers_["bins"]
    np.testing.assert_array_equal(out[["bins__income", "bins__region"]].to_numpy(),
                                  binner.transform(X[["income", "region"]]))
    # Bins as categories of a following one-hot step.
    pipe = make_pipeline(SupervisedBinner(max_bins=4), OneHotEncoder(handle_unknown="ignore"),
                         LogisticRegression(max_iter=500))
    assert pipe.fit(X, y).score(X, y) > 0.6


def test_feature_names_out(credit):
    X, y = credit
    binner = SupervisedBinner(max_bins=3).fit(X, y)
    assert binner.get_feature_names_out().tolist() == ["income", "region", "age"]
    binner.set_params(encode="onehot")
    names = binner.get_feature_names_out()
    assert len(names) == binner.n_bins_.sum() == binner.transform(X).shape[1]
    assert names[0] == "income_0" and names[binner.n_bins_[0] - 1] == \
        f"income_{binner.n_bins_[0] - 1}"
    onehot = binner.transform(X).toarray()
    ordinal = binner.set_params(encode="ordinal").transform(X)
    offsets = np.concatenate([[0], np.cumsum(binner.n_bins_)[:-1]])
    assert (onehot.sum(axis=1) == 3).all()
    assert (onehot[np.arange(len(X))[:, None], ordinal + offsets] == 1).all()
    with pytest.raises(ValueError, match="input_features is not equal to feature_names_in_"):
        binner.get_feature_names_out(["a", "b", "c"])
    plain = SupervisedBinner().fit(X[["income", "age"]].to_numpy(dtype=float), y)
    assert plain.get_feature_names_out().tolist() == ["x0", "x1"]
    assert plain.get_feature_names_out(["a", "b"]).tolist() == ["a", "b"]
    with pytest.raises(ValueError, match="input_features should have length equal to number"):
        plain.get_feature_names_out(["a"])


def test_docstring_examples():
    result = doctest.testmod(sorbinet_learn._binner, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted >= 5 and result.failed == 0

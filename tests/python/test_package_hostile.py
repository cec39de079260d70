"""The package under hostile use: every input ends in its documented error or in
bins that agree with the binner's own description of them."""

import numpy as np
import pandas as pd
import pytest

import sorbinet_learn._binner as binner_module
from sorbinet_learn import SupervisedBinner


@pytest.mark.parametrize("encode", ["ordinal", "onehot", "prediction"])
def test_a_refit_between_the_reads_of_a_transform_never_mixes_two_models(monkeypatch, encode):
    # The first model: a numeric and a categorical column. The second: three
    # numeric columns, other bins, other one-hot offsets.
    rng = np.random.default_rng(0)
    X_old = pd.DataFrame({"x": rng.normal(size=400),
                          "c": pd.Categorical(rng.choice(list("abcdef"), 400))})
    y_old = (X_old["x"] + (X_old["c"] == "b") > 0.3).astype(int)
    X_new = rng.normal(size=(300, 3))
    y_new = (X_new.sum(axis=1) > 0).astype(int)
    binner = SupervisedBinner(max_bins=4, encode=encode).fit(X_old, y_old)
    expected = binner.transform(X_old)

    # The hook refits the binner in the middle of its own transform: after the
    # numeric columns are routed, before the categorical ones are.
    real = binner_module.category_codes

    def refit_then_read(*args, **kwargs):
        binner.fit(X_new, y_new)
        return real(*args, **kwargs)

    monkeypatch.setattr(binner_module, "category_codes", refit_then_read)
    got = binner.transform(X_old)
    monkeypatch.setattr(binner_module, "category_codes", real)
    assert binner.n_features_in_ == 3  # the refit did land
    if encode == "onehot":
        assert got.shape == expected.shape
        got, expected = got.toarray(), expected.toarray()
    np.testing.assert_array_equal(got, expected)


def test_a_failed_fit_leaves_the_fitted_binner_whole():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(200, 2))
    y = (X[:, 0] > 0).astype(int)
    binner = SupervisedBinner(max_bins=3).fit(X, y)
    before = binner.to_dict()
    with pytest.raises(ValueError, match="sample_weight is negative"):
        binner.fit(X[:, :1], y, sample_weight=np.r_[-1.0, np.ones(199)])
    assert binner.to_dict() == before
    assert binner.n_features_in_ == 2

"""The HTML report, rendered in headless Chromium, and the workbook of the same tables."""

import html.parser
import struct

import numpy as np
import pandas as pd
import pytest
from servers import chromium, chromium_run

from sorbinet_learn import SupervisedBinner, report

HOSTILE = '<script>alert("x")</script> & co'


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(7)
    n = 400
    X = pd.DataFrame({"income": rng.lognormal(10, 0.5, n), "age": rng.integers(18, 80, n),
                      HOSTILE: rng.choice(["north", "south", "O'Brien <b>"], n)})
    X.loc[::13, "income"] = np.nan
    y = (rng.random(n) < 1 / (1 + np.exp(-(X["age"] - 45) / 10))).astype(int)
    binner = SupervisedBinner(max_bins=5, min_bin_size=0.05).fit(X.iloc[:250], y[:250])
    return binner, X.iloc[250:], y[250:]


class Page(html.parser.HTMLParser):
    """What a page holds: its tags with attributes, and its text."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.text = [], []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text.append(data)

    def ids(self, tag):
        return [a.get("id") for t, a in self.tags if t == tag and a.get("id")]


@pytest.mark.parametrize("with_new_data", [False, True])
def test_page_is_self_contained_with_every_column(fitted, tmp_path, with_new_data):
    binner, X, y = fitted
    path = tmp_path / "report.html"
    report(binner, path, *((X, y) if with_new_data else ()))
    page = Page(path.read_text(encoding="utf-8"))
    names = binner.feature_names_in_.tolist()
    sections = page.ids("section")
    assert [s for s in sections if s.startswith("column-")] == [
        f"column-{j}" for j in range(len(names))]
    assert ("stability" in sections) == with_new_data
    assert sum(t == "svg" for t, _ in page.tags) == len(names)
    # Nothing from outside: no script, and every link inside the page.
    assert not any(t in ("script", "link", "iframe", "img") for t, _ in page.tags)
    for _, attrs in page.tags:
        for key in ("src", "href"):
            assert attrs.get(key) is None or attrs[key].startswith("#")
    text = "".join(page.text)
    # The hostile column name is text, not markup.
    assert text.count(HOSTILE) >= 3
    for name in names:
        assert name in text


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def load(path):
    """The page's DOM after Chromium loaded it; fails on any message of its console
    (an error, a blocked script, font or image)."""
    dom = chromium_run(["--enable-logging=stderr", "--v=0", "--dump-dom", path.as_uri()])
    assert dom.returncode == 0, dom.stderr[-2000:]
    console = [line for line in dom.stderr.splitlines() if ":CONSOLE" in line]
    assert not console, console
    return dom


@pytest.mark.skipif(chromium() is None, reason="no chromium")
def test_the_load_check_sees_what_the_page_may_not_do(tmp_path):
    head = '<!DOCTYPE html><html><head><meta http-equiv="Content-Security-Policy" ' \
        'content="default-src \'none\'"></head><body>'
    for body in ['<img src="http://127.0.0.1:9/x.png">', "<script>1</script>"]:
        (tmp_path / "bad.html").write_text(head + body + "</body></html>")
        with pytest.raises(AssertionError, match="has been blocked"):
            load(tmp_path / "bad.html")


@pytest.mark.skipif(chromium() is None, reason="no chromium")
def test_chromium_renders_every_section(fitted, tmp_path):
    binner, X, y = fitted
    path = tmp_path / "report.html"
    report(binner, path, X, y)
    dom = load(path)
    page = Page(dom.stdout)
    names = binner.feature_names_in_.tolist()
    assert page.ids("section") == ["summary", "stability",
                                   *(f"column-{j}" for j in range(len(names)))]
    assert sum(t == "svg" for t, _ in page.tags) == len(names)
    # Every plot drew its bars: one path per non-empty bin and more.
    assert sum(t == "path" for t, _ in page.tags) > sum(binner.n_bins_)
    shot = tmp_path / "report.png"
    run = chromium_run([f"--screenshot={shot}", "--window-size=1100,1800", path.as_uri()])
    assert run.returncode == 0, run.stderr[-2000:]
    assert png_size(shot) == (1100, 1800)


def test_workbook_holds_the_same_tables(fitted, tmp_path):
    binner, X, y = fitted
    path = tmp_path / "bins.xlsx"
    binner.to_excel(path, X, y)
    sheets = pd.read_excel(path, sheet_name=None)
    assert list(sheets) == ["summary", "bins", "stability", "new_bins"]
    names = binner.feature_names_in_.tolist()
    assert sheets["summary"]["variable"].tolist() == names
    assert sheets["summary"]["n_bins"].tolist() == binner.n_bins_.tolist()
    for sheet, table_of in (("bins", lambda n: binner.binning_table(n)),
                            ("new_bins", lambda n: binner.binning_table(n, X, y))):
        for name in names:
            got = sheets[sheet][sheets[sheet]["feature"] == name].reset_index(drop=True)
            want = table_of(name)
            assert got["label"].tolist() == want["label"].tolist()
            np.testing.assert_array_equal(got["count"], want["count"])
            np.testing.assert_allclose(got["woe"], want["woe"], rtol=1e-12)
    want = binner.stability(X, y)
    np.testing.assert_allclose(sheets["stability"]["psi"], want["psi"], rtol=1e-12)
    only = tmp_path / "only.xlsx"
    binner.to_excel(only)
    assert list(pd.read_excel(only, sheet_name=None)) == ["summary", "bins"]


def test_target_without_new_data_raises(fitted, tmp_path):
    binner, _, y = fitted
    with pytest.raises(ValueError, match="pass X too"):
        report(binner, tmp_path / "r.html", y=y)
    with pytest.raises(ValueError, match="pass X too"):
        binner.to_excel(tmp_path / "r.xlsx", y=y)
    assert not (tmp_path / "r.html").exists()


def test_only_a_fitted_binner_has_a_report(tmp_path):
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        report(SupervisedBinner(), tmp_path / "r.html")
    with pytest.raises(TypeError, match="SupervisedBinner or Scorecard"):
        report(object(), tmp_path / "r.html")
    assert not (tmp_path / "r.html").exists()


@pytest.mark.parametrize("target", ["regression", "three classes"])
def test_report_and_workbook_of_other_targets(tmp_path, target):
    rng = np.random.default_rng(2)
    X = pd.DataFrame({"x": rng.normal(size=300), "g": rng.choice(list("abc"), 300)})
    y = X["x"] * 3 + rng.normal(size=300) if target == "regression" \
        else rng.choice(["low", "mid", "high"], 300)
    binner = SupervisedBinner(max_bins=4, min_bin_size=0.05).fit(X, y)
    new_y = y if target == "regression" else None
    report(binner, tmp_path / "r.html", X, new_y)
    page = Page((tmp_path / "r.html").read_text(encoding="utf-8"))
    assert page.ids("section") == ["summary", "stability", "column-0", "column-1"]
    assert sum(t == "svg" for t, _ in page.tags) == 2
    binner.to_excel(tmp_path / "r.xlsx", X, new_y)
    sheets = pd.read_excel(tmp_path / "r.xlsx", sheet_name=None)
    assert sheets["stability"]["psi"].tolist() == [0.0, 0.0]
    assert len(sheets["bins"]) == len(sheets["new_bins"]) == sum(binner.n_bins_ + 1)


def test_scorecard_report_and_workbook_add_the_points(tmp_path):
    from sorbinet_learn import Scorecard

    rng = np.random.default_rng(9)
    X = pd.DataFrame({"income": rng.lognormal(10, 0.5, 500),
                      "housing": rng.choice(["rent", "own"], 500)})
    y = (rng.random(500) < 1 / (1 + np.exp(np.log(X["income"]) - 10))).astype(int)
    card = Scorecard().fit(X, y)
    report(card, tmp_path / "card.html", X, y)
    page = Page((tmp_path / "card.html").read_text(encoding="utf-8"))
    assert page.ids("section") == ["summary", "stability", "column-0", "column-1", "points"]
    card.to_excel(tmp_path / "card.xlsx")
    sheets = pd.read_excel(tmp_path / "card.xlsx", sheet_name=None)
    assert list(sheets) == ["summary", "bins", "points"]
    np.testing.assert_allclose(sheets["points"]["points"], card.points_table()["points"],
                               rtol=1e-12)

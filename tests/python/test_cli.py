"""The command line: fit, apply, sql and stability on CSV and Parquet files."""

import contextlib
import json
import sqlite3
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from sorbinet_learn import SupervisedBinner
from sorbinet_learn._cli import main
from sorbinet_learn._float32 import upper_bound


@pytest.fixture
def files(tmp_path):
    """A training CSV with an id, a number, a code column written with leading
    zeros, a text column and a 'yes'/'no' target; new data as Parquet and CSV."""
    rng = np.random.default_rng(11)
    n = 300
    frame = pd.DataFrame({
        "id": [f"A{i:04d}" for i in range(n)],
        "income": rng.lognormal(10, 0.4, n).round(2),
        "branch": rng.choice(["007", "12", "34"], n),
        "region": rng.choice(["north", "south", "O'Brien"], n),
    })
    frame.loc[::17, "income"] = np.nan
    p = 1 / (1 + np.exp(-(np.log(frame["income"].fillna(22000)) - 10) * 3))
    frame["bad"] = np.where(rng.random(n) < p, "yes", "no")
    frame.iloc[:200].to_csv(tmp_path / "train.csv", index=False)
    new = frame.iloc[200:].copy()
    new.to_parquet(tmp_path / "new.parquet")
    # Without a leading zero in sight, these codes would read as numbers.
    new[new["branch"] != "007"].to_csv(tmp_path / "new.csv", index=False)
    return tmp_path, frame


def run(*argv):
    return main([str(a) for a in argv])


def fit(files, *extra):
    tmp, _ = files
    assert run("fit", tmp / "train.csv", "--target", "bad", "--pos-label", "yes",
               "--exclude", "id", "--model", tmp / "m.json", *extra) == 0
    return SupervisedBinner.from_dict(json.loads((tmp / "m.json").read_text()))


def text_frame(frame):
    return frame.astype({"branch": str})


def test_fit_keeps_codes_as_text_and_the_event_given(files, capsys):
    tmp, frame = files
    binner = fit(files, "--max-bins", "3", "--report", tmp / "r.html")
    assert binner.feature_names_in_.tolist() == ["income", "branch", "region"]
    assert binner.is_categorical_.tolist() == [False, True, True]
    assert sorted(binner._fitted().column_bins[1].categories.tolist()) == ["007", "12", "34"]
    assert binner.pos_label == "yes" and binner.classes_.tolist() == ["no", "yes"]
    assert binner.max_bins == 3 and max(len(e) for e in binner.bin_edges_ if e is not None) <= 2
    assert "<html" in (tmp / "r.html").read_text()
    # The same as a fit in Python on the same rows.
    python = SupervisedBinner(max_bins=3, pos_label="yes").fit(
        text_frame(frame.iloc[:200])[["income", "branch", "region"]], frame["bad"][:200])
    assert binner.to_dict()["columns"] == python.to_dict()["columns"]
    assert "m.json" in capsys.readouterr().out


@pytest.mark.parametrize("data", ["new.parquet", "new.csv"])
@pytest.mark.parametrize("encode", ["ordinal", "woe"])
def test_apply_bins_as_transform(files, data, encode):
    tmp, frame = files
    binner = fit(files)
    assert run("apply", tmp / "m.json", tmp / data, "--output", tmp / "out.parquet",
               "--keep", "id", "--encode", encode) == 0
    out = pd.read_parquet(tmp / "out.parquet")
    new = text_frame(frame.iloc[200:])
    if data == "new.csv":
        new = new[new["branch"] != "007"]
    assert out.columns.tolist() == ["id", "income", "branch", "region"]
    assert out["id"].tolist() == new["id"].tolist()
    want = binner.set_params(encode=encode).transform(new[["income", "branch", "region"]])
    np.testing.assert_array_equal(out[["income", "branch", "region"]].to_numpy(), want)
    # The codes 12 and 34 matched their groups, not the no-category bin.
    if encode == "ordinal":
        assert (out["branch"] != binner.n_bins_[1] - 1).all()


def test_csv_numbers_read_to_the_nearest_double(files):
    tmp, _ = files
    binner = fit(files)
    u = upper_bound(binner.bin_edges_[0])
    values = np.concatenate([u, np.nextafter(u, np.inf), np.nextafter(u, -np.inf)])
    texts = [f"{v:.25g}" for v in values]
    pd.DataFrame({"income": texts, "branch": "12", "region": "north"}).to_csv(
        tmp / "edges.csv", index=False)
    assert run("apply", tmp / "m.json", tmp / "edges.csv", "--output", tmp / "e.csv") == 0
    got = pd.read_csv(tmp / "e.csv")["income"].to_numpy()
    exact = pd.DataFrame({"income": [float(t) for t in texts], "branch": "12",
                          "region": "north"})
    np.testing.assert_array_equal(got, binner.transform(exact)[:, 0])


def test_sql_runs_and_bins_as_apply(files, capsys):
    tmp, frame = files
    fit(files)
    capsys.readouterr()
    assert run("sql", tmp / "m.json", "--table", "apps", "--dialect", "sqlite",
               "--keep", "id") == 0
    sql = capsys.readouterr().out
    assert run("apply", tmp / "m.json", tmp / "new.parquet", "--output", tmp / "o.csv",
               "--keep", "id") == 0
    with contextlib.closing(sqlite3.connect(":memory:")) as conn:
        text_frame(frame.iloc[200:]).drop(columns="bad").to_sql("apps", conn, index=False)
        got = pd.DataFrame(conn.execute(sql).fetchall(),
                           columns=["id", "income", "branch", "region"])
    pd.testing.assert_frame_equal(got, pd.read_csv(tmp / "o.csv"), check_dtype=False)


def test_stability_prints_one_row_per_column(files, capsys):
    tmp, _ = files
    fit(files)
    capsys.readouterr()
    assert run("stability", tmp / "m.json", tmp / "train.csv", "--target", "bad") == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split()[:3] == ["feature", "n_bins", "rows_train"]
    assert [line.split()[0] for line in lines[1:]] == ["income", "branch", "region"]
    psi = lines[0].split().index("psi")
    assert all(float(line.split()[psi]) == 0 for line in lines[1:])


def other_version(tmp):
    d = json.loads((tmp / "m.json").read_text())
    d["version"] = 99
    (tmp / "v99.json").write_text(json.dumps(d))
    return tmp / "v99.json"


ERRORS = {
    "missing target": (lambda t: ["fit", t / "train.csv", "--target", "nope", "--model",
                                  t / "x.json"], "no target column 'nope'"),
    "missing column": (lambda t: ["apply", t / "m.json", t / "few.csv", "--output",
                                  t / "o.csv"], "no binned column 'region'"),
    "no such file": (lambda t: ["stability", t / "m.json", t / "absent.csv"], "no such file"),
    "unreadable": (lambda t: ["apply", t / "m.json", t / "junk.parquet", "--output",
                              t / "o.csv"], "cannot be read as parquet"),
    "not a model": (lambda t: ["sql", t / "train.csv", "--table", "t"], "not a model file"),
    "other version": (lambda t: ["sql", other_version(t), "--table", "t"],
                      "description of version 99"),
    "bad extension": (lambda t: ["apply", t / "m.json", t / "new.csv", "--output",
                                 t / "o.xlsx"], "not a data file"),
    "pos label": (lambda t: ["fit", t / "train.csv", "--target", "bad", "--pos-label", "1",
                             "--model", t / "x.json"], "--pos-label '1' is not a value"),
    "text in numbers": (lambda t: ["apply", t / "m.json", t / "text.csv", "--output",
                                   t / "o.csv"], "not a number"),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_errors_are_one_line(files, capsys, case):
    tmp, frame = files
    fit(files)
    frame[["income", "branch"]].to_csv(tmp / "few.csv", index=False)
    (tmp / "junk.parquet").write_bytes(b"not parquet at all")
    frame.assign(income="many").to_csv(tmp / "text.csv", index=False)
    capsys.readouterr()
    argv, message = ERRORS[case]
    assert run(*argv(tmp)) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and "Traceback" not in err


def test_process_exits_with_one_line(files):
    tmp, _ = files
    command = [sys.executable, "-m", "sorbinet_learn"]
    done = subprocess.run([*command, "sql", tmp / "absent.json", "--table", "t"],
                          capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "no such file" in done.stderr
    usage = subprocess.run([*command, "fit"], capture_output=True, text=True)
    assert usage.returncode == 2 and "Traceback" not in usage.stderr
    helped = subprocess.run([*command, "--help"], capture_output=True, text=True)
    assert helped.returncode == 0
    assert all(c in helped.stdout for c in ("fit", "apply", "sql", "stability"))


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_verbose_shows_progress_over_columns(capfd, n_jobs):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(200, 6))
    y = (X[:, 0] > 0).astype(int)
    quiet = SupervisedBinner(max_bins=4, min_bin_size=1, n_jobs=n_jobs).fit(X, y)
    assert capfd.readouterr().err == ""
    loud = SupervisedBinner(max_bins=4, min_bin_size=1, n_jobs=n_jobs, verbose=1).fit(X, y)
    err = capfd.readouterr().err
    assert "Binning" in err and "6/6" in err
    assert loud.to_dict()["columns"] == quiet.to_dict()["columns"]
    with pytest.raises(ValueError, match="verbose"):
        SupervisedBinner(verbose=-1).fit(X, y)


def on_a_terminal(argv):
    """What a command prints to a terminal of 100 columns (a pseudo-terminal)."""
    import fcntl
    import os
    import pty
    import struct
    import termios

    main_end, child_end = pty.openpty()
    fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    with subprocess.Popen([sys.executable, "-m", "sorbinet_learn", *argv], stdin=child_end,
                          stdout=child_end, stderr=child_end, start_new_session=True) as proc:
        os.close(child_end)
        out = []
        while True:
            try:
                data = os.read(main_end, 4096)
            except OSError:  # the child has closed the terminal
                break
            if not data:
                break
            out.append(data)
        os.close(main_end)
    return proc.returncode, b"".join(out).decode(errors="replace")


def test_fit_shows_progress_on_a_terminal_only(files):
    tmp, _ = files
    argv = ["fit", str(tmp / "train.csv"), "--target", "bad", "--exclude", "id",
            "--model", str(tmp / "m.json")]
    code, text = on_a_terminal(argv)
    assert code == 0, text
    assert "Binning" in text and "3/3" in text
    piped = subprocess.run([sys.executable, "-m", "sorbinet_learn", *argv],
                           capture_output=True, text=True)
    assert piped.returncode == 0 and "Binning" not in piped.stderr + piped.stdout
    # The bar belongs to that run, not to the model.
    assert json.loads((tmp / "m.json").read_text())["params"]["verbose"] == 0


def test_scorecard_through_the_command_line(files, capsys):
    from sorbinet_learn import Scorecard

    tmp, frame = files
    assert run("fit", tmp / "train.csv", "--target", "bad", "--pos-label", "yes",
               "--exclude", "id", "--scorecard", "--model", tmp / "card.json",
               "--report", tmp / "card.html") == 0
    card = Scorecard.from_dict(json.loads((tmp / "card.json").read_text()))
    assert 'id="points"' in (tmp / "card.html").read_text()
    assert run("apply", tmp / "card.json", tmp / "new.parquet", "--output", tmp / "s.csv",
               "--keep", "id") == 0
    out = pd.read_csv(tmp / "s.csv", float_precision="round_trip")
    new = text_frame(frame.iloc[200:])[["income", "branch", "region"]]
    want = card.points(new)
    assert out.columns.tolist() == ["id", *want.columns, "score"]
    np.testing.assert_array_equal(out["score"], card.score_points(new))
    capsys.readouterr()
    assert run("sql", tmp / "card.json", "--table", "apps", "--dialect", "sqlite") == 0
    with contextlib.closing(sqlite3.connect(":memory:")) as conn:
        text_frame(frame.iloc[200:]).to_sql("apps", conn, index=False)
        scores = [row[-1] for row in conn.execute(capsys.readouterr().out).fetchall()]
    np.testing.assert_array_equal(scores, card.score_points(new))
    assert run("stability", tmp / "card.json", tmp / "new.parquet", "--target", "bad") == 0
    assert "psi" in capsys.readouterr().out

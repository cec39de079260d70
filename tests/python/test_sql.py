"""SQL from a fitted binner, run in SQLite and in a private PostgreSQL server,
against `transform` row by row, bit for bit."""

import sqlite3

import numpy as np
import pandas as pd
import pytest
from servers import postgres_bin, postgres_server

from sorbinet_learn import SupervisedBinner
from sorbinet_learn._float32 import OVERFLOW, largest_float32_at_most, upper_bound

F32 = np.float32
FLT_MAX = float(np.finfo(np.float32).max)
TINY32 = float(np.finfo(np.float32).smallest_subnormal)

# Training values: float32 neighbours, subnormals, both signs and the ends of
# float32's range, so that thresholds fall everywhere a rule could slip.
TRAIN = [-FLT_MAX, -3.0e38, -1.5, -1.0, -TINY32, 0.0, TINY32, 3 * TINY32, 1e-40, 0.1, 1.0,
         float(np.nextafter(F32(1), F32(2))), 2.5, 1e10, 3.0e38, FLT_MAX]


def neighbours(values):
    """Each value and the doubles next to it on both sides."""
    v = np.asarray(values, dtype=np.float64)
    return np.concatenate([v, np.nextafter(v, -np.inf), np.nextafter(v, np.inf)])


def adversarial(edges, special_codes=()):
    """Values at and around every edge, the float32 rounding points of the edges
    and codes, and the values every numeric rule must place."""
    f = largest_float32_at_most(edges).astype(np.float64)
    with np.errstate(over="ignore"):
        g = np.nextafter(F32(f), F32(np.inf)).astype(np.float64)
    g = g[np.isfinite(g)]
    codes = np.asarray(special_codes, dtype=np.float64)
    with np.errstate(over="ignore"):
        codes32 = codes.astype(np.float32).astype(np.float64)
    finite32 = codes32[np.isfinite(codes32)]
    points = [edges, upper_bound(edges), f, g, 0.5 * f + 0.5 * np.append(g, f[len(g):]),
              codes[np.isfinite(codes)], finite32, upper_bound(finite32),
              upper_bound(np.nextafter(F32(finite32), F32(-np.inf)).astype(np.float64)),
              TRAIN, [-0.0, 5e-324, 1e-310, 0.5 * TINY32, 1.5 * TINY32, 2.5 * TINY32, 3.5e38,
                      -3.5e38, OVERFLOW, -OVERFLOW, 1e300, -1e300, 0.5, 1.5, 2.0**24 + 1]]
    special = [np.inf, -np.inf, np.nan]
    return np.concatenate([neighbours(np.concatenate(points)), special])


CODES = {"none": None, "finite": [-999.0, 0.1, 3.0e38], "beyond float32": [1e39, -np.inf]}


def fitted_numeric(codes):
    rng = np.random.default_rng(0)
    # Every training value its own pure bin; the noise column splits anywhere.
    x = np.tile(np.repeat(TRAIN, 3), 4)
    y = np.tile(np.repeat(np.arange(len(TRAIN)) % 2, 3), 4)
    X = pd.DataFrame({"tight": x, "noise": rng.standard_normal(len(x))})
    if codes:
        X.loc[::7, "tight"] = [c for c in codes if np.isfinite(c)][0]
    binner = SupervisedBinner(max_bins=None, min_bin_size=1, min_gain=0.0,
                              special_codes=codes).fit(X, y)
    assert len(binner.bin_edges_[0]) >= 6
    return binner


def numeric_frame(binner):
    values = adversarial(binner.bin_edges_[0], binner.special_codes or ())
    n = len(values)
    rng = np.random.default_rng(1)
    return pd.DataFrame({"tight": values, "noise": rng.permutation(values)}).assign(
        id=np.arange(n))[["id", "tight", "noise"]]


NAMES = ["O'Brien", "'); DROP TABLE t; --", 'say "hi"', "back\\slash", "", " padded",
         "Ünïcödé", "A", "a"]


def fitted_categorical():
    cats = np.array(NAMES * 4, dtype=object)
    y = np.arange(len(cats)) % len(NAMES) % 2
    y[:3] = 1 - y[:3]
    X = pd.DataFrame({'col "with" \'quotes\'': cats, "city": np.roll(cats, 3)})
    return SupervisedBinner(max_bins=None, min_bin_size=1, min_gain=0.0).fit(X, y)


def categorical_frame(binner):
    values = NAMES + ["o'brien", "unseen", "'); DROP TABLE t; --x", "a ", None, "A"]
    name = binner.feature_names_in_[0]
    return pd.DataFrame({"id": np.arange(len(values)), name: values,
                         "city": values[::-1]})


# -- databases -----------------------------------------------------------------

def quoted(name):
    return '"' + name.replace('"', '""') + '"'


class SQLite:
    name = "sqlite"

    def __init__(self):
        self.conn = sqlite3.connect(":memory:")

    def load(self, table, frame, types):
        cols = ", ".join(f"{quoted(c)} {types.get(c, '')}" for c in frame.columns)
        self.conn.execute(f"CREATE TABLE {quoted(table)} ({cols})")
        marks = ", ".join("?" * frame.shape[1])
        rows = [tuple(None if (isinstance(v, float) and np.isnan(v)) else v for v in r)
                for r in frame.astype(object).itertuples(index=False)]
        self.conn.executemany(f"INSERT INTO {quoted(table)} VALUES ({marks})", rows)

    def query(self, sql):
        return self.conn.execute(sql).fetchall()

    def tables(self):
        return {r[0] for r in self.conn.execute("SELECT name FROM sqlite_master")}


class Postgres:
    name = "postgresql"

    def __init__(self, conn):
        self.conn = conn

    def load(self, table, frame, types):
        cols = ", ".join(f"{quoted(c)} {types.get(c, 'text')}" for c in frame.columns)
        with self.conn.cursor() as cur:
            cur.execute(f"CREATE TABLE {quoted(table)} ({cols})")
            marks = ", ".join(["%s"] * frame.shape[1])
            rows = [tuple(None if v is None else v for v in r)
                    for r in frame.astype(object).itertuples(index=False)]
            cur.executemany(f"INSERT INTO {quoted(table)} VALUES ({marks})", rows)

    def query(self, sql):
        with self.conn.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall()

    def tables(self):
        return {r[0] for r in self.query("SELECT tablename FROM pg_tables")}


@pytest.fixture(scope="module")
def postgres():
    if postgres_bin() is None:
        pytest.skip("no PostgreSQL server binaries")
    import psycopg

    with postgres_server() as keywords, psycopg.connect(**keywords, autocommit=True) as conn:
        yield conn


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request):
    if request.param == "sqlite":
        db = SQLite()
        yield db
        db.conn.close()
        return
    conn = request.getfixturevalue("postgres")
    schema = f"test_{request.node.name}".translate(str.maketrans("[]-. ", "_____"))[:60]
    with conn.cursor() as cur:
        cur.execute(f'CREATE SCHEMA "{schema}"')
        cur.execute(f'SET search_path TO "{schema}"')
    yield Postgres(conn)
    with conn.cursor() as cur:
        cur.execute(f'DROP SCHEMA "{schema}" CASCADE')


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def run(database, binner, frame, output, dialect, types=None, table="t"):
    database.load(table, frame, types or {})
    sql = binner.to_sql(table, dialect=dialect, output=output, keep=["id"])
    rows = database.query(sql + ' ORDER BY "id"')
    got = pd.DataFrame(rows, columns=["id", *binner.feature_names_in_])
    assert got["id"].tolist() == frame["id"].tolist()
    return got.drop(columns="id")


def expected(binner, frame, output):
    X = frame[list(binner.feature_names_in_)]
    if output == "label":
        labels = [binner.binning_table(j)["label"].to_numpy()
                  for j in range(binner.n_features_in_)]
        bins = binner.set_params(encode="ordinal").transform(X)
        return pd.DataFrame({n: labels[j][bins[:, j]]
                             for j, n in enumerate(binner.feature_names_in_)})
    out = binner.set_params(encode={"bin": "ordinal", "woe": "woe"}[output]).transform(X)
    return pd.DataFrame(out, columns=binner.feature_names_in_)


def assert_same(got, want, output):
    for name in want.columns:
        if output == "woe":
            np.testing.assert_array_equal(bits(got[name].astype(float)), bits(want[name]))
        else:
            assert got[name].tolist() == want[name].tolist(), name


@pytest.mark.parametrize("dialect", ["ansi", "native"])
@pytest.mark.parametrize("output", ["bin", "woe", "label"])
@pytest.mark.parametrize("codes", list(CODES.values()), ids=list(CODES))
def test_numeric_sql_bins_as_transform(database, codes, output, dialect):
    binner = fitted_numeric(codes)
    frame = numeric_frame(binner)
    types = {"id": "INTEGER", "tight": "DOUBLE PRECISION", "noise": "DOUBLE PRECISION"}
    got = run(database, binner, frame, output,
              database.name if dialect == "native" else "ansi", types)
    assert_same(got, expected(binner, frame, output), output)


@pytest.mark.parametrize("dialect", ["ansi", "native"])
@pytest.mark.parametrize("output", ["bin", "woe", "label"])
def test_categorical_sql_bins_as_transform_and_stays_safe(database, output, dialect):
    binner = fitted_categorical()
    frame = categorical_frame(binner)
    got = run(database, binner, frame, output,
              database.name if dialect == "native" else "ansi", {"id": "INTEGER"})
    want = expected(binner, frame, output)
    assert_same(got, want, output)
    # Quoted categories bin as themselves, each in its own place, and nothing ran.
    assert binner.n_bins_[0] > 2
    assert "t" in database.tables()


@pytest.mark.parametrize("dialect", ["ansi", "native"])
def test_names_are_quoted_not_pasted(database, dialect):
    X = pd.DataFrame({'we"ird': [1.0, 2.0, 3.0, 4.0], "O'Brien `x`": [4.0, 3.0, 2.0, 1.0]})
    binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, [0, 0, 1, 1])
    frame = X.assign(**{'i"d': range(4)})
    table = 't"; DROP TABLE keepme; --'
    database.load("keepme", frame, {})
    database.load(table, frame, {})
    sql = binner.to_sql(table, keep=['i"d'],
                        dialect=database.name if dialect == "native" else "ansi")
    got = pd.DataFrame(database.query(sql), columns=["id", *X.columns]).sort_values("id")
    assert got[list(X.columns)].to_numpy().tolist() == binner.transform(X).tolist()
    assert "keepme" in database.tables()


def test_numbers_held_as_text_or_decimals_read_as_their_doubles(database):
    binner = fitted_numeric(None)
    frame = numeric_frame(binner)
    frame = frame[np.isfinite(frame["tight"]) & np.isfinite(frame["noise"])]
    frame = frame[(frame["tight"].abs() < 1e300) & (frame["noise"].abs() < 1e300)]
    text = frame.astype({"tight": object, "noise": object})
    text["tight"] = [repr(v) for v in frame["tight"]]
    text["noise"] = [repr(v) for v in frame["noise"]]
    # SQLite: untyped columns holding text; PostgreSQL: exact decimals (NUMERIC).
    types = ({"id": "INTEGER"} if database.name == "sqlite"
             else {"id": "INTEGER", "tight": "NUMERIC", "noise": "NUMERIC"})
    got = run(database, binner, text, "bin", "ansi", types)
    assert_same(got, expected(binner, frame, "bin"), "bin")


def test_integers_beyond_2_53_round_through_double(database):
    big = np.array([2**53 + 1, 2**60 + 2**36 + 1, 2**62 - 1, -(2**61) - 2**37 - 1,
                    16777217, 1, 0], dtype=np.int64)
    X = pd.DataFrame({"n": np.linspace(-2.0**62, 2.0**62, 40)})
    y = (np.arange(40) % 3 == 0).astype(int)
    binner = SupervisedBinner(max_bins=None, min_bin_size=1, min_gain=0.0).fit(X, y)
    frame = pd.DataFrame({"id": range(len(big)), "n": big.tolist()})
    got = run(database, binner, frame, "bin", "ansi", {"id": "INTEGER", "n": "BIGINT"})
    want = binner.transform(pd.DataFrame({"n": big}))
    assert got["n"].tolist() == want[:, 0].tolist()
    # The package reads integers through float64 as the database does.
    assert want[:, 0].tolist() == binner.transform(
        pd.DataFrame({"n": big.astype(np.float64)}))[:, 0].tolist()


def test_statement_layout():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["x", "y", "x", "y"]})
    binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, [0, 0, 1, 1])
    sql = binner.to_sql(("risk", "apps"), columns=["b", 0], keep=["id", "month"])
    lines = sql.splitlines()
    assert lines[0] == "SELECT"
    assert lines[1:3] == ['  "id",', '  "month",']
    assert lines[-1] == 'FROM "risk"."apps"'
    ends = [line for line in lines if line.strip().startswith("END AS")]
    assert [e.strip() for e in ends] == ['END AS "b",', 'END AS "a"']


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"dialect": "oracle"}, "dialect must be one of"),
    ({"output": "points"}, "output must be one of"),
    ({"columns": ["nope"]}, "unknown feature 'nope'"),
    ({"columns": [5]}, "feature must be"),
    ({"keep": "id"}, "keep must be a sequence"),
    ({"keep": ["a\x00b"]}, "NUL"),
    ({"keep": [""]}, "non-empty"),
    ({"columns": [], "keep": []}, "nothing to select"),
    ({"keep": ["a"]}, r"columns \['a'\] twice"),
    ({"columns": ["a", 0]}, "twice"),
])
def test_bad_arguments_raise(kwargs, message):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, [0, 0, 1, 1])
    with pytest.raises(ValueError, match=message):
        binner.to_sql("t", **kwargs)


def test_woe_needs_a_binary_target_and_nul_categories_raise():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    three = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, [0, 1, 2, 0, 1, 2])
    with pytest.raises(ValueError, match="binary target"):
        three.to_sql("t", output="woe")
    assert "CASE" in three.to_sql("t")
    nul = SupervisedBinner(max_bins=None, min_bin_size=1).fit(
        pd.DataFrame({"c": ["a\x00", "b", "a\x00", "b"]}), [0, 1, 0, 1])
    with pytest.raises(ValueError, match="NUL"):
        nul.to_sql("t")


def test_number_and_boolean_categories_compare_as_such(database):
    X = pd.DataFrame({"n": [1.0, 2.0, 3.0, 0.1, 1.0, 2.0, 3.0, 0.1],
                      "b": [True, False, True, False, True, True, False, False]})
    y = [0, 1, 1, 0, 0, 1, 1, 0]
    binner = SupervisedBinner(**{"max_bins": None, "min_bin_size": 1},
                              categorical_features=["n", "b"]).fit(X, y)
    new = pd.DataFrame({"id": range(6), "n": [0.1, 1.0, 2.0, 3.0, 7.0, np.nan],
                        "b": [True, False, True, False, None, True]})
    types = {"id": "INTEGER", "n": "DOUBLE PRECISION", "b": "BOOLEAN"}
    got = run(database, binner, new, "bin", "ansi", types)
    assert_same(got, expected(binner, new, "bin"), "bin")


def test_a_column_missing_from_the_table_raises_in_the_sqlite_dialect():
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    binner = SupervisedBinner(max_bins=None, min_bin_size=1).fit(X, [0, 0, 1, 1])
    db = SQLite()
    db.load("t", pd.DataFrame({"b": [1.0]}), {})
    with pytest.raises(sqlite3.OperationalError, match="no such column"):
        db.query(binner.to_sql("t", dialect="sqlite"))
    db.conn.close()


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_random_columns_with_default_parameters(database, seed):
    """Default bins of columns on many scales, against values around the data."""
    rng = np.random.default_rng(seed)
    n = 600
    scale = 10.0 ** rng.integers(-40, 38, 4)
    X = pd.DataFrame({f"c{k}": rng.standard_normal(n) * s for k, s in enumerate(scale)})
    X.loc[rng.random(n) < 0.05, "c0"] = np.nan
    y = (X.sum(axis=1) + rng.standard_normal(n) * scale.mean() > 0).astype(int)
    binner = SupervisedBinner(special_codes=[-1.0]).fit(X, y)
    sample = X.sample(150, random_state=seed).to_numpy()
    values = np.vstack([sample, np.nextafter(sample, np.inf), np.nextafter(sample, -np.inf),
                        sample.astype(np.float32).astype(np.float64)])
    frame = pd.DataFrame(values, columns=X.columns).assign(id=np.arange(len(values)))
    types = {"id": "INTEGER", **dict.fromkeys(X.columns, "DOUBLE PRECISION")}
    got = run(database, binner, frame, "woe", database.name, types)
    assert_same(got, expected(binner, frame, "woe"), "woe")


def test_a_column_of_no_category_is_its_last_bin(database):
    X = pd.DataFrame({"c": pd.Series([None] * 4, dtype=object), "x": [1.0, 2.0, 3.0, 4.0]})
    binner = SupervisedBinner(max_bins=None, min_bin_size=1, categorical_features=["c"]).fit(
        X, [0, 1, 0, 1])
    assert binner.bin_categories_[0] is not None
    frame = pd.DataFrame({"id": range(3), "c": ["a", None, "b"], "x": [1.0, 2.0, 9.0]})
    got = run(database, binner, frame, "bin", database.name, {"id": "INTEGER"})
    assert_same(got, expected(binner, frame, "bin"), "bin")
    assert got["c"].tolist() == [binner.n_bins_[0] - 1] * 3


def fitted_card():
    from sorbinet_learn import Scorecard

    rng = np.random.default_rng(4)
    n = 800
    X = pd.DataFrame({"income": rng.lognormal(10, 0.5, n), "age": rng.integers(18, 80, n),
                      "housing": rng.choice(["rent", "own", "O'Brien"], n),
                      "noise": rng.normal(size=n)})
    X.loc[::11, "income"] = np.nan
    X.loc[::13, "age"] = -999
    logit = -(np.log(X["income"].fillna(20000)) - 10) * 2 + (X["housing"] == "rent") \
        - (X["age"] - 45) / 20
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    binner = SupervisedBinner(max_bins=5, min_bin_size=0.05, special_codes=[-999])
    return Scorecard(binner=binner).fit(X, y), X


@pytest.mark.parametrize("dialect", ["ansi", "native"])
@pytest.mark.parametrize("points", [True, False])
def test_scorecard_sql_scores_as_score_points(database, dialect, points):
    card, X = fitted_card()
    edges = np.concatenate([e for e in card.binner_.bin_edges_ if e is not None])
    values = adversarial(edges, [-999.0])
    rng = np.random.default_rng(5)
    n = len(values)
    frame = pd.DataFrame({
        "id": np.arange(n), "income": values, "age": rng.permutation(values),
        "housing": rng.choice(["rent", "own", "O'Brien", "unseen", None], n),
        "noise": rng.permutation(values)})
    database.load("apps", frame, {"id": "INTEGER", "income": "DOUBLE PRECISION",
                                  "age": "DOUBLE PRECISION", "noise": "DOUBLE PRECISION"})
    sql = card.to_sql("apps", points=points, keep=["id"],
                      dialect=database.name if dialect == "native" else "ansi")
    rows = database.query(sql + ' ORDER BY "id"')
    X_new = frame.drop(columns="id")
    want_points = card.points(X_new)
    got = pd.DataFrame(rows, columns=["id", *(want_points.columns if points else []), "score"])
    assert got["id"].tolist() == frame["id"].tolist()
    np.testing.assert_array_equal(bits(got["score"].astype(float)),
                                  bits(card.score_points(X_new)))
    if points:
        for name in want_points.columns:
            np.testing.assert_array_equal(bits(got[name].astype(float)), bits(want_points[name]))


def test_scorecard_sql_refuses_a_column_twice():
    card, _ = fitted_card()
    with pytest.raises(ValueError, match="'score'"):
        card.to_sql("t", keep=["score"])
    with pytest.raises(ValueError, match="twice"):
        card.to_sql("t", keep=[card.points_table()["variable"].iloc[0]])
    with pytest.raises(ValueError, match="dialect"):
        card.to_sql("t", dialect="mysql")

"""From a fitted binner to production, through the command line
===============================================================

A synthetic loan book (applications.csv: 5,000 applicants, an income with
missing values, a branch code such as 007 kept as text, a housing status, and
whether each defaulted) and a later month whose incomes have moved
(next_month.parquet); then what a user would type in a shell::

    python3.14 -m sorbinet_learn fit applications.csv --target default \\
        --exclude applicant --model model.json --report report.html
    python3.14 -m sorbinet_learn sql model.json --table applications --keep applicant
    python3.14 -m sorbinet_learn apply model.json next_month.parquet \\
        --output bins.csv --keep applicant
    python3.14 -m sorbinet_learn stability model.json next_month.parquet --target default

and a check that the SQL, run in SQLite, bins every row as ``apply`` does.
Run it as::

    python3.14 examples/deploy.py [FOLDER]

It writes its files into FOLDER (the current directory by default) and prints
where the report is.
"""

import os
import pathlib
import sqlite3
import subprocess
import sys

import numpy as np
import pandas as pd

import sorbinet_learn


def loan_book(n, seed, income_shift=0.0):
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10.3 + income_shift, 0.45, n).round(-1)
    income[rng.random(n) < 0.04] = np.nan
    branch = rng.choice(["007", "012", "031", "100"], n, p=[0.4, 0.3, 0.2, 0.1])
    housing = rng.choice(["rent", "own", "mortgage"], n)
    score = (-(np.log(np.nan_to_num(income, nan=20000.0)) - 10.3) * 2.2
             + (housing == "rent") * 0.6 + (branch == "100") * 0.4 - 2.0)
    default = (rng.random(n) < 1 / (1 + np.exp(-score))).astype(int)
    return pd.DataFrame({"applicant": [f"{seed}-{i:05d}" for i in range(n)],
                         "income": income, "branch": branch, "housing": housing,
                         "default": default})


def cli(*args):
    """The command line in a process of its own, as from a shell; its output shown."""
    command = [sys.executable, "-m", "sorbinet_learn", *map(str, args)]
    # The same package as this script's, wherever it was found.
    here = os.path.dirname(os.path.dirname(os.path.abspath(sorbinet_learn.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH")) if p))
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command[2:])} failed: {done.stderr.strip()}")
    return done.stdout


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    train, later = folder / "applications.csv", folder / "next_month.parquet"
    loan_book(5000, seed=1).to_csv(train, index=False)
    loan_book(2000, seed=2, income_shift=0.25).to_parquet(later)
    model, report = folder / "model.json", folder / "report.html"

    print(cli("fit", train, "--target", "default", "--exclude", "applicant",
              "--model", model, "--report", report).strip())
    sql = cli("sql", model, "--table", "applications", "--keep", "applicant")
    lines = sql.splitlines()
    first = next(i for i, line in enumerate(lines) if line.strip().startswith("END AS"))
    print("\nThe SQL, its first column:", *lines[:first + 1], "  ...\n", sep="\n")
    print(cli("apply", model, later, "--output", folder / "bins.csv",
              "--keep", "applicant").strip())
    print("\nStability of the next month:")
    print(cli("stability", model, later, "--target", "default"))

    # The SQL in a database, against apply.
    with sqlite3.connect(":memory:") as conn:
        pd.read_parquet(later).to_sql("applications", conn, index=False)
        in_sql = pd.DataFrame(conn.execute(sql).fetchall(),
                              columns=["applicant", "income", "branch", "housing"])
    conn.close()
    applied = pd.read_csv(folder / "bins.csv", dtype={"applicant": str})
    same = (in_sql.to_numpy() == applied.to_numpy()).all()
    print(f"SQLite bins every one of {len(applied)} rows as apply: {same}")
    if not same:
        sys.exit("the SQL and apply disagree")
    print(f"\nThe report: {report.resolve()}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "."))

"""Programs the deployment tests run beside Python: a private PostgreSQL server
and headless Chromium, each started by the test that needs it and stopped after.

Neither inherits the sanitizer's preloaded runtime (`make sanitize` sets
LD_PRELOAD for Python alone). PostgreSQL refuses to run as root: under root
the tests run it as an unprivileged user; Chromium then runs without its
sandbox, which needs a user of its own.
"""

from __future__ import annotations

import contextlib
import glob
import os
import shutil
import subprocess
import tempfile
from collections.abc import Iterator
from pathlib import Path

UNPRIVILEGED = "nobody"


def child_env(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(LC_ALL="C.UTF-8", **extra)
    return env


def _as_user() -> dict:
    """subprocess options that drop root to an unprivileged user; none otherwise."""
    if os.geteuid() != 0:
        return {}
    return {"user": UNPRIVILEGED, "group": "nogroup", "extra_groups": []}


@contextlib.contextmanager
def private_folder() -> Iterator[Path]:
    """A fresh folder that the servers' user owns, removed after."""
    path = Path(tempfile.mkdtemp(prefix="sorbinet-"))
    try:
        if os.geteuid() == 0:
            shutil.chown(path, UNPRIVILEGED, "nogroup")
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def postgres_bin() -> Path | None:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    return Path(found[-1]).parent if found else None


@contextlib.contextmanager
def postgres_server() -> Iterator[dict[str, str]]:
    """A PostgreSQL server listening only on a Unix socket; yields connection
    keywords for psycopg, and stops the server and removes its files after."""
    bindir = postgres_bin()
    assert bindir is not None
    with private_folder() as root:
        data, log = root / "data", root / "server.log"
        env, user = child_env(), _as_user()
        subprocess.run([bindir / "initdb", "-D", data, "-U", "postgres", "--auth=trust",
                        "-E", "UTF8", "--no-locale", "--no-sync"],
                       env=env, check=True, capture_output=True, **user)
        options = f"-k {root} -c listen_addresses='' -c fsync=off -c full_page_writes=off"
        subprocess.run([bindir / "pg_ctl", "-D", data, "-l", log, "-w", "-t", "60", "-o",
                        options, "start"], env=env, check=True, capture_output=True, **user)
        try:
            yield {"host": str(root), "dbname": "postgres", "user": "postgres"}
        finally:
            subprocess.run([bindir / "pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"],
                           env=env, capture_output=True, **user)


def chromium() -> str | None:
    return shutil.which("chromium")


def chromium_run(args: list[str], timeout: float = 120) -> subprocess.CompletedProcess:
    """Headless Chromium with a fresh profile and nothing that reaches the network."""
    with private_folder() as profile:
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        return subprocess.run([chromium(), *flags, *args], env=child_env(HOME=str(profile)),
                              capture_output=True, text=True, timeout=timeout)

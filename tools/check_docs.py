"""Opens the built documentation in headless Chromium and fails on what a reader would hit.

    python3.14 tools/check_docs.py build/docs/html [--screenshots DIR]

Starting from index.html, it follows the links of the site's navigation (the
top bar, the side bars and the tables of contents) and loads every page it
reaches, then the search page and the indexes. It fails when a page logs a
console error, throws, fails to load a resource (a script, a style sheet, an
image), or has no content; when some page of the build is not reached through
the navigation at all; and when a search for SupervisedBinner lists nothing.
With --screenshots it also writes full-width PNGs of the front page, two
user-guide pages, the API pages, the gallery and one of its examples.

Chromium is driven through its DevTools protocol over a pipe
(--remote-debugging-pipe: JSON messages separated by NUL bytes on file
descriptors 3 and 4), so nothing listens on a port and no extra package is
needed.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import fcntl
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

# Pages that the navigation is not meant to reach: the search page and the
# general index are reached by the search box and the index link.
NOT_IN_NAVIGATION = {"search.html", "genindex.html", "py-modindex.html"}
SEARCH_TERM = "SupervisedBinner"
SCREENSHOTS = {
    "front_page.png": "index.html",
    "guide_binning.png": "guide/binning.html",
    "guide_scorecards.png": "guide/scorecards.html",
    "api_sorbinet_learn.png": "api/sorbinet_learn.html",
    "gallery.png": "gallery/index.html",
    "gallery_scorecard.png": "gallery/scorecard.html",
    "api_sorbinet.png": "api/sorbinet.html",
}
# Links of the navigation: the header, both side bars, the page's own tables of
# contents and the previous/next buttons.
NAVIGATION_LINKS = """
(() => {
  const selectors = ["nav a[href]", ".bd-sidebar-primary a[href]", ".toctree-wrapper a[href]",
                     ".prev-next-area a[href]", ".sphx-glr-thumbcontainer a[href]"];
  const links = new Set();
  for (const selector of selectors)
    for (const a of document.querySelectorAll(selector)) links.add(a.href);
  return JSON.stringify({
    links: [...links],
    title: document.title,
    text: (document.querySelector("main, article, [role=main]") || document.body).innerText.length,
    ready: document.readyState,
    broken: [...document.images].filter(i => i.complete && i.naturalWidth === 0).map(i => i.src),
  });
})()
"""


def _onto_3_and_4(commands: int, answers: int) -> None:
    """In the child: the pipe ends onto fds 3 and 4, wherever they were."""
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (commands, answers)]
    os.dup2(high[0], 3)
    os.dup2(high[1], 4)


class Browser:
    """One headless Chromium, spoken to over the DevTools pipe."""

    def __init__(self, chromium: str, profile: str) -> None:
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--hide-scrollbars",
                 "--remote-debugging-pipe", f"--user-data-dir={profile}",
                 "--window-size=1280,900", "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # Chromium reads commands on fd 3 and writes answers on fd 4.
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)  # never the sanitizers' runtime
        self.process = subprocess.Popen(
            [chromium, *flags], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=env, pass_fds=(3, 4),
            preexec_fn=lambda: _onto_3_and_4(to_browser_read, from_browser_write))
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next_id = 0
        self.events: list[dict] = []

    def _read_message(self, timeout: float = 120.0) -> dict:
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._from_browser], [], [], timeout)
            if not ready:
                raise RuntimeError(f"Chromium said nothing for {timeout:.0f} s")
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed the DevTools pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method: str, session: str | None = None, **params) -> dict:
        self._next_id += 1
        request = {"id": self._next_id, "method": method, "params": params}
        if session:
            request["sessionId"] = session
        os.write(self._to_browser, json.dumps(request).encode() + b"\0")
        while True:
            message = self._read_message()
            if message.get("id") == self._next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_for(self, method: str, session: str, timeout: float = 60.0) -> None:
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == method and e.get("sessionId") == session
                      for e in self.events):
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {method} within {timeout:.0f} s")
            self.events.append(self._read_message())

    def close(self) -> None:
        with contextlib.suppress(RuntimeError, OSError):
            self.call("Browser.close")
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)


def problems_of(events: list[dict], session: str) -> list[str]:
    """Console errors, uncaught exceptions and failed loads among a page's events."""
    found = []
    for event in events:
        if event.get("sessionId") != session:
            continue
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            found.append(f"uncaught exception: {text}")
        elif method == "Runtime.consoleAPICalled" and params.get("type") in {"error", "assert"}:
            args = " ".join(str(a.get("value", a.get("description", ""))) for a in params["args"])
            found.append(f"console.{params['type']}: {args}")
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            entry = params["entry"]
            found.append(f"{entry.get('source')}: {entry.get('text')} {entry.get('url', '')}")
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            found.append(f"failed to load: {params.get('errorText')}")
    return found


def page_of(url: str, root: pathlib.Path) -> str | None:
    """The page a link leads to, relative to the site's root; None if outside the site."""
    parsed = urllib.parse.urlparse(url)
    if parsed.scheme != "file":
        return None
    path = pathlib.Path(urllib.parse.unquote(parsed.path))
    try:
        relative = path.resolve().relative_to(root)
    except ValueError:
        return None
    return relative.as_posix() if relative.suffix == ".html" else None


def visit(browser: Browser, root: pathlib.Path, page: str, screenshot: pathlib.Path | None,
          need_content: bool = True):
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    for domain in ("Page", "Runtime", "Log", "Network"):
        browser.call(f"{domain}.enable", session)
    browser.call("Page.navigate", session, url=(root / page).as_uri())
    browser.wait_for("Page.loadEventFired", session)
    state = json.loads(browser.call("Runtime.evaluate", session, expression=NAVIGATION_LINKS,
                                    returnByValue=True)["result"]["value"])
    problems = problems_of(browser.events, session)
    if state["ready"] != "complete":
        problems.append(f"document not loaded ({state['ready']})")
    if not state["title"] or (need_content and state["text"] < 200):
        problems.append("the page has no content")
    problems += [f"broken image: {src}" for src in state["broken"]]
    if screenshot is not None:
        metrics = browser.call("Page.getLayoutMetrics", session)["cssContentSize"]
        height = min(int(metrics["height"]), 4000)
        browser.call("Emulation.setDeviceMetricsOverride", session, width=1280, height=height,
                     deviceScaleFactor=1, mobile=False)
        shot = browser.call("Page.captureScreenshot", session, format="png",
                            captureBeyondViewport=True)
        screenshot.write_bytes(base64.b64decode(shot["data"]))
    browser.call("Target.closeTarget", targetId=target)
    browser.events = [e for e in browser.events if e.get("sessionId") != session]
    return state["links"], problems


def search_finds(browser: Browser, root: pathlib.Path, term: str) -> str | None:
    """None if the site's search page lists results for term, else what went wrong.

    The search runs in the page's own scripts over the index written at build
    time, so this waits (up to 30 s) for the results list to fill.
    """
    if not (root / "search.html").is_file():
        return None  # a site without search (the made-up sites of the tests)
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    try:
        browser.call("Page.enable", session)
        url = (root / "search.html").as_uri() + "?q=" + urllib.parse.quote(term)
        browser.call("Page.navigate", session, url=url)
        browser.wait_for("Page.loadEventFired", session)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = browser.call("Runtime.evaluate", session, returnByValue=True, expression=(
                "document.querySelectorAll('#search-results li').length"))["result"]["value"]
            if found:
                return None
            time.sleep(0.2)
        return f"searching for {term!r} lists nothing"
    finally:
        browser.call("Target.closeTarget", targetId=target)
        browser.events = [e for e in browser.events if e.get("sessionId") != session]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("site", type=pathlib.Path, help="the built HTML folder")
    parser.add_argument("--screenshots", type=pathlib.Path, help="write screenshots here")
    args = parser.parse_args()
    root = args.site.resolve()
    if not (root / "index.html").is_file():
        print(f"check_docs: no {root / 'index.html'}; build the site first", file=sys.stderr)
        return 1
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("check_docs: chromium is not on PATH", file=sys.stderr)
        return 1
    if args.screenshots:
        args.screenshots.mkdir(parents=True, exist_ok=True)
    shots = {page: args.screenshots / name for name, page in SCREENSHOTS.items()
             if args.screenshots}

    expected = {p.relative_to(root).as_posix() for p in root.rglob("*.html")
                if not p.relative_to(root).parts[0].startswith("_")}
    expected -= NOT_IN_NAVIGATION
    failures: dict[str, list[str]] = {}
    seen, queue = {"index.html"}, ["index.html"]
    search_problem = None
    with tempfile.TemporaryDirectory(prefix="check-docs-") as profile:
        browser = Browser(chromium, profile)
        try:
            while queue:
                page = queue.pop(0)
                links, problems = visit(browser, root, page, shots.get(page))
                if problems:
                    failures[page] = problems
                for link in links:
                    linked = page_of(link, root)
                    if linked and linked not in seen and (root / linked).is_file():
                        seen.add(linked)
                        queue.append(linked)
            # Reached by the search box and the index link rather than the
            # navigation: loaded all the same, and held to the same standard.
            for page in sorted(p for p in NOT_IN_NAVIGATION if (root / p).is_file()):
                # (Short pages: the search page before a query, the module index.)
                _, problems = visit(browser, root, page, None, need_content=False)
                if problems:
                    failures[page] = problems
            search_problem = search_finds(browser, root, SEARCH_TERM)
            for page in sorted(set(shots) - seen):
                _, problems = visit(browser, root, page, shots[page])
                failures.setdefault(page, []).extend(problems)
        finally:
            browser.close()

    unreached = sorted(expected - seen)
    for page, problems in sorted(failures.items()):
        for problem in problems:
            print(f"check_docs: {page}: {problem}", file=sys.stderr)
    for page in unreached:
        print(f"check_docs: {page} is not reached from the navigation", file=sys.stderr)
    if search_problem:
        print(f"check_docs: search.html: {search_problem}", file=sys.stderr)
    missing_shots = [str(p) for p in shots.values() if not p.is_file()]
    for shot in missing_shots:
        print(f"check_docs: no screenshot {shot}", file=sys.stderr)
    if failures or unreached or missing_shots or search_problem:
        return 1
    print(f"check_docs: {len(seen)} pages loaded in Chromium without errors; "
          f"the navigation reaches all {len(expected)} pages of the site; "
          f"searching for {SEARCH_TERM!r} finds it")
    return 0


if __name__ == "__main__":
    sys.exit(main())

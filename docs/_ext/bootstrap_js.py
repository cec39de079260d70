"""A working Bootstrap for the pydata theme, from Debian's own Bootstrap 5.

Debian's build of the theme ships a ``scripts/bootstrap.js`` that never sets
``window.bootstrap`` to Bootstrap itself, so every page of a site built with it
throws (``bootstrap is not defined``, ``e.Tooltip is not a constructor``) and
the theme's dropdowns and tooltips do not work. Once the site is written, this
replaces that file with Debian's Bootstrap bundle (``libjs-bootstrap5``,
Popper included) followed by the few lines the theme's file adds: tooltips and
the back-to-top button. The build fails if the bundle is not installed, rather
than write a site that throws.
"""

import pathlib

BUNDLE = pathlib.Path("/usr/share/javascript/bootstrap5/js/bootstrap.bundle.min.js")
THEME_PART = """
;(function () {
  function ready(callback) {
    if (document.readyState !== "loading") callback();
    else document.addEventListener("DOMContentLoaded", callback);
  }
  ready(function () {
    document.querySelectorAll('[data-bs-toggle="tooltip"]').forEach(function (el) {
      new bootstrap.Tooltip(el, { delay: { show: 500, hide: 100 } });
    });
    var button = document.getElementById("pst-back-to-top");
    var header = document.getElementsByClassName("bd-header")[0];
    if (!button || !header) return;
    button.addEventListener("click", function () {
      document.body.scrollTop = 0;
      document.documentElement.scrollTop = 0;
    });
    var bottom = header.getBoundingClientRect().bottom;
    window.addEventListener("scroll", function () {
      button.style.display = this.oldScroll > this.scrollY && this.scrollY > bottom
        ? "block" : "none";
      this.oldScroll = this.scrollY;
    });
  });
})();
"""


def replace_bootstrap(app, exception):
    if exception is not None or app.builder.format != "html":
        return
    if not BUNDLE.is_file():
        raise RuntimeError(f"{BUNDLE} is missing: install Debian's libjs-bootstrap5")
    bundle = "\n".join(line for line in BUNDLE.read_text("utf-8").splitlines()
                       if not line.startswith("//# sourceMappingURL="))
    target = pathlib.Path(app.outdir) / "_static" / "scripts" / "bootstrap.js"
    target.write_text(bundle + "\n" + THEME_PART, encoding="utf-8")
    stale_map = target.with_name("bootstrap.js.map")
    stale_map.unlink(missing_ok=True)


def setup(app):
    app.connect("build-finished", replace_bootstrap)
    return {"parallel_read_safe": True, "parallel_write_safe": True}

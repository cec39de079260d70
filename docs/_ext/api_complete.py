"""Fails the build when the API reference leaves out a public name.

The reference lists members by hand (Sphinx finds no member of the compiled
module's classes by itself, and the package's classes carry scikit-learn's
machinery that should not be listed), so this check keeps it complete: every
name in ``sorbinet_learn.__all__``, every public method and property defined
on one of its classes, and every class and member of the stub
``Sorbinet.pyi`` must be documented somewhere in the site. Fitted attributes
(names ending in ``_``) are documented in the classes' Attributes sections
and scikit-learn's generated ``set_*_request`` methods are left to
scikit-learn's documentation.
"""

import importlib
import inspect
import re

from sphinx.util import logging
from stub_signatures import read_stub

LOGGER = logging.getLogger(__name__)
_GENERATED = re.compile(r"^set_\w+_request$")


def _public_members(cls):
    for name, value in vars(cls).items():
        if name.startswith("_") or name.endswith("_") or _GENERATED.match(name):
            continue
        if inspect.isroutine(inspect.unwrap(getattr(value, "__func__", value))) or isinstance(
                value, (property, classmethod, staticmethod)):
            yield name


def expected_names(app):
    names = set()
    package = importlib.import_module("sorbinet_learn")
    for name in package.__all__:
        names.add(f"sorbinet_learn.{name}")
        value = getattr(package, name)
        if inspect.isclass(value):
            names.update(f"sorbinet_learn.{name}.{m}" for m in _public_members(value))
    names.update(n for n in read_stub_names(app) if not n.split(".")[-1].startswith("_"))
    return names


def read_stub_names(app):
    import pathlib

    return set(read_stub(pathlib.Path(app.config.stub_signatures_path)))


def check(app, env):
    documented = set(env.get_domain("py").objects)
    missing = sorted(expected_names(app) - documented)
    if missing:
        # A warning, which the build's -W makes an error with this message alone.
        LOGGER.warning("the API reference leaves out %s (add them to docs/api/)",
                       ", ".join(missing))


def setup(app):
    app.connect("env-check-consistency", check)
    return {"parallel_read_safe": True, "parallel_write_safe": True}

"""Sphinx configuration of the Sorbinet documentation.

Built by ``make docs`` (see tools/docs.sh) against the module in build/python,
fully offline: intersphinx reads only the inventories that Debian's
documentation packages install under /usr/share/doc.
"""

import os
import pathlib
import shutil
import sys

DOCS = pathlib.Path(__file__).resolve().parent
TOP = DOCS.parent
BUILD = pathlib.Path(os.environ.get("SORBINET_DOCS_BUILD", TOP / "build" / "docs"))

sys.path.insert(0, str(DOCS / "_ext"))
# The built module and, linked beside it, the package (make build).
sys.path.insert(0, str(TOP / "build" / "python"))

from gallery_order import example_order  # noqa: E402
from sphinx_gallery.sorting import FunctionSortKey  # noqa: E402

import sorbinet_learn  # noqa: E402

project = "Sorbinet"
author = "The Sorbinet developers"
copyright = "the Sorbinet developers"  # noqa: A001
release = version = sorbinet_learn.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
    "matplotlib.sphinxext.plot_directive",
    "stub_signatures",
    "docstring_words",
    "bootstrap_js",
    "api_complete",
    "soft_references",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "gallery/*.ipynb", "gallery/*.py", "gallery/*.zip",
                    "gallery/*.json", "gallery/*.md5", "gallery/*.codeobj.json"]
templates_path = []
nitpicky = True
toc_object_entries_show_parents = "hide"
default_role = "py:obj"  # links where it can; see _ext/soft_references.py

# -- intersphinx: local inventories only -----------------------------------------

def _inventory(*candidates):
    for candidate in candidates:
        path = pathlib.Path(candidate)
        if path.is_file():
            return str(path)
    return None


_INVENTORIES = {
    "python": ("https://docs.python.org/3", _inventory(
        "/usr/share/doc/python3.14/html/objects.inv",
        "/usr/share/doc/python3-doc/html/objects.inv")),
    "numpy": ("https://numpy.org/doc/stable", _inventory(
        "/usr/share/doc/python-numpy/html/objects.inv",
        "/usr/share/doc/python-numpy-doc/html/objects.inv")),
    "pandas": ("https://pandas.pydata.org/docs", _inventory(
        "/usr/share/doc/python-pandas-doc/html/objects.inv")),
    "sklearn": ("https://scikit-learn.org/stable", _inventory(
        "/usr/share/doc/python-sklearn-doc/html/objects.inv")),
}
# A missing inventory would leave references unresolved; the nitpicky build then
# fails and names them, rather than fetching anything.
intersphinx_mapping = {name: (url, inv) for name, (url, inv) in _INVENTORIES.items() if inv}
intersphinx_timeout = 1

# Types of libraries that ship no inventory here, and names that docstrings use
# as plain words in type descriptions.
nitpick_ignore = [
    ("py:class", "matplotlib.axes.Axes"),
    ("py:class", "matplotlib.axes._axes.Axes"),
    ("py:class", "scipy.sparse.csr_matrix"),
    ("py:class", "scipy.sparse._csr.csr_matrix"),
]
nitpick_ignore_regex = []

# -- autodoc and numpydoc ---------------------------------------------------------

autodoc_typehints = "none"  # numpydoc's Parameters sections carry the types
autodoc_default_options = {"member-order": "bysource"}
autodoc_class_signature = "mixed"
# The compiled classes document their parameters on __init__.
autoclass_content = "both"
numpydoc_show_class_members = False
numpydoc_show_inherited_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = set()
stub_signatures_path = str(TOP / "Sorbinet.pyi")

# -- doctest --------------------------------------------------------------------

doctest_global_setup = f"""
import sys
import numpy as np
import pandas as pd
sys.path.insert(0, {str(DOCS / "guide")!r})  # the guide's data modules
"""

# -- pictures drawn at build time (.. plot::) ------------------------------------

plot_working_directory = str(DOCS / "guide")
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 110)]
doctest_test_doctest_blocks = "default"

# -- the gallery ------------------------------------------------------------------

# The examples run from a copy, so that files they write (pictures, models)
# land in the build folder, never beside the sources.
GALLERY_SOURCE = BUILD / "gallery-source"
if GALLERY_SOURCE.exists():
    shutil.rmtree(GALLERY_SOURCE)
GALLERY_SOURCE.mkdir(parents=True)
for example in sorted((TOP / "examples").iterdir()):
    if example.suffix in {".py", ".rst", ".txt"}:
        shutil.copy2(example, GALLERY_SOURCE / example.name)

sphinx_gallery_conf = {
    "examples_dirs": str(GALLERY_SOURCE),
    "gallery_dirs": "gallery",
    "filename_pattern": r".*\.py$",  # every example runs, not only plot_*.py
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "plot_gallery": "True",
    "remove_config_comments": True,
    "within_subsection_order": FunctionSortKey(example_order, "the reading order"),
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "show_memory": False,
    "show_signature": False,
    "capture_repr": (),
    "min_reported_time": 3600,
    "default_thumb_file": None,
    "reference_url": {},
    "backreferences_dir": None,
    "doc_module": (),
    "inspect_global_variables": False,
    "write_computation_times": False,
}

# -- HTML -----------------------------------------------------------------------

html_theme = "pydata_sphinx_theme"
html_title = "Sorbinet"
html_static_path = ["_static"]
html_css_files = ["sorbinet.css"]
html_show_sourcelink = False
html_copy_source = False
html_theme_options = {
    "navbar_align": "left",
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "header_links_before_dropdown": 7,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
    "icon_links": [],
    "show_version_warning_banner": False,
    "search_bar_text": "Search the docs",
}
html_sidebars = {"index": [], "changelog": [], "development": [], "benchmarks": [],
                 "benchmark_history": []}
html_context = {"default_mode": "light"}

myst_heading_anchors = 3
suppress_warnings = ["myst.header"]

# Every target runs through tools/platform, which provides CPython 3.14 and the
# toolchain (directly on a host that has them, else in a Debian testing root).
PLATFORM := tools/platform
BUILD := build
PYTHON := python3.14
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test test-install wheel sanitize bench lint stress docs clean

# Our own builds treat warnings as errors; the wheel (scikit-build) leaves this off.
STRICT := -DSORBINET_STRICT_WARNINGS=ON

all: build

build:
	$(PLATFORM) cmake -S . -B $(BUILD) -DPython_EXECUTABLE=/usr/bin/$(PYTHON) -DCMAKE_BUILD_TYPE=Release \
		$(STRICT)
	$(PLATFORM) cmake --build $(BUILD) -j $(JOBS)

# The examples; the second and the fourth write credit_bins.png and
# scorecard_bins.png here and print their paths.
# $(BUILD)/python holds the module and, linked, the package sorbinet_learn.
demo: build
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py
	@echo
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) examples/plot_credit_bins.py
	@echo
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) examples/sklearn_pipeline.py
	@echo
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) examples/scorecard.py

test: build
	$(PLATFORM) ctest --test-dir $(BUILD) --output-on-failure
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest tests/python

# Timings against scikit-learn and NumPy (several minutes; not part of `make test`).
# Pass options with BENCH_ARGS, e.g. make bench BENCH_ARGS="--only W1,W3 --no-scaling".
bench: build
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) bench/run.py $(BENCH_ARGS)

# Callgrind instruction counts of one timed call per workload, which repeat
# exactly on a shared machine (about ten minutes; not part of `make test`).
# Options through CALLGRIND_ARGS, e.g. CALLGRIND_ARGS="--only W1,W4 --save a.json"
# and later CALLGRIND_ARGS="--compare a.json" (fails above 5% more).
.PHONY: callgrind
callgrind: build
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) bench/callgrind.py --build $(BUILD) $(CALLGRIND_ARGS)

# A wheel in dist/. The platform has no network, so nothing is fetched: the
# build runs in the platform's own environment (--no-isolation) with its
# scikit-build-core. pyproject.toml names pybind11 as a build requirement for
# hosts that fetch it, but the platform has only pybind11's headers and CMake
# config (pybind11-dev), no Python package, and the CMake config is all the
# build uses: --skip-dependency-check stops `build` refusing for that reason.
wheel:
	$(PLATFORM) $(PYTHON) -m build --wheel --no-isolation --skip-dependency-check --outdir dist .

# The wheel built as above, installed into a fresh virtual environment (with the
# platform's NumPy) and imported from outside the tree, stub included. Part of
# `make test` already (tests/python/test_packaging.py); about a minute.
test-install:
	$(PLATFORM) $(PYTHON) -m pytest tests/python/test_packaging.py

# The C++ tests and the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (NDEBUG kept, so messages stay as in release); the
# first report fails the run. Python itself is not instrumented, so the ASan
# runtime is preloaded into it (with libstdc++, whose __cxa_throw ASan must
# find at start), Python's leaks by design are not reported, and pytest leaves
# file descriptor 2 alone so that a report is seen.
SANITIZE_BUILD := build-asan
SANITIZER_ENV := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
ASAN_CHECKS := halt_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1
ASAN_CHECKS := $(ASAN_CHECKS):check_initialization_order=1:strict_init_order=1

sanitize:
	$(PLATFORM) cmake -S . -B $(SANITIZE_BUILD) -DPython_EXECUTABLE=/usr/bin/$(PYTHON) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORBINET_SANITIZE=ON $(STRICT)
	$(PLATFORM) cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(PLATFORM) env $(SANITIZER_ENV) ASAN_OPTIONS=$(ASAN_CHECKS):detect_leaks=1 \
		ctest --test-dir $(SANITIZE_BUILD) --output-on-failure
	$(PLATFORM) bash -c 'set -e; asan=$$(g++ -print-file-name=libasan.so); \
		cxx=$$(g++ -print-file-name=libstdc++.so); test -e "$$asan" && test -e "$$cxx"; \
		env $(SANITIZER_ENV) ASAN_OPTIONS=$(ASAN_CHECKS):detect_leaks=0 \
		LD_PRELOAD="$$asan $$cxx" PYTHONMALLOC=malloc PYTHONPATH=$(SANITIZE_BUILD)/python \
		$(PYTHON) -m pytest tests/python --capture=sys'

# Formatting and static checks, no build needed: clang-format (the platform's,
# so that the check means the same everywhere) over every C and C++ file, ruff
# over the Python code (rules in pyproject.toml), bash's parser over the scripts.
C_SOURCES := $(shell find src tests bench examples \( -name '*.cpp' -o -name '*.hpp' \
	-o -name '*.h' -o -name '*.c' \) -type f | LC_ALL=C sort)
PYTHON_PATHS := tests bench examples tools docs $(wildcard python)
SHELL_SCRIPTS := tools/platform .ci/run

lint:
	$(PLATFORM) clang-format --dry-run --Werror $(C_SOURCES)
	$(PLATFORM) ruff check $(PYTHON_PATHS)
	for script in $(SHELL_SCRIPTS); do bash -n "$$script" || exit 1; done

# The fast best-cut searches against their plain twins on fresh random seeds
# for STRESS_SECONDS (not part of `make test`). Options go through STRESS_ARGS,
# e.g. STRESS_ARGS="--seed 123" replays one case, "--only absolute_error"
# limits the families; STRESS_ARGS=--help lists them.
STRESS_SECONDS ?= 60
stress: build
	$(PLATFORM) env STRESS_SECONDS=$(STRESS_SECONDS) $(BUILD)/tests/cpp/stress_fast_search $(STRESS_ARGS)

# The documentation site in $(BUILD)/docs/html, offline: warnings are errors
# and every reference must resolve (-W -n); the gallery runs the examples; the
# guide's code, the docstrings' examples and the README's quickstart run and
# must print what they show; last, headless Chromium opens every page through
# the site's navigation and fails on a console error or a page it cannot
# reach. DOCS_SCREENSHOTS=DIR also writes screenshots of four pages there.
DOCS := $(BUILD)/docs
DOCS_ENV := env PYTHONPATH=$(BUILD)/python MPLBACKEND=Agg SORBINET_DOCS_BUILD=$(abspath $(DOCS))
docs: build
	rm -rf $(DOCS) docs/gallery docs/sg_execution_times.rst
	$(PLATFORM) $(DOCS_ENV) $(PYTHON) -m sphinx -W --keep-going -n -q -b html \
		-d $(DOCS)/doctrees docs $(DOCS)/html
	$(PLATFORM) $(DOCS_ENV) $(PYTHON) -m sphinx -W --keep-going -n -q -b doctest \
		-d $(DOCS)/doctrees docs $(DOCS)/doctest
	$(PLATFORM) $(DOCS_ENV) $(PYTHON) -m pytest -q -p no:cacheprovider --doctest-modules \
		python/sorbinet_learn
	$(PLATFORM) $(DOCS_ENV) $(PYTHON) tools/check_readme.py README.md
	$(PLATFORM) $(DOCS_ENV) $(PYTHON) tools/check_docs.py $(DOCS)/html \
		$(if $(DOCS_SCREENSHOTS),--screenshots $(DOCS_SCREENSHOTS))

clean:
	rm -rf $(BUILD)

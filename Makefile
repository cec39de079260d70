# Every target runs through tools/platform, which provides CPython 3.14 and the
# toolchain (directly on a host that has them, else in a Debian testing root).
PLATFORM := tools/platform
BUILD := build
PYTHON := python3.14
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test test-install clean

all: build

build:
	$(PLATFORM) cmake -S . -B $(BUILD) -DPython_EXECUTABLE=/usr/bin/$(PYTHON) -DCMAKE_BUILD_TYPE=Release
	$(PLATFORM) cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test: build
	$(PLATFORM) ctest --test-dir $(BUILD) --output-on-failure
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest tests/python
	$(MAKE) test-install

# pip builds and installs the module into a fresh virtual environment (with the
# platform's NumPy and scikit-build-core), and it imports from outside the tree.
test-install:
	$(PLATFORM) bash -c 'set -e; venv=$$(mktemp -d); trap "rm -rf $$venv" EXIT; \
		$(PYTHON) -m venv --system-site-packages $$venv; \
		$$venv/bin/pip install -q --no-build-isolation .; \
		cd $$venv && $$venv/bin/python -c "import Sorbinet; Sorbinet.UnivariateClassificationDiscretizer(); print(\"pip install: ok\")"'

clean:
	rm -rf $(BUILD)

# Every target runs through tools/platform, which provides CPython 3.14 and the
# toolchain (directly on a host that has them, else in a Debian testing root).
PLATFORM := tools/platform
BUILD := build
PYTHON := python3.14
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test test-cpp test-python clean

all: build

build:
	$(PLATFORM) cmake -S . -B $(BUILD) -DPython_EXECUTABLE=/usr/bin/$(PYTHON) -DCMAKE_BUILD_TYPE=Release
	$(PLATFORM) cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test: build
	$(PLATFORM) ctest --test-dir $(BUILD) --output-on-failure
	$(PLATFORM) env PYTHONPATH=$(BUILD)/python $(PYTHON) -m pytest tests/python

clean:
	rm -rf $(BUILD)

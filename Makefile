# Every target runs inside the development root (tools/devroot); outside it, make
# re-enters itself there.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON := python3.14
export PYTHONPATH := $(CURDIR)/$(BUILD)/python
export PYTHONDONTWRITEBYTECODE := 1

ifeq ($(DEVROOT),)

.PHONY: all build test demo bench shell clean
all build test demo bench:
	@tools/devroot make --no-print-directory $@
shell:
	@tools/devroot
clean:
	rm -rf $(BUILD)

else

.PHONY: all build test demo bench clean
all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	$(PYTHON) -m pytest -q tests

demo: build
	$(PYTHON) demo/demo.py demo/sample.py

bench: build
	@for b in bench/bench_*.py; do $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD)

endif

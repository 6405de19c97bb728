# Every target runs inside the development root (tools/devroot); outside it, make
# re-enters itself there.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PYTHON := python3.14
export PYTHONPATH := $(CURDIR)/$(BUILD)/python
export PYTHONDONTWRITEBYTECODE := 1
# The sanitizer build (make test-asan, make fuzz): clang with ASan, UBSan and libFuzzer's
# coverage, for the debug interpreter, whose frame pointers keep leak stacks exact.
ASAN_BUILD ?= build-asan
PYTHON_DBG := python3.14d
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all \
  -fno-omit-frame-pointer -fsanitize=fuzzer-no-link
FUZZ_SECONDS ?= 60
# make fuzz-long: each harness for FUZZ_LONG_SECONDS (or FUZZ_SECONDS when given), at
# most JOBS of them at a time, over the corpora kept in $(ASAN_BUILD)/fuzz/work/, which
# it shrinks afterwards to the inputs that add coverage; it can be left running.
FUZZ_LONG_SECONDS ?= 3600
# The Windows targets cross-built by make build, each into $(BUILD)/win-<target>
# through cmake/mingw-w64-<target>.cmake (not in the sanitizer build, which cannot
# instrument them).  For i686 only the tracer runtime is built, into $(BUILD)/win-i686.
WIN_TARGETS ?= x86_64

# The toolchain option of a cross build's first configuration only: CMake reads the
# toolchain once and warns of the option on every later run.
toolchain = $$([ -f $(1)/CMakeCache.txt ] || echo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-$(2).cmake)

ifeq ($(DEVROOT),)

.PHONY: all build test demo bench shell clean asan-build test-asan fuzz fuzz-long
all build test bench asan-build test-asan:
	@tools/devroot make --no-print-directory $@ JOBS=$(JOBS)
demo:
	@tools/devroot make --no-print-directory $@ JOBS=$(JOBS) DEMO_DIR=$(abspath $(DEMO_DIR)) \
	  HELPER=$(HELPER) DEMO_QUERY='$(DEMO_QUERY)'
fuzz:
	@tools/devroot make --no-print-directory $@ FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS)
fuzz-long:
	@tools/devroot make --no-print-directory $@ \
	  FUZZ_LONG_SECONDS=$(if $(filter command line environment,$(origin FUZZ_SECONDS)),$(FUZZ_SECONDS),$(FUZZ_LONG_SECONDS)) \
	  JOBS=$(JOBS)
shell:
	@tools/devroot env PYTHONPATH=$(CURDIR)/$(BUILD)/python /bin/bash -l
clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

else

.PHONY: all build test demo bench clean asan-configure asan-build test-asan fuzz fuzz-long
all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory
	@for t in $(WIN_TARGETS); do \
	  cmake -S . -B $(BUILD)/win-$$t -DCMAKE_BUILD_TYPE=Release \
	    $(call toolchain,$(BUILD)/win-$$t,$$t) >/dev/null && \
	  cmake --build $(BUILD)/win-$$t -j $(JOBS) -- --no-print-directory || exit 1; \
	done
	@cmake -S . -B $(BUILD)/win-i686 -DCMAKE_BUILD_TYPE=Release -DZK_WIN_XPY_ONLY=ON \
	  $(call toolchain,$(BUILD)/win-i686,i686) >/dev/null
	@cmake --build $(BUILD)/win-i686 -j $(JOBS) -- --no-print-directory

# The suite, spread over the cores: the interpreter matrix multiplies the tracer tests.
# Idle workers take tests queued on busy ones, so that a slow test does not hold back
# the tests queued behind it.
test: build
	$(PYTHON) -m pytest -q -n $(JOBS) --dist worksteal tests

demo: build
	$(PYTHON) demo/projectscan.py --work $(BUILD)/demo $(if $(filter-out 0,$(HELPER)),--helper) \
	  $(DEMO_DIR)
	$(PYTHON) demo/demo.py demo/sample.py
	$(PYTHON) demo/monitor_session.py
	$(PYTHON) demo/tracer_session.py

bench: build
	@for b in bench/bench_*.py; do $(PYTHON) $$b || exit 1; done

asan-configure:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DPython3_EXECUTABLE=/usr/bin/$(PYTHON_DBG) -DZK_FUZZ=ON -DZK_CROSS=OFF \
	  "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" >/dev/null

asan-build: asan-configure
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The suite, spread over the cores; every sanitizer report of every interpreter it
# starts lands in the reports folder, and tools/sanitizer-reports fails the run on any
# of them but a leak made wholly inside the interpreter.  A sanitizer worker grows to
# about 1.4 GB with the interpreters it starts: 1.8 GB counted, at most as many workers
# as the memory then available holds, so that none is killed for want of memory.
ASAN_TEST_JOBS = $(shell n=$(JOBS); m=$$(awk '/MemAvailable/ {print int($$2 / 1800000)}' \
  /proc/meminfo 2>/dev/null); [ -n "$$m" ] && [ "$$m" -lt "$$n" ] && n=$$m; \
  [ "$$n" -ge 1 ] 2>/dev/null || n=1; echo $$n)
test-asan: asan-build
	@rm -rf $(ASAN_BUILD)/reports
	@status=0; ZK_NO_WINE="the sanitizer build instruments nothing of the Windows programs" \
	  ZK_BUILD=$(ASAN_BUILD) tools/asan-run $(PYTHON_DBG) -m pytest -q -n $(ASAN_TEST_JOBS) --dist worksteal tests \
	  || status=$$?; \
	  $(PYTHON) tools/sanitizer-reports $(ASAN_BUILD)/reports || status=1; exit $$status

# The harnesses and the modules they import only.
fuzz: asan-configure
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers
	@ZK_BUILD=$(ASAN_BUILD) tools/fuzz-run $(FUZZ_SECONDS)

fuzz-long: asan-configure
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers
	@ZK_BUILD=$(ASAN_BUILD) FUZZ_JOBS=$(JOBS) FUZZ_MERGE=1 tools/fuzz-run $(FUZZ_LONG_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

endif

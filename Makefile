# The two commands that set up a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_PARALLEL ?= 2

.PHONY: all setup configure build test test-asan bench fuzz run clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Every fuzz target also runs a few seconds over its corpus.
test: build
	@bash scripts/run-tests $(BUILD_DIR)
	@JOBS=$(JOBS) bash scripts/fuzz smoke $(FUZZ_SMOKE_SECONDS)

# The same tests built with AddressSanitizer and UBSan.
test-asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DTSR_SANITIZE=ON"

bench: build
	@cmake --build $(BUILD_DIR) --target benches -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Long fuzzing runs: FUZZ_SECONDS per target, FUZZ_PARALLEL targets at once.
fuzz: setup
	@JOBS=$(JOBS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) bash scripts/fuzz run $(FUZZ_SECONDS)

run: build
	@bash scripts/run-client $(BUILD_DIR)

clean:
	rm -rf build build-asan build-fuzz

# The two commands that set up a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test test-asan bench run clean

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash scripts/run-tests $(BUILD_DIR)

# The same tests built with AddressSanitizer and UBSan.
test-asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DTSR_SANITIZE=ON"

bench: build
	@cmake --build $(BUILD_DIR) --target benches -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

run: build
	@bash scripts/run-client $(BUILD_DIR)

clean:
	rm -rf build build-asan

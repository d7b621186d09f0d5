# The README's commands. Every target installs what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build/release
CMAKE_FLAGS ?=

.PHONY: setup build run demo test bench clean

setup:
	scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds a release binary and starts it in run/ (config.yaml is made there on the first run).
run: build
	scripts/run.sh $(BUILD)

# The whole product offline, in run-demo/: a generated embedding model (random weights, real file
# formats), the fake LLM provider, a sample document. Retrieval is meaningless and answers are
# canned; use it to try the product, not to run it.
demo: build
	scripts/demo.sh $(BUILD)

# Everything CI runs: warnings as errors, unit tests, API tests, then the sanitizer pass.
test: setup
	scripts/test.sh

bench: setup
	scripts/setup.sh --bench
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTIDEWELL_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	bench/run_all.sh $(BUILD)

clean:
	rm -rf build

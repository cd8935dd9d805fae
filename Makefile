# A thin front over the CMake presets. `make test` and `make run` install what they need.
.PHONY: deps configure build test test-default test-asan test-fuzz run clean

JOBS ?= $(shell nproc)

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	cmake --build --preset default -j $(JOBS)

test-default: build
	bash scripts/run-tests default

test-asan: deps
	@cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	bash scripts/run-tests asan

# A short smoke run of each patcher fuzz target (about 20 s each) plus its kept
# regression inputs.
test-fuzz: deps
	@cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz

test: test-default test-asan test-fuzz

# Checks for a display before it builds anything.
run:
	@JOBS=$(JOBS) bash scripts/run-launcher

clean:
	rm -rf build

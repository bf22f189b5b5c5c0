# Thin wrapper around CMake. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PORT ?= 9999

.PHONY: all deps configure build run test test-unit test-system clean

all: build

deps:
	@sh scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the program alone (no test suites) and serves the examples on port PORT.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tovix
	$(BUILD)/tovix -p $(PORT) -c examples/content.json -h examples/template.html

# Every test: the unit and end-to-end suites, then the whole-system checks (examples, install,
# systemd unit, Debian package, browser, several instances behind nginx...), which install their
# tools. Ends with one line: "tests: P passed, F failed, S skipped" (tests/system/run.sh).
test: build
	@bash tests/system/run.sh -u -j $(JOBS) $(BUILD) $(SYSTEM_CHECKS)

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Whole-system checks, tests/system/NAME.sh each; a new one is counted once it is named here.
SYSTEM_CHECKS = examples install systemd package image kubernetes browser nginx make restart metrics haproxy caddy

test-system: build
	@bash tests/system/run.sh $(BUILD) $(SYSTEM_CHECKS)

clean:
	rm -rf $(BUILD)

# Further targets (benchmarks, fuzzing, sanitizers, packaging) live beside their code.
-include mk/*.mk

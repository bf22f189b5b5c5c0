# Benchmarks: `make bench` (full run, about seventeen minutes) and `make bench-quick` (under a minute).
# Both install their tools, build tovix in Release mode in their own folder and start every
# server themselves on loopback ports. See bench/README.md.
BENCH_BUILD ?= build-bench
BENCH_PYTHON ?= /usr/bin/python3
# --from-head measures the last commit instead of the work tree; --parts http,memory,... a subset.
BENCH_FLAGS ?=

.PHONY: bench bench-quick bench-deps bench-profile

bench-deps:
	@sh scripts/deps.sh wrk nginx-light h2o jq python3 libbenchmark-dev

bench: bench-deps
	@$(BENCH_PYTHON) bench/run.py --build $(BENCH_BUILD) $(BENCH_FLAGS)

bench-quick: bench-deps
	@$(BENCH_PYTHON) bench/run.py --quick --build $(BENCH_BUILD) $(BENCH_FLAGS)

# perf profiles (software clock sampling) of the server under wrk, the load and the conversion,
# and the system calls per answer of tovix, nginx and h2o (strace -c).
bench-profile: bench-deps
	@sh scripts/deps.sh linux-perf strace
	@$(BENCH_PYTHON) bench/profile.py --build $(BENCH_BUILD)

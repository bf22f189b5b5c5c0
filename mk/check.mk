# Fuzzing and the sanitizer builds. Each has a build folder of its own, so the binary that the
# end-to-end tests start is the one built with the same instrumentation.
#   make fuzz          every fuzz target for FUZZ_SECONDS (default 60)
#   make fuzz-smoke    every fuzz target for about 30 s; fails on any finding
#   make test-asan     the whole test suite built with AddressSanitizer and UBSan
#   make test-tsan     the whole test suite built with ThreadSanitizer
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 30
FUZZ_PARALLEL ?= $(JOBS)
FUZZ_TARGETS ?= json http options html
comma := ,

# Sanitizer reports go to files under the build folder (not into the streams that the tests
# compare); a run that leaves any report behind fails. Leaks are checked at every normal exit.
SANITIZER_LOGS = $(1)/sanitizer-logs
ASAN_ENV = ASAN_OPTIONS=log_path=$(abspath $(call SANITIZER_LOGS,$(ASAN_BUILD)))/asan:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1 \
           UBSAN_OPTIONS=log_path=$(abspath $(call SANITIZER_LOGS,$(ASAN_BUILD)))/ubsan:print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=log_path=$(abspath $(call SANITIZER_LOGS,$(TSAN_BUILD)))/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath mk/tsan.supp)

.PHONY: fuzz fuzz-smoke fuzz-build test-asan test-tsan

fuzz-build:
	@sh scripts/deps.sh clang libclang-rt-14-dev
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DTOVIX_FUZZ=ON -DTOVIX_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	@fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

# -O1 and line tables only: the sanitizers' own advice, and half the compile time of -O2 -g,
# which is most of what these suites cost.
SANITIZE_OPTIMIZE = -O1 -g1 -DNDEBUG

# $(1): build folder, $(2): sanitizers, $(3): environment for the run.
define sanitized_suite
	@cmake -S . -B $(1) -G Ninja -DTOVIX_SANITIZE=$(2) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZE_OPTIMIZE)" >/dev/null
	@cmake --build $(1) -j $(JOBS)
	@rm -rf $(call SANITIZER_LOGS,$(1)) && mkdir -p $(call SANITIZER_LOGS,$(1))
	@status=0; env $(3) ctest --test-dir $(1) --output-on-failure -j $(JOBS) || status=$$?; \
	  if [ -n "$$(ls -A $(call SANITIZER_LOGS,$(1)))" ]; then \
	    echo "Sanitizer reports in $(call SANITIZER_LOGS,$(1)):"; \
	    for f in $(call SANITIZER_LOGS,$(1))/*; do echo "== $$f"; head -n 60 "$$f"; done; \
	    status=1; \
	  fi; \
	  exit $$status
endef

test-asan: deps
	$(call sanitized_suite,$(ASAN_BUILD),address$(comma)undefined,$(ASAN_ENV))

test-tsan: deps
	$(call sanitized_suite,$(TSAN_BUILD),thread,$(TSAN_ENV))


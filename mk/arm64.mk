# The arm64 build: cross-compiled with Debian's g++-aarch64-linux-gnu against the arm64 packages of
# the libraries (cmake/aarch64-linux-gnu.cmake), its unit and end-to-end tests run under qemu-user,
# then tests/system/arm64.sh, which asks the native and the arm64 binary the same requests and
# compares the answers byte for byte (it needs the native build, which `make test` leaves).
#   make test-arm64
ARM64_BUILD ?= build-arm64
ARM64_PACKAGES = g++-aarch64-linux-gnu qemu-user libutf8proc-dev:arm64 libgtest-dev:arm64 libstdc++-12-dev:arm64

# Left to the native suite, as under qemu-user they measure the emulator: the first four compare
# the service's resident memory with a baseline, which then includes the emulator's own translated
# code, growing as new paths run; ProcessFigures reads the process's own /proc/self/stat, whose
# resident size qemu-user does not fill in; the Exhaustion tests run the program under a small
# address-space limit, within which qemu-user cannot reserve what it maps for the emulated
# process; StalledLog needs the workers to answer faster than the stalled log's bound lets lines
# wait, which the emulated workers do not; Stop.EachStopSignalEndsTheProcessByThatSignal needs the
# stop to finish within its one-second time-out and the one second of grace after it, which an
# emulated process starting its first stop among the suite's other tests has been seen to miss;
# RunTasks.HelpersStartSpreadOverTheCallersCPUsAndKeepItsMask asks on which CPU each helper runs
# just after it has been given the caller's whole mask back, which under emulation leaves the
# kernel time to move it first (two helpers were once seen on one CPU).
ARM64_NATIVE_ONLY = Attacks.LongRedirectsThatAreNeverRead|Attacks.LargeAnswersLeaveNoLargeBuffers|HostileClients.ClientsThatDisconnectMidRequestAndMidAnswer|Shares.NothingIsKeptAfterAnAttack|ProcessFigures.OfThisProcess|Exhaustion.ConversionOutOfMemoryIsAnEncodingFailure|Exhaustion.LoadOutOfMemoryIsAReadFailure|StalledLog.AnswersComeAndTheDroppedLinesAreCounted|Stop.EachStopSignalEndsTheProcessByThatSignal|RunTasks.HelpersStartSpreadOverTheCallersCPUsAndKeepItsMask

.PHONY: arm64-deps arm64-build test-arm64

arm64-deps:
	@dpkg --print-foreign-architectures | grep -qx arm64 || \
	  { [ "$$(id -u)" -eq 0 ] && dpkg --add-architecture arm64; } || \
	  { echo "the arm64 packages need: sudo dpkg --add-architecture arm64" >&2; exit 1; }
	@sh scripts/deps.sh $(ARM64_PACKAGES)

arm64-build: arm64-deps
	@cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ARM64_BUILD) -j $(JOBS)

test-arm64: arm64-build configure
	ctest --test-dir $(ARM64_BUILD) --output-on-failure -j $(JOBS) -E '^($(ARM64_NATIVE_ONLY))$$'
	@cmake --build $(BUILD) -j $(JOBS) --target tovix
	@bash tests/system/arm64.sh $(BUILD) $(ARM64_BUILD)

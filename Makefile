# SPDX-License-Identifier: GPL-2.0-or-later
BUILD ?= build
ASAN_BUILD ?= build-asan
POSIX_BUILD ?= build-posix
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# Tests wait on real processes, sockets and X displays: a few at a time keeps them honest on a small machine.
TEST_JOBS ?= 4
FUZZ_SECONDS ?= 60
# A number of runs per target instead of the time limit, e.g. FUZZ_RUNS=10000000.
FUZZ_RUNS ?= 0
FUZZ_TARGETS ?= $(notdir $(wildcard fuzz/corpus/*))
# The user side's desktop in the demo: x11 or wayland (a sway session).
DESKTOP ?= x11

# Reports end the process that caused them and go to files, so that a report of a program
# a test started (broker, repeater, helper) is seen even where the test discards its output.
# Qt's own leaks are suppressed (see the file). The folder is open to every user: the Wayland
# tests run their compositor and user side as another account when the suite runs as root.
SANITIZER_REPORTS = $(CURDIR)/$(ASAN_BUILD)/sanitizer-reports
SANITIZER_ENV = ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$(SANITIZER_REPORTS)/asan" \
	UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$(SANITIZER_REPORTS)/ubsan" \
	LSAN_OPTIONS="suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0"

.PHONY: all deps demo-deps configure demo-configure build test test-posix sanitize fuzz demo clean package kit-sources

all: build

deps:
	@scripts/install-deps.sh test

demo-deps:
	@scripts/install-deps.sh $(if $(filter wayland,$(DESKTOP)),demo-wayland,demo)

# A tree that make demo configured first leaves out the tests, benchmarks, packages and the
# portal server, and is built without optimisation (a third less time on a small machine);
# every other target turns them on and optimises.
FULL_OPTIONS = -DQUORVIN_TESTS=ON -DQUORVIN_BENCH=ON -DQUORVIN_PACKAGES=ON -DQUORVIN_PORTAL=ON \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(FULL_OPTIONS); \
	elif grep -Eq '^QUORVIN_(TESTS|BENCH|PACKAGES|PORTAL):BOOL=OFF' $(BUILD)/CMakeCache.txt; then cmake -S . -B $(BUILD) $(FULL_OPTIONS); fi

demo-configure: demo-deps
	@[ -f $(BUILD)/build.ninja ] || \
		cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DQUORVIN_TESTS=OFF -DQUORVIN_BENCH=OFF -DQUORVIN_PACKAGES=OFF -DQUORVIN_PORTAL=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)
	$(MAKE) test-posix
	$(MAKE) sanitize

# The tool and the helper on POSIX calls alone, as a macOS build has them, with the tests that
# cross that seam: the event loop, sockets, signals and parents of the floor, the helper's tunnel
# (its relay, its local peer check, its stop signals), the tool's process listing and launches
# and its window's launches under the offscreen platform, and a check that neither program
# imports a Linux-only call. Unoptimised and without debug information: only the behaviour is
# looked at, and it stays a few CPU minutes on a small machine.
POSIX_TARGETS = quorvin-instant ultravnc_dsm_helper quorvin-repeater tunnel_peer \
	floor_net_tests floor_process_tests floor_service_tests helper_tunnel_test session_tests window_tests
POSIX_TESTS = ^(PosixOnly|EventLoop|Listen|Connect|Stream|OpenPipe|Children|StopSignals|Helper[A-Za-z]*|Modes/Helper[A-Za-z]*|Endings/HelperState|ProcessListing|ProcessMatching|RunProgram|FailedListing|FindAndKill|ScreenSharingLaunch|ViewerLaunch|StopSession|Folders/ScreenSharingLaunch|ColourAndScale/ViewerLaunch|HelperWatch[A-Za-z]*|Courses/HelperWatchCourse|WindowTest|ConnectTest)\.
CCACHE_LAUNCHERS = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

$(POSIX_BUILD)/build.ninja: | deps
	cmake -S . -B $(POSIX_BUILD) -G Ninja -DQUORVIN_POSIX_ONLY=ON -DQUORVIN_BENCH=OFF -DQUORVIN_PORTAL=OFF \
		-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG= -DCMAKE_CXX_FLAGS_DEBUG= $(CCACHE_LAUNCHERS)

test-posix: deps $(POSIX_BUILD)/build.ninja
	cmake --build $(POSIX_BUILD) -j $(JOBS) --target $(POSIX_TARGETS)
	ctest --test-dir $(POSIX_BUILD) --output-on-failure -j $(TEST_JOBS) -R '$(POSIX_TESTS)'

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DQUORVIN_SANITIZE=ON -DQUORVIN_BENCH=OFF

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf "$(SANITIZER_REPORTS)" && mkdir -p "$(SANITIZER_REPORTS)" && chmod 1777 "$(SANITIZER_REPORTS)"
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS); status=$$?; \
	if [ -n "$$(ls "$(SANITIZER_REPORTS)")" ]; then cat "$(SANITIZER_REPORTS)"/*; echo "sanitizer reports above"; exit 1; fi; \
	exit $$status

$(FUZZ_BUILD)/build.ninja: | deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUORVIN_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		"-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" \
		"-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined"

# Every fuzz target for FUZZ_SECONDS (or FUZZ_RUNS runs) over its corpus; crashes stay in $(FUZZ_BUILD)/crashes.
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_RUNS) $(FUZZ_TARGETS)

# Only the programs and kits: no tests, benchmarks or packages.
demo: demo-configure
	cmake --build $(BUILD) -j $(JOBS) --target quorvin_demo
	scripts/demo.sh --$(DESKTOP) $(BUILD)

# The broker, repeater and quorvin-web packages and the portable kits, in $(BUILD)/packages/.
package: build
	cmake --build $(BUILD) -j $(JOBS) --target quorvin_packages
	@ls -l $(BUILD)/packages

# The source of everything the portable kits carry, to offer beside them: $(BUILD)/packages/sources/.
kit-sources: package
	kit/portable/kit-sources --out "$(BUILD)/packages/sources" --own-source . "$(BUILD)"/packages/quorvin-*.tar.gz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(POSIX_BUILD)

.PHONY: soak
soak: configure
	cmake --build $(BUILD) -j $(JOBS) --target broker_soak repeater_soak
	$(BUILD)/bin/broker_soak
	$(BUILD)/bin/repeater_soak

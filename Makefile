# Front door over CMake. `make run` and `make test` install what is missing first (as root).
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
DIST_DIR ?= build-dist
# `make deb`: where the Debian packages are built (in a copy of the tree) and left.
DEB_DIR ?= build-deb
CLANG_DIR ?= build-clang
ARM64_DIR ?= build-arm64
ARMHF_DIR ?= build-armhf
# The simulated kernel module built for this machine, which the cross builds' tests run.
SIM_DIR ?= build-sim
# GoogleTest's source (the googletest package), built with the libc++ and the cross builds.
GTEST_SOURCE ?= /usr/src/googletest/googletest
CMAKE ?= cmake
# Tests run at once by `make test` and the other test targets: the suite mostly waits on the
# daemon's timers (a few per cent of the CPU), so many more than the cores; the longest are
# started first (tests/CMakeLists.txt).
JOBS ?= 8
# `make install`: where the installed tree goes (CMAKE_INSTALL_PREFIX), and a staging root
# that is prepended to every installed path, as package builds use it.
PREFIX ?= /usr/local
DESTDIR ?=
# The socket path built into the daemon, its client and the service files; empty keeps the
# default, /dev/socket/quelvark. A distribution that runs the daemon under systemd sets
# /run/quelvark/quelvark.sock.
SOCKET_PATH ?=
SOCKET_OPTION = $(if $(SOCKET_PATH),-DQUELVARK_SOCKET_PATH=$(SOCKET_PATH))
# Seconds per fuzzer for `make fuzz` and for `make fuzz-smoke` (CI).
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 30
# `make test`, `make test-asan` and the fuzz build (and so CI) fail on any compiler warning;
# `make install` builds without -Werror, so that a packager's compiler or flags cannot break it.
# `make build` and the targets over it (run, soak, valgrind) keep what $(BUILD_DIR) was set to.
WERROR = -DQUELVARK_WERROR=ON

.PHONY: all deps build test test-asan install check-install soak soak-short bench fuzz-build fuzz fuzz-smoke \
	fuzz-coverage valgrind run format clean deb deb-check
.PHONY: test-clang native-simkernel test-arm64 test-armhf

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja
	$(CMAKE) --build $(BUILD_DIR)

test: deps
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja $(WERROR)
	$(CMAKE) --build $(BUILD_DIR)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; it fails on any report,
# from a test or from a daemon or client that a test runs. Every report ends its process with
# status 66, which no program here uses: a test sees it in the exit status (an end-to-end test's
# daemon must exit 0 on SIGTERM). ASan and leak reports are also written to files under
# $(SANITIZER_REPORTS), which must stay empty; UBSan's go to the process's standard error (the
# daemon's log, shown by a failing test).
SANITIZER_REPORTS = $(abspath $(ASAN_DIR))/sanitizer-reports
SANITIZER_ENV = \
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=66:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$(SANITIZER_REPORTS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=66:print_stacktrace=1

test-asan: deps
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELVARK_SANITIZE=ON $(WERROR)
	$(CMAKE) --build $(ASAN_DIR)
	rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	@status=0; \
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS) || status=1; \
	for report in $(SANITIZER_REPORTS)/*; do \
		[ -e "$$report" ] || continue; \
		echo "sanitizer report $$report:"; cat "$$report"; status=1; \
	done; \
	exit $$status

# Everything built with clang against LLVM's C++ library (libc++) instead of GCC's, and the
# whole suite run.
test-clang: deps
	@scripts/ensure-deps.sh clang
	$(CMAKE) -S . -B $(CLANG_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DQUELVARK_GTEST_SOURCE=$(GTEST_SOURCE) $(WERROR)
	$(CMAKE) --build $(CLANG_DIR)
	ctest --test-dir $(CLANG_DIR) --output-on-failure -j$(JOBS)

native-simkernel: deps
	$(CMAKE) -S . -B $(SIM_DIR) -G Ninja -DBUILD_TESTING=OFF $(WERROR)
	$(CMAKE) --build $(SIM_DIR) --target quelvark-simkernel

# Cross builds for 64-bit ARM (aarch64-linux-gnu) and 32-bit ARM (arm-linux-gnueabihf) with
# Debian's cross compilers (cmake/toolchain-*.cmake), and the whole suite run under qemu-user:
# ctest runs each test program under it, and the tests run the target's daemon and client
# under it too, beside a simulated kernel module built for this machine.
test-arm64: CROSS_ARCH = arm64
test-arm64: CROSS_TOOLCHAIN = toolchain-aarch64.cmake
test-arm64: CROSS_DIR = $(ARM64_DIR)
test-armhf: CROSS_ARCH = armhf
test-armhf: CROSS_TOOLCHAIN = toolchain-armhf.cmake
test-armhf: CROSS_DIR = $(ARMHF_DIR)
# Under emulation every program runs several times slower, so fewer tests run at once than
# JOBS: the daemon's own bounds (a 10-second stall bound, say) must still be met by the
# emulated clients.
CROSS_JOBS ?= 2
test-arm64 test-armhf: native-simkernel
	@scripts/ensure-deps.sh $(CROSS_ARCH)
	$(CMAKE) -S . -B $(CROSS_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(CROSS_TOOLCHAIN) \
		-DQUELVARK_GTEST_SOURCE=$(GTEST_SOURCE) \
		-DQUELVARK_SIMKERNEL=$(abspath $(SIM_DIR))/tools/simkernel/quelvark-simkernel $(WERROR)
	$(CMAKE) --build $(CROSS_DIR)
	ctest --test-dir $(CROSS_DIR) --output-on-failure -j$(CROSS_JOBS)

# The libFuzzer targets under fuzz/, built with clang, ASan and UBSan in a directory of their
# own; the gcc builds above are not touched. Each runs for its time in turn and the table of
# executions and coverage is printed (and kept in $(FUZZ_DIR)/fuzz-summary.txt).
fuzz-build:
	@scripts/ensure-deps.sh fuzz
	$(CMAKE) -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DQUELVARK_FUZZ=ON $(WERROR)
	$(CMAKE) --build $(FUZZ_DIR)

fuzz: fuzz-build
	scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SMOKE_SECONDS)

# Line and branch coverage of src/ by the fuzzers' seeds and the corpus `make fuzz` kept.
fuzz-coverage: fuzz-build
	@scripts/ensure-deps.sh fuzz-coverage
	scripts/fuzz-coverage.sh $(FUZZ_DIR) $(FUZZ_DIR)-cov

# The daemon under valgrind memcheck through one scripted session (about 15 s): no error,
# nothing definitely lost, exit status 0.
valgrind: build
	@scripts/ensure-deps.sh valgrind
	scripts/valgrind-check.sh $(BUILD_DIR)

# Builds with the prefix and installs over `cmake --install`: programs, the classifier's
# libraries, header and pkg-config file, manual pages and service files (see README).
install: deps
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DQUELVARK_WERROR=OFF \
		$(SOCKET_OPTION)
	$(CMAKE) --build $(BUILD_DIR)
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD_DIR)

# As root: `make install PREFIX=/usr SOCKET_PATH=/run/quelvark/quelvark.sock` in a private mount
# namespace (a throw-away overlay over /usr), the daemon started as its systemd units start it,
# and a bare quelvarkctl status against it. The machine is left as it was.
check-install: deps
	@scripts/ensure-deps.sh ci
	scripts/check-distribution-install.sh $(DIST_DIR)

# The Debian packages quelvark, libquelvark-classify0, libquelvark-classify-dev and
# quelvark-simkernel, built in $(DEB_DIR) from a clean copy of the tree with
# `dpkg-buildpackage -us -uc -b`, then lintian (debian/README.source).
deb:
	@scripts/ensure-deps.sh deb
	scripts/build-deb.sh $(DEB_DIR)

# The packages installed on this system with apt-get and tried (root; CI runs it on a fresh
# Debian): the daemon on the distribution's socket path, a C program built with pkg-config;
# then purged (tests/packaging/deb_test.sh; status 77, a skip that says why, is no failure).
deb-check: deb
	tests/packaging/deb_test.sh $(DEB_DIR) || [ $$? = 77 ]

# The fault and soak test: the daemon on the simulated kernel module under thousands of
# connections while the module comes and goes and refuses or delays writes, then every accepted
# action accounted for (tests/soak/README.md). A few minutes; SOAK_SECONDS, SOAK_CONNECTIONS,
# SOAK_WORKERS, SOAK_SEED and SOAK_KEEP_LOGS=DIR change it. soak-short is the CI version.
soak: build
	$(BUILD_DIR)/tests/soak/quelvark-soak

soak-short: build
	$(BUILD_DIR)/tests/soak/quelvark-soak --short

# The daemon against the floor server, interleaved on one machine, and the micro-benchmarks:
# one table, described in docs/performance.md. Run by hand: no test or CI runs it.
bench: deps
	@scripts/ensure-deps.sh bench
	$(CMAKE) -S . -B $(BENCH_DIR) -G Ninja -DQUELVARK_BENCH=ON -DBUILD_TESTING=OFF
	$(CMAKE) --build $(BENCH_DIR)
	bench/run.sh $(BENCH_DIR)

# Single faults planted in src/ one at a time (tests/mutants/), each built in a copy of the tree
# under $(MUTATE_DIR) and run against the suite without its slow tests: which test caught each,
# and the score (docs/reliability.md). About 45 minutes; not part of make test or CI.
MUTATE_DIR ?= build-mutate
.PHONY: mutate
mutate: deps
	scripts/mutate.sh $(MUTATE_DIR) $(JOBS)

# The daemon in the foreground on the simulated kernel module at run/kernel (a plain demo
# directory where FUSE cannot be mounted); Ctrl-C stops both and cleans up. Only the programs
# it runs are built in $(BUILD_DIR), not the tests, which `make test` adds later.
RUN_TARGETS = quelvarkd quelvarkctl quelvark-simkernel
run:
	@scripts/ensure-deps.sh run
	@echo "make run: building only $(RUN_TARGETS) in $(BUILD_DIR), not the tests"
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja
	$(CMAKE) --build $(BUILD_DIR) --target $(RUN_TARGETS)
	@scripts/run-demo.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(BENCH_DIR) $(FUZZ_DIR) $(FUZZ_DIR)-cov $(DEB_DIR) run
	rm -rf $(CLANG_DIR) $(ARM64_DIR) $(ARMHF_DIR) $(SIM_DIR)

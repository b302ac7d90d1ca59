# Front door over the build matrix in CMakePresets.json (`cmake --list-presets=all`): each target
# runs its presets, after installing what is missing (as root, with apt-get, and saying so:
# scripts/ensure-deps.sh), and the scripts that use what they built. Every preset but install
# fails on any compiler warning (QUELVARK_WERROR); `make install` leaves it off, so that a
# packager's compiler or flags cannot break it.
CMAKE ?= cmake
CTEST ?= ctest
# Tests run at once: empty for the test preset's count (8 natively, since the suite mostly waits
# on the daemon's timers; 2 for the cross builds, whose programs run slower under qemu-user).
JOBS ?=
CROSS_JOBS ?=
# `make install`: where the installed tree goes (CMAKE_INSTALL_PREFIX), and a staging root
# that is prepended to every installed path, as package builds use it; the install preset's
# build directory.
PREFIX ?= /usr/local
DESTDIR ?=
INSTALL_DIR ?= build-install
# Where `make install` puts the systemd units, under the prefix unless absolute: empty, as by
# default, installs them only as examples in PREFIX/share/doc/quelvark/examples, since units in
# /usr/local/lib/systemd/system would shadow those of the Debian packages; lib/systemd/system
# makes them the system's (README, Installing).
SYSTEMD_UNIT_DIR ?=
# The socket path built into the daemon, its client and the service files; empty keeps what
# the build directory has (at first the default, /dev/socket/quelvark). A distribution that
# runs the daemon under systemd sets /run/quelvark/quelvark.sock.
SOCKET_PATH ?=
SOCKET_OPTION = $(if $(SOCKET_PATH),-DQUELVARK_SOCKET_PATH=$(SOCKET_PATH))
# Seconds per fuzzer for `make fuzz` and for `make fuzz-smoke` (CI); FUZZ_JOBS=N fuzzers run at
# once (default: one per CPU).
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 10
# `make check-install`, `make deb` and `make mutate` build in directories of their own.
DIST_DIR ?= build-dist
DEB_DIR ?= build-deb
# `make deb-boot-check`: where the minimal Debian it boots is kept between runs.
BOOT_CACHE_DIR ?= /var/cache/quelvark/deb-boot
MUTATE_DIR ?= build-mutate
# `make kernel-module`: the kernel tree the module is built against (by default the headers of
# Debian's cloud kernel, scripts/kernel-release.sh, which is also the kernel that
# `make test-kernel` boots), and the directory it is built in.
KDIR ?= /lib/modules/$$(scripts/kernel-release.sh)/build
KERNEL_BUILD_DIR ?= build-kernel

# $(call tests,PRESET,JOBS): the preset's workflow, configure, build and test; with JOBS given,
# the same three steps with that many tests at once.
tests = $(if $(2),$(CMAKE) --preset $(1) && $(CMAKE) --build --preset $(1) && \
	$(CTEST) --preset $(1) -j$(2),$(CMAKE) --workflow --preset $(1))

.PHONY: all deps test-deps build test test-release test-asan test-clang native-simkernel \
	test-pid-namespace test-arm64 test-armhf kernel-module test-kernel install uninstall check-install deb deb-check deb-boot-check soak soak-short bench \
	pin-syscalls-update \
	fuzz-build fuzz \
	fuzz-smoke fuzz-merge fuzz-coverage valgrind mutate run format clean

all: build

deps:
	@scripts/ensure-deps.sh

# The default preset, in build/: the build of `make test`, `make run`, soak and valgrind.
build: deps
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

# The suites also install what their tests would otherwise skip without (systemd's tools, strace,
# man-db, binutils).
test-deps:
	@scripts/ensure-deps.sh test

test: test-deps
	$(call tests,default,$(JOBS))

# The suite but its slow tests again, as root, in a new pid namespace with its own /proc. There
# every pid is small and belonged to one of the suite's own processes, which come and go: a test
# that queues an action for a pid it does not own has it dropped stale and fails here every time,
# not now and then on a busy machine.
test-pid-namespace: test-deps build
	unshare --pid --fork --mount-proc $(CTEST) --preset default -LE slow $(if $(JOBS),-j$(JOBS))

# Release (-O3), the whole tree and its suite.
test-release: test-deps
	$(call tests,release,$(JOBS))

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; it fails on any report,
# from a test or from a daemon or client that a test runs. The asan test preset has every report
# end its process with status 66, which no program here uses: a test sees it in the exit status
# (an end-to-end test's daemon must exit 0 on SIGTERM). ASan and leak reports are also written
# to files under $(ASAN_REPORTS) (the preset's ASAN_OPTIONS), which must stay empty; UBSan's go
# to the process's standard error (the daemon's log, shown by a failing test).
ASAN_REPORTS = build-asan/sanitizer-reports
test-asan: test-deps
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	$(call tests,asan,$(JOBS)) || { scripts/sanitizer-reports.sh $(ASAN_REPORTS); exit 1; }
	scripts/sanitizer-reports.sh $(ASAN_REPORTS)

# Everything built with clang against LLVM's C++ library (libc++), and the whole suite run.
test-clang:
	@scripts/ensure-deps.sh clang
	$(call tests,clang,$(JOBS))

# The simulated kernel module built for this machine, in build-sim/, which the cross builds'
# tests run beside the target's programs.
native-simkernel: deps
	$(CMAKE) --workflow --preset simkernel

# Cross builds for 64-bit ARM and 32-bit ARM with Debian's cross compilers, and the whole suite
# run under qemu-user (ctest runs each test program under it, and the tests run the target's
# daemon and client under it too).
test-arm64 test-armhf: test-%: native-simkernel
	@scripts/ensure-deps.sh $*
	$(call tests,$*,$(CROSS_JOBS))

# The kernel module, kernel/quelvark.ko, built out of tree in $(KERNEL_BUILD_DIR) from a copy
# of kernel/ (Kbuild writes its objects beside the sources), against $(KDIR); the cloud
# kernel's headers are installed first unless KDIR names another tree.
kernel-module:
	$(if $(filter command line environment,$(origin KDIR)),,@scripts/ensure-deps.sh kernel-module)
	mkdir -p $(KERNEL_BUILD_DIR)
	cp -u kernel/quelvark.c kernel/Kbuild $(KERNEL_BUILD_DIR)/
	$(MAKE) -C "$(KDIR)" M="$(abspath $(KERNEL_BUILD_DIR))" modules

# The module, the daemon, quelvarkctl, libquelvark and the kernel contract tests on Debian's
# own cloud kernel booted under qemu (scripts/test-kernel.sh): about 30 s; never loads anything
# into this machine's kernel.
test-kernel: build
	@scripts/ensure-deps.sh kernel-test
	$(MAKE) kernel-module
	scripts/test-kernel.sh build $(KERNEL_BUILD_DIR)/quelvark.ko

# Builds with the prefix and installs over `cmake --install`: programs, the libraries with
# their headers, pkg-config files and CMake packages, manual pages and service files (see
# README). Into the running system (no DESTDIR) as root, it then runs ldconfig.
install: deps
	$(CMAKE) --preset install -B $(INSTALL_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(SOCKET_OPTION) \
		-DQUELVARK_SYSTEMD_UNIT_DIR=$(SYSTEMD_UNIT_DIR)
	$(CMAKE) --build $(INSTALL_DIR)
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(INSTALL_DIR)

# Removes what `make install` put in place (its manifest in $(INSTALL_DIR)), with the same
# DESTDIR, and the directories it made once empty; then ldconfig as for the install.
uninstall:
	DESTDIR="$(DESTDIR)" $(CMAKE) -DBUILD_DIR=$(INSTALL_DIR) -P cmake/Uninstall.cmake

# As root: `make install PREFIX=/usr SYSTEMD_UNIT_DIR=lib/systemd/system
# SOCKET_PATH=/run/quelvark/quelvark.sock` in a private mount namespace (throw-away overlays
# over /usr and /etc), the daemon started as its systemd units start it, and a bare quelvarkctl
# status against it; quelvark(3)'s example built with a bare pkg-config and find_package; then
# `make uninstall`, which must leave nothing. The machine is left as it was.
check-install:
	@scripts/ensure-deps.sh ci
	scripts/check-distribution-install.sh $(DIST_DIR)

# The Debian packages quelvark, libquelvark-classify0, libquelvark-classify-dev,
# libquelvark0, libquelvark-dev, quelvark-simkernel and quelvark-dkms, built in $(DEB_DIR)
# from a clean copy of the tree with `dpkg-buildpackage -us -uc -b`, then lintian
# (debian/README.source).
deb:
	@scripts/ensure-deps.sh deb
	scripts/build-deb.sh $(DEB_DIR)

# The packages installed on this system with apt-get and tried (root; CI runs it on a fresh
# Debian): the daemon on the distribution's socket path, a C program built with pkg-config;
# then purged (tests/packaging/deb_test.sh). Then quelvark-dkms's source added to DKMS, built
# against the cloud kernel's headers and removed, in trees of the test's own: nothing installed
# or loaded (tests/packaging/dkms_test.sh). Status 77, a skip that says why, is no failure.
deb-check: deb
	tests/packaging/deb_test.sh $(DEB_DIR) || [ $$? = 77 ]
	tests/packaging/dkms_test.sh $(DEB_DIR) || [ $$? = 77 ]

# The packages under a booted systemd (root): a minimal Debian made by debootstrap from apt's
# mirror (kept in $(BOOT_CACHE_DIR); a few minutes the first time), booted in systemd-nspawn
# over a throw-away overlay; a unit of that system installs the packages and tries the socket,
# the service, the access policy, the journal, a restart and a purge, then powers it off
# (tests/packaging/deb_boot_test.sh; status 77, where nspawn cannot boot, is no failure).
deb-boot-check: deb
	@scripts/ensure-deps.sh deb-boot
	tests/packaging/deb_boot_test.sh $(DEB_DIR) $(BOOT_CACHE_DIR) || [ $$? = 77 ]

# The fault and soak test: the daemon on the simulated kernel module under thousands of
# connections while the module comes and goes and refuses or delays writes, then every accepted
# action accounted for (tests/soak/README.md). A few minutes; SOAK_SECONDS, SOAK_CONNECTIONS,
# SOAK_WORKERS, SOAK_SEED and SOAK_KEEP_LOGS=DIR change it. soak-short is the CI version.
soak: build
	build/tests/soak/quelvark-soak

soak-short: build
	build/tests/soak/quelvark-soak --short

# The daemon against the floor server, interleaved on one machine, and the micro-benchmarks:
# one table, described in docs/performance.md. Run by hand: no test or CI runs it (a test pins
# the system calls of its workloads: pin-syscalls-update below).
bench:
	@scripts/ensure-deps.sh bench
	$(CMAKE) --workflow --preset bench
	bench/run.sh build-bench

# After a deliberate change to what a request costs: the daemon's system calls per request of
# every bench workload, measured by the test performance.syscalls_per_request in the default
# build, written into docs/performance.md's table, which the test otherwise compares against.
pin-syscalls-update: test-deps
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default --target quelvarkd quelvark-load quelvark-alloc-count
	QUELVARK_PIN_UPDATE=1 $(CTEST) --preset default -R '^performance\.syscalls_per_request$$'

# The libFuzzer targets under fuzz/, built with clang, ASan and UBSan in build-fuzz/. Each runs
# for its time in turn and the table of executions and coverage is printed (and kept in
# build-fuzz/fuzz-summary.txt).
fuzz-build:
	@scripts/ensure-deps.sh fuzz
	$(CMAKE) --workflow --preset fuzz

fuzz: fuzz-build
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	scripts/fuzz.sh build-fuzz $(FUZZ_SMOKE_SECONDS)

# After make fuzz: the committed corpora (fuzz/corpus/) minimised with what the run found, so
# that the next run starts from there.
fuzz-merge: fuzz-build
	scripts/fuzz-merge.sh build-fuzz

# Line and branch coverage of src/ by the fuzzers' seeds and the corpus `make fuzz` kept.
fuzz-coverage: fuzz-build
	@scripts/ensure-deps.sh fuzz-coverage
	$(CMAKE) --workflow --preset fuzz-coverage
	scripts/fuzz-coverage.sh build-fuzz build-fuzz-cov

# The daemon under valgrind memcheck through one scripted session (about 15 s): no error,
# nothing definitely lost, exit status 0.
valgrind: build
	@scripts/ensure-deps.sh valgrind
	scripts/valgrind-check.sh build

# Single faults planted in src/ one at a time (tests/mutants/), each built in a copy of the tree
# under $(MUTATE_DIR) and run against the suite without its slow tests: which test caught each,
# and the score (docs/reliability.md). Hours on two cores; not part of make test or CI.
mutate: deps
	scripts/mutate.sh $(MUTATE_DIR) $(JOBS)

# The daemon in the foreground on the simulated kernel module at run/kernel (a plain demo
# directory where FUSE cannot be mounted); Ctrl-C stops both and cleans up. Only the programs
# it runs are built in build/ (the run build preset), not the tests, which `make test` adds.
run:
	@scripts/ensure-deps.sh run
	@echo "make run: building only quelvarkd, quelvarkctl and quelvark-simkernel in build/, not the tests"
	$(CMAKE) --preset default
	$(CMAKE) --build --preset run
	@scripts/run-demo.sh build

# The kernel module keeps the kernel's own coding style (tabs), not the tree's.
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c' ':!:kernel/')

# Every build directory, and what `make run` left.
clean:
	rm -rf build build-* run

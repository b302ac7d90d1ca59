# Aliases: each target names a preset of CMakePresets.json (`cmake --list-presets=all`), where
# every build is declared, or a script under scripts/. Each installs what it needs first (as
# root, with apt-get, and saying so: scripts/ensure-deps.sh); docs/building.md lists them all.
CMAKE ?= cmake
CTEST ?= ctest
export CMAKE CTEST
# Tests at once: empty for the test preset's count (8 natively; 2 for the cross builds, whose
# programs run slower under qemu-user).
JOBS ?=
CROSS_JOBS ?=
# `make install`: the prefix, a staging root prepended to every installed path (as package
# builds use it), the build directory, the socket path built in (empty: the build directory's,
# at first /dev/socket/quelvark; under systemd, /run/quelvark/quelvark.sock), and where the
# systemd units go (empty: only as examples under the documentation; lib/systemd/system makes
# them the system's, under the prefix).
PREFIX ?= /usr/local
DESTDIR ?=
INSTALL_DIR ?= build-install
SOCKET_PATH ?=
SYSTEMD_UNIT_DIR ?=
# `make fuzz` and `make fuzz-smoke` (CI): seconds per fuzzer (FUZZ_JOBS=N at once).
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 10
# Directories of their own: check-install, deb, mutate, the kernel module; the minimal Debian
# that deb-boot-check boots, kept between runs; the kernel tree the module is built against
# (empty: Debian's cloud kernel's headers, installed first).
DIST_DIR ?= build-dist
DEB_DIR ?= build-deb
MUTATE_DIR ?= build-mutate
KERNEL_BUILD_DIR ?= build-kernel
BOOT_CACHE_DIR ?= /var/cache/quelvark/deb-boot
KDIR ?=

.PHONY: all deps test-deps build test test-release test-asan test-clang native-simkernel \
	test-pid-namespace test-arm64 test-armhf kernel-module test-kernel install uninstall \
	check-install deb deb-check deb-boot-check soak soak-short bench pin-syscalls-update \
	fuzz-build fuzz fuzz-smoke fuzz-merge fuzz-coverage valgrind mutate run format clean

all: build
deps: ; @scripts/ensure-deps.sh
test-deps: ; @scripts/ensure-deps.sh test

# The default preset, in build/: make test's build, and that of run, soak and valgrind.
build: deps ; $(CMAKE) --preset default && $(CMAKE) --build --preset default
# The suites: configure, build and test of a preset, after the deps group it names.
test: ; scripts/test-preset.sh default test $(JOBS)
test-release: ; scripts/test-preset.sh release test $(JOBS)
test-asan: ; scripts/test-asan.sh $(JOBS)
test-clang: ; scripts/test-preset.sh clang clang $(JOBS)
# The simulator for this machine (build-sim/), which the cross builds' tests run.
native-simkernel: deps ; $(CMAKE) --workflow --preset simkernel
test-arm64 test-armhf: test-%: native-simkernel ; scripts/test-preset.sh $* $* $(CROSS_JOBS)
# The suite but its slow tests, as root, in a pid namespace with its own /proc, where a test
# that queues an action for a pid it does not own fails every time.
test-pid-namespace: test-deps build
	unshare --pid --fork --mount-proc $(CTEST) --preset default -LE slow $(if $(JOBS),-j$(JOBS))

# The kernel module, out of tree in $(KERNEL_BUILD_DIR); then it and the daemon on Debian's
# cloud kernel booted under qemu (never loaded into this machine's kernel).
kernel-module: ; scripts/build-kernel-module.sh $(KERNEL_BUILD_DIR) $(KDIR)
test-kernel: build
	@scripts/ensure-deps.sh kernel-test
	$(MAKE) kernel-module
	scripts/test-kernel.sh build $(KERNEL_BUILD_DIR)/quelvark.ko

# Installing (README, Installing); what it put in place removed again, with the same DESTDIR.
install:
	DESTDIR="$(DESTDIR)" scripts/install.sh $(INSTALL_DIR) $(PREFIX) "$(SOCKET_PATH)" \
		"$(SYSTEMD_UNIT_DIR)"
uninstall: ; DESTDIR="$(DESTDIR)" $(CMAKE) -DBUILD_DIR=$(INSTALL_DIR) -P cmake/Uninstall.cmake
# As root, in throw-away mount namespaces: a distribution's install started as its units do,
# quelvark(3)'s example built against it, then make uninstall, which must leave nothing.
check-install:
	@scripts/ensure-deps.sh ci
	scripts/check-distribution-install.sh $(DIST_DIR)
# The Debian packages (debian/README.source); tried installed, and under a booted systemd.
# Status 77, a skip that says why, is no failure.
deb:
	@scripts/ensure-deps.sh deb
	scripts/build-deb.sh $(DEB_DIR)
deb-check: deb
	tests/packaging/deb_test.sh $(DEB_DIR) || [ $$? = 77 ]
	tests/packaging/dkms_test.sh $(DEB_DIR) || [ $$? = 77 ]
deb-boot-check: deb
	@scripts/ensure-deps.sh deb-boot
	tests/packaging/deb_boot_test.sh $(DEB_DIR) $(BOOT_CACHE_DIR) || [ $$? = 77 ]

# The fault and soak test (tests/soak/README.md); soak-short is CI's.
soak: build ; build/tests/soak/quelvark-soak
soak-short: build ; build/tests/soak/quelvark-soak --short
# The benchmarks, by hand (docs/performance.md); the system-call pin written anew.
bench:
	@scripts/ensure-deps.sh bench
	$(CMAKE) --workflow --preset bench && bench/run.sh build-bench
pin-syscalls-update: ; scripts/pin-syscalls-update.sh
# The libFuzzer targets (fuzz/), in build-fuzz/; their corpora merged; their coverage of src/.
fuzz-build:
	@scripts/ensure-deps.sh fuzz
	$(CMAKE) --workflow --preset fuzz
fuzz: fuzz-build ; scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)
fuzz-smoke: fuzz-build ; scripts/fuzz.sh build-fuzz $(FUZZ_SMOKE_SECONDS)
fuzz-merge: fuzz-build ; scripts/fuzz-merge.sh build-fuzz
fuzz-coverage: fuzz-build
	@scripts/ensure-deps.sh fuzz-coverage
	$(CMAKE) --workflow --preset fuzz-coverage && scripts/fuzz-coverage.sh build-fuzz build-fuzz-cov
# The daemon under valgrind memcheck; faults planted in src/ one at a time (docs/reliability.md).
valgrind: build
	@scripts/ensure-deps.sh valgrind
	scripts/valgrind-check.sh build
mutate: deps ; scripts/mutate.sh $(MUTATE_DIR) $(JOBS)

# The daemon in the foreground on the simulated kernel module at run/kernel; Ctrl-C ends it.
# Only its three programs are built (the run build preset), not the tests.
run:
	@scripts/ensure-deps.sh run
	$(CMAKE) --preset default && $(CMAKE) --build --preset run
	@scripts/run-demo.sh build
# The kernel module keeps the kernel's own coding style (tabs), not the tree's.
format: ; clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c' ':!:kernel/')
clean: ; rm -rf build build-* run

# Front door over CMake. `make run` and `make test` install what is missing first (as root).
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
BENCH_DIR ?= build-bench
CMAKE ?= cmake
JOBS ?= 2
# `make install`: where the installed tree goes (CMAKE_INSTALL_PREFIX), and a staging root
# that is prepended to every installed path, as package builds use it.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build test test-asan install soak soak-short bench run format clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja
	$(CMAKE) --build $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELVARK_SANITIZE=ON
	$(CMAKE) --build $(ASAN_DIR)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS)

# Builds with the prefix and installs over `cmake --install`: programs, the classifier's
# libraries, header and pkg-config file, manual pages and service files (see README).
install: deps
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(BUILD_DIR)
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD_DIR)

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

# The daemon in the foreground on the simulated kernel module at run/kernel (a plain demo
# directory where FUSE cannot be mounted); Ctrl-C stops both and cleans up.
run: build
	@scripts/ensure-deps.sh run
	@scripts/run-demo.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(BENCH_DIR) run

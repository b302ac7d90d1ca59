# Front door over CMake. `make run` and `make test` install what is missing first (as root).
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
CMAKE ?= cmake
JOBS ?= 2
# Seconds per fuzzer for `make fuzz` and for `make fuzz-smoke` (CI).
FUZZ_SECONDS ?= 180
FUZZ_SMOKE_SECONDS ?= 30

.PHONY: all deps build test test-asan fuzz-build fuzz fuzz-smoke fuzz-coverage valgrind run format \
	clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja
	$(CMAKE) --build $(BUILD_DIR)

test: build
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
	$(CMAKE) -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELVARK_SANITIZE=ON
	$(CMAKE) --build $(ASAN_DIR)
	rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	@status=0; \
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j$(JOBS) || status=1; \
	for report in $(SANITIZER_REPORTS)/*; do \
		[ -e "$$report" ] || continue; \
		echo "sanitizer report $$report:"; cat "$$report"; status=1; \
	done; \
	exit $$status

# The libFuzzer targets under fuzz/, built with clang, ASan and UBSan in a directory of their
# own; the gcc builds above are not touched. Each runs for its time in turn and the table of
# executions and coverage is printed (and kept in $(FUZZ_DIR)/fuzz-summary.txt).
fuzz-build:
	@scripts/ensure-deps.sh fuzz
	$(CMAKE) -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DQUELVARK_FUZZ=ON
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

# The daemon in the foreground on a demo kernel directory; Ctrl-C stops it.
run: build
	@scripts/ensure-deps.sh run
	@scripts/demo-kernel.sh run/kernel
	@echo "quelvarkd: socket run/quelvark.sock, kernel directory run/kernel"
	@echo "talk to it from another terminal, e.g.:"
	@echo "  echo PING | socat - UNIX-CONNECT:run/quelvark.sock"
	@echo "  socat READLINE UNIX-CONNECT:run/quelvark.sock"
	@echo "stop it with Ctrl-C"
	@exec $(BUILD_DIR)/quelvarkd --proc=run/kernel --sock=run/quelvark.sock

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(FUZZ_DIR)-cov run

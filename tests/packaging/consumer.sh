# shellcheck shell=sh
# Sourced by the packaging tests: the consumer project of tests/packaging/consumer built with
# CMake against a quelvark found by find_package.

# build_consumer SOURCE_DIR WORK EXAMPLE_SOURCE [CMAKE_OPTION...]: configures and builds the
# project in WORK/consumer-build, quelvark(3)'s example from EXAMPLE_SOURCE, and prints
# find_package's lines; the programs are WORK/consumer-build/example and .../classify. Returns
# non-zero, with CMake's output, when either step fails.
build_consumer() {
    consumer_source=$1/tests/packaging/consumer
    consumer_work=$2
    consumer_build=$2/consumer-build
    example_source=$3
    shift 3
    rm -rf "$consumer_build"
    "${CMAKE:-cmake}" -S "$consumer_source" -B "$consumer_build" -DEXAMPLE_SOURCE="$example_source" \
        "$@" >"$consumer_work/consumer-configure.log" 2>&1 ||
        { cat "$consumer_work/consumer-configure.log" >&2; return 1; }
    grep -E '^-- quelvark(-classify)? ' "$consumer_work/consumer-configure.log"
    "${CMAKE:-cmake}" --build "$consumer_build" >"$consumer_work/consumer-build.log" 2>&1 ||
        { cat "$consumer_work/consumer-build.log" >&2; return 1; }
}

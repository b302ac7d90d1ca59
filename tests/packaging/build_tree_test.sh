#!/bin/sh
# Programs built against the build tree, nothing installed: quelvark(3)'s example (the build's
# page) with `pkg-config --cflags --libs quelvark` where PKG_CONFIG_PATH names the build
# directory, so that pkg-config reads quelvark-uninstalled.pc, and by the consumer project
# (tests/packaging/consumer) with find_package pointed at the build tree's CMake packages. Each
# loads the build's libquelvark.so.0 without LD_LIBRARY_PATH and prints what the page says
# against the build's quelvarkd on a kernel directory of plain files.
#
# Settings, from the environment (tests/CMakeLists.txt passes them): CMAKE SOURCE_DIR BUILD_DIR
# CC CFLAGS_EXTRA QUELVARKD LIBRARY (the build's libquelvark.so.0, as its file)
set -eu
LC_ALL=C
export LC_ALL

# shellcheck source=tests/packaging/test_support.sh
. "$SOURCE_DIR/tests/packaging/test_support.sh"
command -v pkg-config >/dev/null 2>&1 || skip "pkg-config is not installed"

work=$(mktemp -d /tmp/quelvark-build-tree.XXXXXX)
cleanup() {
    end_quelvarkd
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# shellcheck source=tests/packaging/manual_example.sh
. "$SOURCE_DIR/tests/packaging/manual_example.sh"
# shellcheck source=tests/packaging/consumer.sh
. "$SOURCE_DIR/tests/packaging/consumer.sh"
page_example "$BUILD_DIR/man/quelvark.3" 1 >"$work/example.c"
page_example "$BUILD_DIR/man/quelvark.3" 2 >"$work/expected"

# Only the build tree: no system or user directories of pkg-config or CMake packages.
PKG_CONFIG_PATH=$BUILD_DIR
PKG_CONFIG_LIBDIR=$BUILD_DIR
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
unset PKG_CONFIG_DISABLE_UNINSTALLED PKG_CONFIG_SYSROOT_DIR
[ "$(pkg-config --variable=libdir quelvark)" = "$(dirname "$LIBRARY")" ] ||
    fail "pkg-config quelvark does not read the build's quelvark-uninstalled.pc"
flags=$(pkg-config --cflags --libs quelvark)
# shellcheck disable=SC2086 # the flags are words
"$CC" $CFLAGS_EXTRA -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/example" "$work/example.c" \
    $flags || fail "quelvark(3)'s example does not build with the uninstalled .pc's flags"
echo "ok: built with pkg-config --cflags --libs quelvark from the build tree: $flags"

build_consumer "$SOURCE_DIR" "$work" "$work/example.c" -DCMAKE_C_COMPILER="$CC" \
    "-DCMAKE_C_FLAGS=$CFLAGS_EXTRA -Wall -Wextra -Wpedantic -Werror" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
    -Dquelvark_DIR="$BUILD_DIR" -Dquelvark-classify_DIR="$BUILD_DIR" ||
    fail "the consumer project does not build against the build tree"
grep -q "^-- quelvark 0.1.0 from $BUILD_DIR\$" "$work/consumer-configure.log" ||
    fail "find_package(quelvark) did not take the build tree's package"
[ "$("$work/consumer-build/classify")" = "brood-00 gaming" ] ||
    fail "the consumer's classify program, on the build's quelvark::classify, printed the wrong suggestion"

"$SOURCE_DIR/scripts/demo-kernel.sh" "$work/kernel"
start_quelvarkd "$QUELVARKD" "$work/kernel" "$work/q.sock" "$work/daemon.log"
for example in "$work/example" "$work/consumer-build/example"; do
    loaded=$(env -u LD_LIBRARY_PATH ldd "$example" | awk '$1 == "libquelvark.so.0" { print $3 }')
    [ "$(readlink -f "$loaded")" = "$(readlink -f "$LIBRARY")" ] ||
        fail "$example loads '$loaded', not the build's $LIBRARY"
    env -u LD_LIBRARY_PATH QUELVARK_SOCK="$work/q.sock" "$example" >"$work/output" || fail "$example failed"
    cmp -s "$work/expected" "$work/output" || {
        diff -u "$work/expected" "$work/output" >&2 || true
        fail "$example does not print what quelvark(3) says"
    }
done
stop_quelvarkd
echo "ok: quelvark(3)'s example, built both ways against the build tree, loads the build's library and runs"

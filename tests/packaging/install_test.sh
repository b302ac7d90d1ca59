#!/bin/sh
# Installs the build tree into a temporary DESTDIR and checks what a system would get: exactly
# the expected files (no test program among them), libraries with their soname, a pkg-config
# file with the configured prefix, service files naming the installed daemon, quelvarkctl's
# bash completion, and a C and a C++ program built only from the installed header, pkg-config
# file and libraries that call plevo_classify. Removes everything it made, the build's install
# manifest included.
#
# Settings, from the environment (tests/CMakeLists.txt passes them):
#   CMAKE BUILD_DIR CC CXX CFLAGS_EXTRA PREFIX BINDIR SBINDIR LIBDIR INCLUDEDIR MANDIR DOCDIR
#   UNITDIR COMPLETIONDIR SOCKET_PATH VERSION SOVERSION
#   (the *DIR values are absolute, as CMake's CMAKE_INSTALL_FULL_*)
set -eu
LC_ALL=C
export LC_ALL

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d /tmp/quelvark-install.XXXXXX)
manifest="$BUILD_DIR/install_manifest.txt"
kept_manifest=""
if [ -e "$manifest" ]; then
    kept_manifest="$work/install_manifest.kept"
    cp -p "$manifest" "$kept_manifest"
fi
cleanup() {
    if [ -n "$kept_manifest" ]; then
        cp -p "$kept_manifest" "$manifest"
    else
        rm -f "$manifest"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

dest="$work/dest"
DESTDIR="$dest" "$CMAKE" --install "$BUILD_DIR" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# Exactly these files and links, nothing else.
lib="libquelvark-classify"
cat >"$work/expected" <<EOF
$SBINDIR/quelvarkd
$BINDIR/quelvarkctl
$BINDIR/quelvark-simkernel
$LIBDIR/$lib.a
$LIBDIR/$lib.so
$LIBDIR/$lib.so.$SOVERSION
$LIBDIR/$lib.so.$VERSION
$LIBDIR/pkgconfig/quelvark-classify.pc
$INCLUDEDIR/plevo_classify.h
$MANDIR/man8/quelvarkd.8
$MANDIR/man1/quelvarkctl.1
$DOCDIR/protocol.md
$DOCDIR/examples/quelvarkd.rc
$UNITDIR/quelvarkd.service
$UNITDIR/quelvarkd.socket
$COMPLETIONDIR/quelvarkctl
EOF
sort -o "$work/expected" "$work/expected"
(cd "$dest" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) >"$work/installed"
if ! cmp -s "$work/expected" "$work/installed"; then
    echo "installed files differ from the expected ones (- expected, + installed):" >&2
    diff -u "$work/expected" "$work/installed" | sed -n '3,$p' >&2 || true
    fail "unexpected set of installed files"
fi
echo "ok: the $(wc -l <"$work/expected") expected files, and nothing else"

for program in "$SBINDIR/quelvarkd" "$BINDIR/quelvarkctl" "$BINDIR/quelvark-simkernel"; do
    [ -f "$dest$program" ] && [ -x "$dest$program" ] || fail "$program is not an executable file"
done
version_line=$("$dest$BINDIR/quelvarkctl" --version) || fail "installed quelvarkctl does not run"
[ "$version_line" = "quelvarkctl $VERSION" ] || fail "quelvarkctl --version says '$version_line'"

# The bash completion registers itself for quelvarkctl when sourced.
registered=$(bash -c '. "$1" && complete -p quelvarkctl' sh "$dest$COMPLETIONDIR/quelvarkctl") ||
    fail "the installed bash completion does not source"
[ "$registered" = "complete -F _quelvarkctl quelvarkctl" ] ||
    fail "the installed bash completion registers '$registered'"

# The shared library: the development link and the soname link lead to the real file, whose
# soname is the .so.N name.
[ -L "$dest$LIBDIR/$lib.so" ] || fail "$lib.so is not a link"
[ -L "$dest$LIBDIR/$lib.so.$SOVERSION" ] || fail "$lib.so.$SOVERSION is not a link"
[ "$(readlink "$dest$LIBDIR/$lib.so")" = "$lib.so.$SOVERSION" ] || fail "$lib.so -> $(readlink "$dest$LIBDIR/$lib.so")"
[ "$(readlink "$dest$LIBDIR/$lib.so.$SOVERSION")" = "$lib.so.$VERSION" ] ||
    fail "$lib.so.$SOVERSION -> $(readlink "$dest$LIBDIR/$lib.so.$SOVERSION")"
if command -v readelf >/dev/null 2>&1; then
    readelf -d "$dest$LIBDIR/$lib.so.$VERSION" | grep -q "(SONAME).*\[$lib\.so\.$SOVERSION\]" ||
        fail "the soname of $lib.so.$VERSION is not $lib.so.$SOVERSION"
fi

# The pkg-config file names the configured prefix and directories.
PKG_CONFIG_PATH="$dest$LIBDIR/pkgconfig"
PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 # keep -I/-L even for a prefix of /usr
PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
export PKG_CONFIG_PATH PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS
unset PKG_CONFIG_SYSROOT_DIR
for pair in "prefix=$PREFIX" "libdir=$LIBDIR" "includedir=$INCLUDEDIR"; do
    name=${pair%%=*}
    got=$(pkg-config --variable="$name" quelvark-classify) || fail "pkg-config cannot read the file"
    [ "$got" = "${pair#*=}" ] || fail "pkg-config $name is '$got', want '${pair#*=}'"
done
[ "$(pkg-config --modversion quelvark-classify)" = "$VERSION" ] || fail "pkg-config version"

# The service files start the daemon where it was installed.
grep -qx "ExecStart=$SBINDIR/quelvarkd" "$dest$UNITDIR/quelvarkd.service" ||
    fail "quelvarkd.service does not start $SBINDIR/quelvarkd"
grep -qx "service quelvarkd $SBINDIR/quelvarkd" "$dest$DOCDIR/examples/quelvarkd.rc" ||
    fail "quelvarkd.rc does not start $SBINDIR/quelvarkd"
grep -qx "    socket quelvark stream 0666 root root" "$dest$DOCDIR/examples/quelvarkd.rc" ||
    fail "quelvarkd.rc does not have init make the socket"
# The socket unit listens where the daemon and its client look by default.
grep -qx "ListenStream=$SOCKET_PATH" "$dest$UNITDIR/quelvarkd.socket" ||
    fail "quelvarkd.socket does not listen on $SOCKET_PATH"

# Programs built from the installed files alone: the sysroot makes pkg-config's -I and -L
# point into DESTDIR.
PKG_CONFIG_SYSROOT_DIR="$dest"
export PKG_CONFIG_SYSROOT_DIR
cflags=$(pkg-config --cflags quelvark-classify)
libs=$(pkg-config --libs quelvark-classify)
case "$cflags $libs" in
*"$dest$INCLUDEDIR"*"$dest$LIBDIR"*) ;;
*) fail "pkg-config flags do not lead into DESTDIR: $cflags $libs" ;;
esac

cat >"$work/classify.c" <<'EOF'
#include <plevo_classify.h>
#include <stdio.h>

/* Prints what the classifier suggests for each argument; exits 1 when it breaks its word. */
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* agent = "untouched";
        const char* mode = "untouched";
        int result = plevo_classify(argv[i], &agent, &mode);
        if (result == 0)
            printf("%s %s %s\n", argv[i], agent, mode);
        else if (result == -1)
            printf("%s none %s %s\n", argv[i], agent, mode);
        else
            return 1;
    }
    return plevo_classify(NULL, NULL, NULL) == -1 ? 0 : 1;
}
EOF
cat >"$work/expected-output" <<'EOF'
steamwebhelper brood-00 gaming
com.android.dialer mira phone
camera paintr phone
bash none untouched untouched
EOF
names="steamwebhelper com.android.dialer camera bash"

check_program() { # check_program LABEL PROGRAM [ENV...]: runs it on the names, compares
    label=$1
    program=$2
    shift 2
    env "$@" "$program" $names >"$work/output" || fail "$label: the program failed"
    cmp -s "$work/expected-output" "$work/output" || {
        diff -u "$work/expected-output" "$work/output" >&2 || true
        fail "$label: wrong suggestions"
    }
    echo "ok: $label"
}

# shellcheck disable=SC2086 # the flags are words
"$CC" $CFLAGS_EXTRA -std=c11 -Wall -Wextra -Werror -o "$work/classify-c" "$work/classify.c" \
    $cflags $libs || fail "a C program does not build against the installed files"
LD_LIBRARY_PATH="$dest$LIBDIR" ldd "$work/classify-c" | grep -q "$lib\.so\.$SOVERSION => $dest$LIBDIR/$lib\.so\.$SOVERSION" ||
    fail "the C program does not load the installed $lib.so.$SOVERSION"
check_program "C program, shared library" "$work/classify-c" LD_LIBRARY_PATH="$dest$LIBDIR"

# shellcheck disable=SC2086
"$CXX" $CFLAGS_EXTRA -x c++ -Wall -Wextra -Werror -o "$work/classify-cxx" "$work/classify.c" \
    $cflags $libs || fail "a C++ program does not build against the installed files"
check_program "C++ program, shared library" "$work/classify-cxx" LD_LIBRARY_PATH="$dest$LIBDIR"

# shellcheck disable=SC2086
"$CC" $CFLAGS_EXTRA -std=c11 -o "$work/classify-static" "$work/classify.c" $cflags \
    $(pkg-config --libs-only-L quelvark-classify) -Wl,-Bstatic \
    $(pkg-config --libs-only-l quelvark-classify) -Wl,-Bdynamic ||
    fail "a C program does not link the installed static library"
if ldd "$work/classify-static" | grep -q "$lib"; then
    fail "the statically linked program still loads $lib"
fi
check_program "C program, static library" "$work/classify-static"

#!/bin/sh
# Installs the build tree into a temporary DESTDIR and checks what a system would get, once at
# the configured prefix and once at another one given to `cmake --install --prefix` (/usr, or
# /opt/quelvark where /usr was configured): exactly the expected files (no test program and no
# simulator among them), libraries with their soname, a pkg-config file naming the prefix
# installed to, service files naming the daemon where it was installed, quelvarkctl's bash, zsh
# and fish completions (each found by its shell where it is there), and a C and a C++ program built only from the installed header, pkg-config file
# and libraries that call plevo_classify. libquelvark likewise: its shared library needing the
# C library alone, and the example of quelvark(3) (the same as the README's) built as C99 with
# `pkg-config --cflags --libs quelvark`, shared and static, run against the installed quelvarkd
# on a kernel directory of plain files, printing what the page says it prints. Then the
# simulator's own component: the simulator and its manual page alone.
# Removes everything it made, the build's install manifests included, and stops every daemon it
# started.
#
# Settings, from the environment (tests/CMakeLists.txt passes them):
#   CMAKE SOURCE_DIR BUILD_DIR CC CXX CFLAGS_EXTRA PREFIX SOCKET_PATH VERSION SOVERSION, SERVICE_ARGUMENTS
#   (the options the service gives the daemon, after a blank, or empty), BUILD_TYPE (the build
#   type in lower case, which names the CMake packages' per-configuration files), and
#   BINDIR SBINDIR LIBDIR INCLUDEDIR MANDIR DOCDIR UNITDIR COMPLETIONDIR ZSHCOMPLETIONDIR
#   FISHCOMPLETIONDIR as configured: under the prefix unless absolute (CMake's
#   CMAKE_INSTALL_*DIR)
set -eu
LC_ALL=C
export LC_ALL

# shellcheck source=tests/packaging/test_support.sh
. "$SOURCE_DIR/tests/packaging/test_support.sh"

work=$(mktemp -d /tmp/quelvark-install.XXXXXX)
# cmake --install writes install_manifest.txt, or install_manifest_COMPONENT.txt for one
# component, and install_directories.txt into the build tree; those of an earlier install are
# put back afterwards.
manifests="install_manifest.txt install_manifest_simkernel.txt install_directories.txt"
for manifest in $manifests; do
    if [ -e "$BUILD_DIR/$manifest" ]; then cp -p "$BUILD_DIR/$manifest" "$work/$manifest.kept"; fi
done
cleanup() {
    end_quelvarkd
    for manifest in $manifests; do
        if [ -e "$work/$manifest.kept" ]; then
            cp -p "$work/$manifest.kept" "$BUILD_DIR/$manifest"
        else
            rm -f "$BUILD_DIR/$manifest"
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

under() { # under PREFIX DIR: DIR as installed at PREFIX
    case "$2" in
    /*) echo "$2" ;;
    *) echo "$1/$2" ;;
    esac
}

lib="libquelvark-classify"

cat >"$work/classify.c" <<'EOF'
#include <quelvark/plevo_classify.h>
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

# shellcheck source=tests/packaging/manual_example.sh
. "$SOURCE_DIR/tests/packaging/manual_example.sh"
# shellcheck source=tests/packaging/consumer.sh
. "$SOURCE_DIR/tests/packaging/consumer.sh"
# The README's C example: its one block of C.
awk '/^```c$/ { inside = 1; next } /^```$/ { inside = 0 } inside' "$SOURCE_DIR/README.md" >"$work/readme-example.c"

check_files() { # check_files DEST: the files and links under DEST are those in $work/expected
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\.||' | sort) >"$work/installed"
    if ! cmp -s "$work/expected" "$work/installed"; then
        echo "installed files differ from the expected ones (- expected, + installed):" >&2
        diff -u "$work/expected" "$work/installed" | sed -n '3,$p' >&2 || true
        fail "unexpected set of installed files"
    fi
    echo "ok: the $(wc -l <"$work/expected") expected files, and nothing else"
}

# check_install PREFIX [OPTION...]: `cmake --install [OPTION...]` into a fresh DESTDIR, which
# must then hold the tree of PREFIX.
check_install() {
    prefix=$1
    shift
    dest="$work/dest$(echo "$prefix" | tr / -)"
    bindir=$(under "$prefix" "$BINDIR")
    sbindir=$(under "$prefix" "$SBINDIR")
    libdir=$(under "$prefix" "$LIBDIR")
    includedir=$(under "$prefix" "$INCLUDEDIR")
    mandir=$(under "$prefix" "$MANDIR")
    docdir=$(under "$prefix" "$DOCDIR")
    # Without a unit directory the units are only examples, beside the init example.
    unitdir=$(under "$prefix" "${UNITDIR:-$DOCDIR/examples}")
    completiondir=$(under "$prefix" "$COMPLETIONDIR")
    zshcompletiondir=$(under "$prefix" "$ZSHCOMPLETIONDIR")
    fishcompletiondir=$(under "$prefix" "$FISHCOMPLETIONDIR")
    echo "== cmake --install $* (the tree of $prefix)"
    # Each install here starts with no record of the directories an earlier one made.
    rm -f "$BUILD_DIR/install_directories.txt"
    DESTDIR="$dest" "$CMAKE" --install "$BUILD_DIR" "$@" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; fail "cmake --install $* failed"; }

    sort >"$work/expected" <<EOF
$sbindir/quelvarkd
$bindir/quelvarkctl
$libdir/$lib.a
$libdir/$lib.so
$libdir/$lib.so.$SOVERSION
$libdir/$lib.so.$VERSION
$libdir/pkgconfig/quelvark-classify.pc
$includedir/quelvark/plevo_classify.h
$libdir/libquelvark.a
$libdir/libquelvark.so
$libdir/libquelvark.so.$SOVERSION
$libdir/libquelvark.so.$VERSION
$libdir/pkgconfig/quelvark.pc
$includedir/quelvark/quelvark.h
$libdir/cmake/quelvark/quelvarkConfig.cmake
$libdir/cmake/quelvark/quelvarkConfigVersion.cmake
$libdir/cmake/quelvark/quelvarkTargets.cmake
$libdir/cmake/quelvark/quelvarkTargets-$BUILD_TYPE.cmake
$libdir/cmake/quelvark-classify/quelvark-classifyConfig.cmake
$libdir/cmake/quelvark-classify/quelvark-classifyConfigVersion.cmake
$libdir/cmake/quelvark-classify/quelvark-classifyTargets.cmake
$libdir/cmake/quelvark-classify/quelvark-classifyTargets-$BUILD_TYPE.cmake
$(sed -n 's|^ *\(quelvark_[a-z_]*\);$|'"$mandir"'/man3/\1.3|p' "$SOURCE_DIR/src/lib/libquelvark.map")
$mandir/man8/quelvarkd.8
$mandir/man1/quelvarkctl.1
$mandir/man3/quelvark.3
$mandir/man3/plevo_classify.3
$docdir/protocol.md
$docdir/examples/quelvarkd.rc
$unitdir/quelvarkd.service
$unitdir/quelvarkd.socket
$completiondir/quelvarkctl
$zshcompletiondir/_quelvarkctl
$fishcompletiondir/quelvarkctl.fish
EOF
    check_files "$dest"

    # The installed manual pages name the installed files by their paths as installed: each path
    # under the prefix (or the unit directory) that their FILES sections name is there.
    for page in "$mandir/man8/quelvarkd.8" "$mandir/man1/quelvarkctl.1" "$mandir/man3/quelvark.3" \
        "$mandir/man3/plevo_classify.3"; do
        sed -n '/^\.SH FILES/,/^\.SH /p' "$dest$page" |
            grep -o "^\.I $prefix/[^ ]*\|^\.I $unitdir/[^ ]*" | sed 's/^\.I //' |
            sed 's/\\-/-/g' | sort -u >"$work/named"
        [ -s "$work/named" ] || fail "$page names no installed file"
        while read -r named; do
            [ -e "$dest$named" ] || fail "$page names $named, which was not installed"
        done <"$work/named"
    done

    for program in "$sbindir/quelvarkd" "$bindir/quelvarkctl"; do
        [ -f "$dest$program" ] && [ -x "$dest$program" ] || fail "$program is not an executable file"
    done
    version_line=$("$dest$bindir/quelvarkctl" --version) || fail "installed quelvarkctl does not run"
    [ "$version_line" = "quelvarkctl $VERSION" ] || fail "quelvarkctl --version says '$version_line'"
    # It runs on the libquelvark installed with it, not on the build's nor on one of the system.
    if command -v ldd >/dev/null 2>&1; then
        loaded=$(ldd "$dest$bindir/quelvarkctl" | awk '$1 == "libquelvark.so.0" { print $3 }')
        [ "$(readlink -f "$loaded")" = "$(readlink -f "$dest$libdir/libquelvark.so.0")" ] ||
            fail "installed quelvarkctl loads '$loaded', not $libdir/libquelvark.so.0"
    fi

    # The bash completion registers itself for quelvarkctl when sourced.
    registered=$(bash -c '. "$1" && complete -p quelvarkctl' sh "$dest$completiondir/quelvarkctl") ||
        fail "the installed bash completion does not source"
    [ "$registered" = "complete -F _quelvarkctl quelvarkctl" ] ||
        fail "the installed bash completion registers '$registered'"
    # zsh's compinit finds the zsh completion in its directory, and fish the fish one; each then
    # completes a command.
    if command -v zsh >/dev/null 2>&1; then
        registered=$(HOME=$work ZDOTDIR=$work zsh -fc 'fpath=("$1" $fpath)
            autoload -Uz compinit && compinit -u -D && print -r -- $_comps[quelvarkctl]' zsh \
            "$dest$zshcompletiondir") || fail "zsh's compinit fails on the installed completion"
        [ "$registered" = _quelvarkctl ] ||
            fail "zsh's compinit registers '$registered' for quelvarkctl"
    fi
    if command -v fish >/dev/null 2>&1; then
        # fish loads the completion of a command that it finds on PATH.
        offered=$(PATH="$dest$bindir:$PATH" HOME=$work XDG_CONFIG_HOME=$work XDG_DATA_HOME=$work \
            fish --no-config -c "set fish_complete_path '$dest$fishcompletiondir'
                complete -C 'quelvarkctl unt'") ||
            fail "fish fails on the installed completion"
        [ "$offered" = untag ] || fail "fish offers '$offered' for quelvarkctl unt, not untag"
    fi

    # The shared libraries: the development link and the soname link lead to the real file,
    # whose soname is the .so.N name.
    for shared in "$lib" libquelvark; do
        [ -L "$dest$libdir/$shared.so" ] || fail "$shared.so is not a link"
        [ -L "$dest$libdir/$shared.so.$SOVERSION" ] || fail "$shared.so.$SOVERSION is not a link"
        [ "$(readlink "$dest$libdir/$shared.so")" = "$shared.so.$SOVERSION" ] ||
            fail "$shared.so -> $(readlink "$dest$libdir/$shared.so")"
        [ "$(readlink "$dest$libdir/$shared.so.$SOVERSION")" = "$shared.so.$VERSION" ] ||
            fail "$shared.so.$SOVERSION -> $(readlink "$dest$libdir/$shared.so.$SOVERSION")"
        if command -v readelf >/dev/null 2>&1; then
            readelf -d "$dest$libdir/$shared.so.$VERSION" | grep -q "(SONAME).*\[$shared\.so\.$SOVERSION\]" ||
                fail "the soname of $shared.so.$VERSION is not $shared.so.$SOVERSION"
        fi
    done
    # libquelvark needs the C library alone (a sanitizer's build adds its runtime).
    if command -v readelf >/dev/null 2>&1 && [ -z "$CFLAGS_EXTRA" ]; then
        needed=$(readelf -d "$dest$libdir/libquelvark.so.$VERSION" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
        case "$needed" in
        libc.so.*) ;;
        *) fail "libquelvark.so.$VERSION needs: $needed" ;;
        esac
    fi

    # The pkg-config files name the prefix installed to, never DESTDIR.
    PKG_CONFIG_PATH="$dest$libdir/pkgconfig"
    PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 # keep -I/-L even for a prefix of /usr
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    export PKG_CONFIG_PATH PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS
    unset PKG_CONFIG_SYSROOT_DIR
    for module in quelvark-classify quelvark; do
        for pair in "prefix=$prefix" "libdir=$libdir" "includedir=$includedir"; do
            name=${pair%%=*}
            got=$(pkg-config --variable="$name" $module) || fail "pkg-config cannot read $module.pc"
            [ "$got" = "${pair#*=}" ] || fail "pkg-config $module $name is '$got', want '${pair#*=}'"
        done
        [ "$(pkg-config --modversion $module)" = "$VERSION" ] || fail "pkg-config $module version"
    done

    # The service files start the daemon where it was installed.
    grep -qxF "ExecStart=$sbindir/quelvarkd$SERVICE_ARGUMENTS" "$dest$unitdir/quelvarkd.service" ||
        fail "quelvarkd.service does not start '$sbindir/quelvarkd$SERVICE_ARGUMENTS'"
    grep -qx "service quelvarkd $sbindir/quelvarkd --policy=owner" \
        "$dest$docdir/examples/quelvarkd.rc" ||
        fail "quelvarkd.rc does not start $sbindir/quelvarkd --policy=owner"
    # Both starts keep steering to each process's owner, root and administrators, for every
    # user may open the socket: the service runs a policy the build named, owner unless told.
    service_policy=$(sed -n 's/^ExecStart=.* --policy=\([^ ]*\).*$/\1/p' \
        "$dest$unitdir/quelvarkd.service")
    [ -n "$service_policy" ] || fail "quelvarkd.service starts the daemon without --policy"
    case "$SERVICE_ARGUMENTS" in
    *--policy=open*) ;;
    *) [ "$service_policy" = owner ] ||
        fail "quelvarkd.service runs the $service_policy policy, want owner" ;;
    esac
    grep -qx "    socket quelvark stream 0666 root root" "$dest$docdir/examples/quelvarkd.rc" ||
        fail "quelvarkd.rc does not have init make the socket"
    # The socket unit listens where the daemon and its client look by default.
    grep -qx "ListenStream=$SOCKET_PATH" "$dest$unitdir/quelvarkd.socket" ||
        fail "quelvarkd.socket does not listen on $SOCKET_PATH"
    echo "ok: the pkg-config file and the service files name $prefix"

    # Programs built from the installed files alone: the sysroot makes pkg-config's -I and -L
    # point into DESTDIR.
    PKG_CONFIG_SYSROOT_DIR="$dest"
    export PKG_CONFIG_SYSROOT_DIR
    cflags=$(pkg-config --cflags quelvark-classify)
    libs=$(pkg-config --libs quelvark-classify)
    case "$cflags $libs" in
    *"$dest$includedir"*"$dest$libdir"*) ;;
    *) fail "pkg-config flags do not lead into DESTDIR: $cflags $libs" ;;
    esac

    # shellcheck disable=SC2086 # the flags are words
    "$CC" $CFLAGS_EXTRA -std=c11 -Wall -Wextra -Werror -o "$work/classify-c" "$work/classify.c" \
        $cflags $libs || fail "a C program does not build against the installed files"
    LD_LIBRARY_PATH="$dest$libdir" ldd "$work/classify-c" |
        grep -q "$lib\.so\.$SOVERSION => $dest$libdir/$lib\.so\.$SOVERSION" ||
        fail "the C program does not load the installed $lib.so.$SOVERSION"
    check_program "C program, shared library" "$work/classify-c" LD_LIBRARY_PATH="$dest$libdir"

    # shellcheck disable=SC2086
    "$CXX" $CFLAGS_EXTRA -x c++ -Wall -Wextra -Werror -o "$work/classify-cxx" "$work/classify.c" \
        $cflags $libs || fail "a C++ program does not build against the installed files"
    check_program "C++ program, shared library" "$work/classify-cxx" LD_LIBRARY_PATH="$dest$libdir"

    # shellcheck disable=SC2086
    "$CC" $CFLAGS_EXTRA -std=c11 -o "$work/classify-static" "$work/classify.c" $cflags \
        $(pkg-config --libs-only-L quelvark-classify) -Wl,-Bstatic \
        $(pkg-config --libs-only-l quelvark-classify) -Wl,-Bdynamic ||
        fail "a C program does not link the installed static library"
    if ldd "$work/classify-static" | grep -q "$lib"; then
        fail "the statically linked program still loads $lib"
    fi
    check_program "C program, static library" "$work/classify-static"

    # `man quelvark_tag` (every name of libquelvark's version script) opens quelvark(3).
    if command -v man >/dev/null 2>&1; then
        for name in $(sed -n 's/^ *\(quelvark_[a-z_]*\);$/\1/p' "$SOURCE_DIR/src/lib/libquelvark.map"); do
            shown=$(MANPATH="$dest$mandir" MANWIDTH=80 MANPAGER=cat man 3 "$name" 2>&1) ||
                fail "man 3 $name: $shown"
            printf '%s\n' "$shown" | grep -q '^QUELVARK(3) ' || fail "man 3 $name does not open quelvark(3)"
        done
        echo "ok: man 3 NAME opens quelvark(3) for each of libquelvark's names"
    fi

    check_library_example "$dest" "$sbindir" "$libdir" "$mandir"
    unset PKG_CONFIG_SYSROOT_DIR

    # Uninstalled again, with the same DESTDIR: nothing is left, not even the directories the
    # install made.
    DESTDIR="$dest" "$CMAKE" -DBUILD_DIR="$BUILD_DIR" -P "$SOURCE_DIR/cmake/Uninstall.cmake" \
        >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log" >&2; fail "the uninstall failed"; }
    left=$(find "$dest" -mindepth 1)
    [ -z "$left" ] || fail "the uninstall left: $left"
    echo "ok: uninstalled: $(grep -c '^-- Removing: ' "$work/uninstall.log") files and directories removed, nothing left"
}

# check_library_example DEST SBINDIR LIBDIR MANDIR: quelvark(3)'s example, built from the
# installed files with pkg-config (whose sysroot is DEST), against the installed quelvarkd.
check_library_example() {
    dest=$1
    page="$dest$4/man3/quelvark.3"
    page_example "$page" 1 >"$work/example.c"
    page_example "$page" 2 >"$work/example-output"
    [ -s "$work/example.c" ] && [ -s "$work/example-output" ] || fail "quelvark(3) has no example"
    cmp -s "$work/example.c" "$work/readme-example.c" || {
        diff -u "$work/example.c" "$work/readme-example.c" >&2 || true
        fail "the README's example is not quelvark(3)'s"
    }
    # shellcheck disable=SC2046 # the flags are words
    "$CC" $CFLAGS_EXTRA -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/example" \
        "$work/example.c" $(pkg-config --cflags --libs quelvark) ||
        fail "quelvark(3)'s example does not build with pkg-config's flags"
    # shellcheck disable=SC2046
    "$CC" $CFLAGS_EXTRA -std=c99 -o "$work/example-static" "$work/example.c" \
        $(pkg-config --cflags --libs-only-L quelvark) -Wl,-Bstatic \
        $(pkg-config --libs-only-l quelvark) -Wl,-Bdynamic ||
        fail "quelvark(3)'s example does not link the installed static library"
    if ldd "$work/example-static" | grep -q libquelvark; then
        fail "the statically linked example still loads libquelvark"
    fi
    # And with CMake, from the installed CMake packages (relocatable: found under DEST).
    build_consumer "$SOURCE_DIR" "$work" "$work/example.c" -DCMAKE_PREFIX_PATH="$dest$prefix" \
        -DCMAKE_C_COMPILER="$CC" "-DCMAKE_C_FLAGS=$CFLAGS_EXTRA -Wall -Wextra -Wpedantic -Werror" ||
        fail "the consumer project does not build against the installed CMake packages"
    grep -q "quelvark 0.1.0 from $dest$3/cmake/quelvark\$" "$work/consumer-configure.log" ||
        fail "find_package(quelvark) did not find the installed package"
    [ "$("$work/consumer-build/classify")" = "brood-00 gaming" ] ||
        fail "the consumer's classify program, on quelvark::classify, printed the wrong suggestion"

    rm -rf "$work/kernel" "$work/q.sock"
    "$SOURCE_DIR/scripts/demo-kernel.sh" "$work/kernel"
    start_quelvarkd "$dest$2/quelvarkd" "$work/kernel" "$work/q.sock" "$work/daemon.log"
    for example in "$work/example" "$work/example-static" "$work/consumer-build/example"; do
        QUELVARK_SOCK="$work/q.sock" LD_LIBRARY_PATH="$dest$3" "$example" >"$work/output" ||
            fail "$(basename "$example") failed"
        cmp -s "$work/example-output" "$work/output" || {
            diff -u "$work/example-output" "$work/output" >&2 || true
            fail "$(basename "$example") does not print what quelvark(3) says"
        }
    done
    stop_quelvarkd
    echo "ok: quelvark(3)'s example, shared and static, runs against the installed daemon"
}

check_install "$PREFIX"
if [ "$PREFIX" = /usr ]; then
    check_install /opt/quelvark --prefix /opt/quelvark
else
    check_install /usr --prefix /usr
fi

# The simulator comes only with its own component: the program and its manual page.
echo "== cmake --install --component simkernel"
dest="$work/dest-simkernel"
DESTDIR="$dest" "$CMAKE" --install "$BUILD_DIR" --component simkernel >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --component simkernel failed"; }
simkernel="$(under "$PREFIX" "$BINDIR")/quelvark-simkernel"
sort >"$work/expected" <<EOF
$simkernel
$(under "$PREFIX" "$MANDIR")/man1/quelvark-simkernel.1
EOF
check_files "$dest"
[ -x "$dest$simkernel" ] || fail "$simkernel is not executable"
version_line=$("$dest$simkernel" --version) || fail "installed quelvark-simkernel --version failed"
[ "$version_line" = "quelvark-simkernel $VERSION" ] || fail "quelvark-simkernel --version says '$version_line'"

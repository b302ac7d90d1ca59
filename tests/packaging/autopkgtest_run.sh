#!/bin/sh
# Runs the tests of debian/tests/control on this system, whose packages are installed, as
# autopkgtest runs them on a testbed: from the source tree's top directory, each with a fresh
# scratch directory in AUTOPKGTEST_TMP (and AUTOPKGTEST_ARTIFACTS), as root where the test has
# the restriction needs-root and as USER otherwise, failing on output to standard error unless
# it has allow-stderr. Each test's Depends must be installed already (this runner installs
# nothing; "@" stands for the source's binary packages, checked by the caller). Prints one line a
# test, "autopkgtest NAME: PASS" (or FAIL, or SKIP with skippable and status 77), then the
# count; exits 1 when any failed. deb_boot_inside.sh runs it in the booted system.
#
# usage: autopkgtest_run.sh SOURCE_DIR USER
set -eu
LC_ALL=C
export LC_ALL
source_dir=${1:?usage: autopkgtest_run.sh SOURCE_DIR USER}
user=${2:?usage: autopkgtest_run.sh SOURCE_DIR USER}
control=$source_dir/debian/tests/control

work=$(mktemp -d /tmp/quelvark-autopkgtest.XXXXXX)
chmod 0755 "$work" # the unprivileged tests reach their scratch directories in it
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

# The stanzas as lines "NAME<TAB>RESTRICTIONS<TAB>DEPENDS", one a test named (continuation
# lines joined, comments left out).
awk '
    function flush() {
        n = split(tests, names, /[ \t,]+/)
        for (i = 1; i <= n; i++) if (names[i] != "") printf "%s\t%s\t%s\n", names[i], restrictions, depends
        tests = restrictions = depends = ""; field = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { value = $0; sub(/^[ \t]+/, " ", value)
               if (field == "tests") tests = tests value
               else if (field == "restrictions") restrictions = restrictions value
               else if (field == "depends") depends = depends value
               next }
    { key = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
      field = key
      if (key == "tests") tests = value
      else if (key == "restrictions") restrictions = value
      else if (key == "depends") depends = value }
    END { flush() }
' "$control" >"$work/tests"
[ -s "$work/tests" ] || { echo "FAIL: $control names no test" >&2; exit 1; }

passed=0 failed=0 skipped=0
tab=$(printf '\t')
while IFS=$tab read -r name restrictions depends; do
    # Every dependency installed: the first of each alternative, its version left out.
    missing=""
    for dependency in $(echo "$depends" | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/\[.*\]//' | tr -d ' '); do
        [ "$dependency" = @ ] && continue
        dpkg-query -W -f='${db:Status-Status}' "$dependency" 2>/dev/null | grep -qx installed ||
            missing="$missing $dependency"
    done
    if [ -n "$missing" ]; then
        echo "autopkgtest $name: FAIL (not installed:$missing)"
        failed=$((failed + 1))
        continue
    fi
    scratch=$work/$name
    mkdir -p "$scratch/tmp" "$scratch/artifacts" "$scratch/home"
    runner=""
    case " $restrictions " in
    *[\ ,]needs-root[\ ,]*) ;;
    *)
        # The user's own identity, and a home of its own, as after a login.
        chown -R "$user" "$scratch"
        runner="setpriv --reuid=$user --regid=$(id -g "$user") --init-groups -- \
            env HOME=$scratch/home USER=$user LOGNAME=$user"
        ;;
    esac
    status=0
    # shellcheck disable=SC2086 # the runner's words
    (cd "$source_dir" && AUTOPKGTEST_TMP=$scratch/tmp AUTOPKGTEST_ARTIFACTS=$scratch/artifacts \
        $runner "debian/tests/$name") >"$scratch/stdout" 2>"$scratch/stderr" </dev/null || status=$?
    sed "s/^/    $name: /" "$scratch/stdout"
    sed "s/^/    $name (stderr): /" "$scratch/stderr"
    if [ "$status" = 77 ] && echo " $restrictions " | grep -Eq '[ ,]skippable[ ,]'; then
        echo "autopkgtest $name: SKIP"
        skipped=$((skipped + 1))
    elif [ "$status" != 0 ]; then
        echo "autopkgtest $name: FAIL (status $status)"
        failed=$((failed + 1))
    elif [ -s "$scratch/stderr" ] && ! echo " $restrictions " | grep -Eq '[ ,]allow-stderr[ ,]'; then
        echo "autopkgtest $name: FAIL (output on standard error)"
        failed=$((failed + 1))
    else
        echo "autopkgtest $name: PASS"
        passed=$((passed + 1))
    fi
done <"$work/tests"
echo "autopkgtest: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]

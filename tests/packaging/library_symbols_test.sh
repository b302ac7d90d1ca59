#!/bin/sh
# libquelvark's and the classifier's names, one list kept four ways that must agree: the
# functions their headers declare, their version scripts' global names, the symbols files of
# their Debian packages (each name at the script's version), and what the built shared
# libraries export (each function at that version, nothing else but the version's own name).
# A function added to a header but not to the script would be missing from the library; one in
# the script but not the symbols file would fail the package build.
#
# usage: library_symbols_test.sh SOURCE_DIR LIBQUELVARK_SO CLASSIFY_SO
set -eu
LC_ALL=C
export LC_ALL
source_dir=$1

# shellcheck source=tests/packaging/test_support.sh
. "$source_dir/tests/packaging/test_support.sh"
command -v readelf >/dev/null 2>&1 || skip "readelf is not installed (binutils)"

work=$(mktemp -d /tmp/quelvark-symbols.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

# check LABEL HEADER MAP SYMBOLS LIBRARY VERSION
check() {
    label=$1 header=$2 map=$3 symbols=$4 library=$5 version=$6
    # A declaration: a type, then the name and its opening parenthesis at the start of a line.
    sed -n 's/^[a-z_][a-z_ ]*[ *]\{1,\}\([a-z_][a-z0-9_]*\)(.*/\1/p' "$header" | sort -u >"$work/header"
    sed -n 's/^ *\([a-z_][a-z0-9_]*\);$/\1/p' "$map" | sort >"$work/map"
    grep -q "^$version {" "$map" || fail "$map has no version node $version"
    sed -n "s/^ \([a-z_][a-z0-9_]*\)@$version .*/\1/p" "$symbols" | sort >"$work/symbols"
    grep -q "^ $version@$version " "$symbols" || fail "$symbols does not list $version@$version"
    if grep '^ [^ ]*@Base ' "$symbols"; then fail "$symbols lists unversioned symbols"; fi
    readelf --wide --dyn-syms "$library" |
        awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && NF >= 8 { print $8 }' | sort >"$work/exported"
    sed 's/$/@@'"$version"'/' "$work/map" >"$work/expected-exported"
    echo "$version" >>"$work/expected-exported" # the version's own definition
    sort -o "$work/expected-exported" "$work/expected-exported"
    [ -s "$work/header" ] || fail "no function found in $header"
    for list in map symbols; do
        cmp -s "$work/header" "$work/$list" || {
            diff -u "$work/header" "$work/$list" >&2 || true
            fail "$label: the functions of $(basename "$header") and of $list differ"
        }
    done
    cmp -s "$work/expected-exported" "$work/exported" || {
        diff -u "$work/expected-exported" "$work/exported" >&2 || true
        fail "$label: $(basename "$library") exports other names than its version script's"
    }
    echo "ok: $label: $(wc -l <"$work/header") functions, declared, in the version script, in the symbols file and exported at $version"
}

check libquelvark "$source_dir/src/lib/quelvark.h" "$source_dir/src/lib/libquelvark.map" \
    "$source_dir/debian/libquelvark0.symbols" "$2" LIBQUELVARK_0
check libquelvark-classify "$source_dir/src/classify/plevo_classify.h" \
    "$source_dir/src/classify/libquelvark-classify.map" \
    "$source_dir/debian/libquelvark-classify0.symbols" "$3" LIBQUELVARK_CLASSIFY_0

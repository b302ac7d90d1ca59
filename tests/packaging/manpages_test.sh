#!/bin/sh
# Checks the manual pages: groff (and man, where installed) render them without a single
# warning, man-db can read their NAME lines, quelvarkd(8) lists every log message the daemon
# can write and every call it reports with perror, quelvarkctl(1) describes every command
# that `quelvarkctl --help` lists, quelvark-simkernel(1) every option of the simulator's usage
# line, quelvark(3) every function of libquelvark's header and every result, plevo_classify(3)
# the classifier's rules, and each page ends with the licence.
#
# usage: manpages_test.sh SOURCE_DIR MAN_DIR QUELVARKCTL SIMKERNEL
#   (MAN_DIR: the pages as configured)
set -eu
LC_ALL=C
export LC_ALL

source_dir=$1
man_dir=$2
quelvarkctl=$3
simkernel=$4
daemon_page="$man_dir/quelvarkd.8"
client_page="$man_dir/quelvarkctl.1"
simkernel_page="$man_dir/quelvark-simkernel.1"
library_page="$man_dir/quelvark.3"
classify_page="$man_dir/plevo_classify.3"

# shellcheck source=tests/packaging/test_support.sh
. "$source_dir/tests/packaging/test_support.sh"

command -v groff >/dev/null 2>&1 ||
    skip "groff is not installed, so the manual pages were not checked" \
        "(on Debian it comes with groff-base; scripts/ensure-deps.sh installs it)"

work=$(mktemp -d /tmp/quelvark-man.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

for page in "$daemon_page" "$client_page" "$simkernel_page" "$library_page" "$classify_page"; do
    name=$(basename "$page")
    groff -man -ww -z "$page" >"$work/warnings" 2>&1 || fail "groff cannot render $name"
    if [ -s "$work/warnings" ]; then
        cat "$work/warnings" >&2
        fail "groff warns about $name"
    fi
    if command -v man >/dev/null 2>&1; then
        MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l "$page" >/dev/null 2>"$work/warnings" ||
            fail "man cannot render $name"
        if [ -s "$work/warnings" ]; then
            cat "$work/warnings" >&2
            fail "man warns about $name"
        fi
    fi
    if command -v lexgrog >/dev/null 2>&1; then
        lexgrog "$page" >/dev/null || fail "man-db cannot read the NAME section of $name"
    fi
    echo "ok: $name renders without warnings"
done

# Plain text, one output line per input paragraph: wide lines, no fonts, ASCII dashes (some
# groff builds render - and \- as U+2010 and U+2212 in UTF-8).
render() {
    groff -man -Tutf8 -rLL=2000n -P-c -P-b -P-o -P-u "$1" |
        sed "s/$(printf '\342\200\220')/-/g; s/$(printf '\342\210\222')/-/g"
}
render "$daemon_page" >"$work/quelvarkd.txt"
render "$client_page" >"$work/quelvarkctl.txt"
render "$simkernel_page" >"$work/quelvark-simkernel.txt"
render "$library_page" >"$work/quelvark.txt"
render "$classify_page" >"$work/plevo_classify.txt"

# Each page's last section, COPYRIGHT, names the copyright holder and the licence.
for page in quelvarkd quelvarkctl quelvark-simkernel quelvark plevo_classify; do
    [ "$(grep -E '^[A-Z][A-Z -]*$' "$work/$page.txt" | tail -n 1)" = COPYRIGHT ] ||
        fail "$page's page does not end with a COPYRIGHT section"
    sed -n '/^COPYRIGHT$/,$p' "$work/$page.txt" >"$work/copyright"
    grep -q 'Copyright .* 2026 the quelvark authors' "$work/copyright" && grep -q 'MIT' "$work/copyright" ||
        fail "$page's COPYRIGHT section does not name the authors and the MIT licence"
done
echo "ok: every page ends with the copyright and the MIT licence"

# plevo_classify(3) lists the classifier's rules as its table in src/classify has them, in order.
sed -n 's/^ *{"\([^"]*\)", "\([^"]*\)", \([A-Z]*\)},$/\1 \2 \3/p' \
    "$source_dir/src/classify/plevo_classify.cpp" | tr 'A-Z' 'a-z' >"$work/rules"
[ "$(wc -l <"$work/rules")" -ge 5 ] || fail "found no rules in src/classify/plevo_classify.cpp"
sed -n '/^ *pattern  *agent  *mode$/,/^$/p' "$work/plevo_classify.txt" | sed '1d; /^$/d' |
    awk '{ print $1, $2, $3 }' >"$work/page-rules"
cmp -s "$work/rules" "$work/page-rules" || {
    diff -u "$work/rules" "$work/page-rules" >&2 || true
    fail "plevo_classify(3) does not list the classifier's rules in order"
}
echo "ok: plevo_classify(3) lists the classifier's $(wc -l <"$work/rules") rules in order"

# Every time-stamped log line of the daemon's catalogue (src/log_events.h; the unstamped ones,
# failed calls and start-up refusals, end in their own line end) appears in quelvarkd(8): some
# rendered line holds the format's literal pieces, in order, with the values (%s, %d, %zu) in
# between.
perl -0ne 'print "$1\n" while /constexpr char \w+\[\] =\s*"([^"]*)"/g' "$source_dir"/src/log_events.h |
    grep -v '\\n$' | sort -u >"$work/formats"
count=$(wc -l <"$work/formats")
[ "$count" -ge 10 ] || fail "found only $count log formats in $source_dir/src/log_events.h"
awk -v page="$work/quelvarkd.txt" '
    BEGIN { while ((getline line < page) > 0) text[++n] = line }
    {
        format = $0
        pieces = split(format, piece, /%[-0-9.*]*(zu|[sdu])/)
        found = 0
        for (i = 1; i <= n && !found; ++i) {
            rest = text[i]
            ok = 1
            for (p = 1; p <= pieces && ok; ++p) {
                if (piece[p] == "") continue
                at = index(rest, piece[p])
                if (at == 0) ok = 0
                else rest = substr(rest, at + length(piece[p]))
            }
            found = ok
        }
        if (!found) { print "quelvarkd(8) lacks the log line: " format; missing = 1 }
    }
    END { exit missing }
' "$work/formats" >&2 || fail "quelvarkd(8) does not list every log line"
echo "ok: quelvarkd(8) lists all $count log lines"

for call in $(grep -ho 'perror("[a-z]*")' "$source_dir"/src/*.cpp | sed 's/perror("//; s/")//' | sort -u); do
    grep -q "\"$call:\"" "$work/quelvarkd.txt" || fail "quelvarkd(8) lacks the report \"$call:\""
done
echo "ok: quelvarkd(8) lists the perror reports"

# each_tagged PAGE SECTION FOLLOWING KIND WORD...: each WORD begins a tagged paragraph of the
# rendered PAGE's SECTION, followed by one of the FOLLOWING characters or by the line's end.
each_tagged() {
    page=$1 section=$2 following=$3 kind=$4
    shift 4
    sed -n "/^$section\$/,/^[A-Z]/p" "$work/$page.txt" >"$work/section"
    for word; do
        grep -Eq "^       $word([$following]|\$)" "$work/section" ||
            fail "$page(1) does not describe the $kind '$word'"
    done
}

# Every command in quelvarkctl's help is a tagged paragraph of quelvarkctl(1)'s COMMANDS.
"$quelvarkctl" --help >"$work/help" || fail "quelvarkctl --help failed"
commands=$(sed -n '/^Commands:/,/^$/p' "$work/help" | awk 'NR > 1 && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands found in quelvarkctl --help"
each_tagged quelvarkctl COMMANDS ' ' command $commands
echo "ok: quelvarkctl(1) describes every command:" $commands

# Every option in the simulator's usage line (printed when it is run without arguments) is a
# tagged paragraph of quelvark-simkernel(1)'s OPTIONS.
status=0
"$simkernel" >/dev/null 2>"$work/usage" || status=$?
[ "$status" = 2 ] || fail "quelvark-simkernel without arguments exits $status, not 2 (usage)"
options=$(grep -o -- '--[a-z][a-z-]*' "$work/usage" | sort -u)
[ -n "$options" ] || fail "no options found in the simulator's usage"
each_tagged quelvark-simkernel OPTIONS '= ,' option $options
echo "ok: quelvark-simkernel(1) describes every option:" $options

# Every function that libquelvark's header declares is described in quelvark(3)'s DESCRIPTION,
# and every result in its RETURN VALUE.
header="$source_dir/src/lib/quelvark.h"
functions=$(grep '^[a-z].*quelvark_[a-z_]*(' "$header" | sed 's/^[^(]*[ *]\(quelvark_[a-z_]*\)(.*/\1/' | sort -u)
[ -n "$functions" ] || fail "no functions found in $header"
sed -n '/^DESCRIPTION$/,/^RETURN VALUE$/p' "$work/quelvark.txt" >"$work/description"
for function in $functions; do
    grep -q "\b$function\b" "$work/description" || fail "quelvark(3) does not describe $function"
done
results=$(grep -o '^ *QUELVARK_[A-Z_]* = ' "$header" | sed 's/ *= //; s/^ *//' | grep -v '^QUELVARK_STEP_')
sed -n '/^RETURN VALUE$/,/^EXAMPLES$/p' "$work/quelvark.txt" >"$work/return-value"
for result in $results; do
    grep -q "^       $result\$" "$work/return-value" || fail "quelvark(3) does not describe $result"
done
echo "ok: quelvark(3) describes every function and every result of the header ($(echo "$functions" | wc -l) functions)"

# What every shell's completion test shares, sourced by bash_completion_test.sh and
# shell_completion_test.sh: the work directory, the daemon whose agents are offered, the lines
# about commands and options, and the hostile agents' names. The test defines
# `offers LINE WORD...` (completing LINE offers exactly these words, in any order) and sets
# $quelvarkd before calling these.
# shellcheck shell=bash
# The hostile names hold $ and ` in single quotes, as they stand.
# shellcheck disable=SC2016

# shellcheck source=tests/packaging/test_support.sh
. "$(dirname "$0")/test_support.sh"

# Makes and enters the temporary directory $work; on exit the daemon that start_daemon started
# is stopped, by its pid, and the directory removed.
enter_work_dir() {
    work=$(mktemp -d /tmp/quelvark-completion.XXXXXX)
    trap leave_work_dir EXIT
    trap 'exit 1' HUP INT TERM
    cd "$work" || fail "cannot enter $work"
    unset QUELVARK_SOCK
}
leave_work_dir() {
    end_quelvarkd
    rm -rf "$work"
}

# Starts quelvarkd on $work/kernel (its written files empty, its status the test's) at $sock and
# waits until it answers.
start_daemon() {
    mkdir -p "$work/kernel" || fail "cannot make the kernel directory"
    : >"$work/kernel/tag"
    : >"$work/kernel/untag"
    : >"$work/kernel/mode"
    sock="$work/q.sock"
    start_quelvarkd "$quelvarkd" "$work/kernel" "$sock" "$work/daemon.log"
    "$quelvarkctl" --sock="$sock" ping >/dev/null || fail "quelvarkd does not answer at $sock"
}

commands=(ping status agents pending tag untag mode classify auto run send help)

command_cases() {
    offers "quelvarkctl " "${commands[@]}"
    offers "quelvarkctl st" status
    offers "quelvarkctl --timeout 5 u" untag
    offers "quelvarkctl help " "${commands[@]}"
    offers "quelvarkctl help r" run
    offers "quelvarkctl help run " # one command at most
    offers "quelvarkctl mode " phone gaming
    offers "quelvarkctl --sock=/x mode g" gaming
    offers "quelvarkctl mode gaming " # one mode
    offers "quelvarkctl ping "        # no arguments
}

# The options of each command, and their values; $1 is what the shell offers before a value
# typed after "=" (bash and zsh: nothing, the value alone).
option_cases() {
    offers "quelvarkctl --" --help --json --sock --timeout --version
    offers "quelvarkctl --t" --timeout
    offers "quelvarkctl ping --" --help --json --sock --timeout
    offers "quelvarkctl agents --" --help --json --no-legend --sock --timeout
    offers "quelvarkctl pending --" --help --json --no-legend --sock --timeout
    offers "quelvarkctl auto --" --dry-run --help --sock --timeout # auto prints no JSON
    offers "quelvarkctl p" ping pending
    offers "quelvarkctl auto 12 --d" --dry-run
    offers "quelvarkctl run --" --help --mode --sock --strict --timeout
    offers "quelvarkctl run mira --s" --sock --strict
    offers "quelvarkctl classify --" --help # the socket is no concern of classify
    offers "quelvarkctl help --" --help
    offers "quelvarkctl classify -- --" # after "--", words are names
    offers "quelvarkctl run mira --mode " phone gaming
    offers "quelvarkctl run mira --mode=g" "${1}gaming"
    offers "quelvarkctl --timeout " # a number
}

# Agents' names hold whatever the kernel lists but white space: shell syntax, quotes,
# backslashes, glob and brace patterns, a leading ~ or #, history's !, the completions' own
# quoting, printable UTF-8, and the controls that a terminal acts on (C0, DEL, a C1 CSI, a
# right-to-left override, an isolate).
hostile_names=(
    'x;touch${IFS}owned' '$(touch${IFS}owned)' '`touch${IFS}owned`' 'a&&touch${IFS}owned'
    "a'b\"c\\d" "x\\" '*' '?' '[ab]' '{a,b}' '(x)|y' '<in>out' '~root' '#x' '!!' 'a=b:c'
    "a\$'\\x41'" $'caf\xc3\xa9' $'\xe5\x90\x8d\xe5\x89\x8d'
    $'\e[2Jx' $'x\x7f' $'a\xc2\x9b2J' $'\xe2\x80\xaeevil' $'\xe2\x81\xa6x'
)

# Each hostile name listed alone, then names whose offers could run into each other; the test
# defines `offers_names NAME...` (with these agents listed, each name is offered safely or, where
# the shell cannot, not at all).
hostile_name_cases() {
    local name
    for name in "${hostile_names[@]}"; do
        offers_names "$name"
    done
    offers_names 'x;a' 'x$b'                       # the offers part inside an escape
    offers_names $'\xe2\x80\xaea' $'\xe2\x80\xadb' # or inside $'...'
    offers_names 'a=1' 'a=2' 'b:c'                 # bash keeps what ends at = or :
}

# Words typed that the completion does not write to: a quote opened (the shell would put the
# offer inside it) or a character left bare that the shell expands.
unwritten_words=("'x" '"x' "\$'x" 'x$' 'x*')

# JSON strings of names, each with the text it stands for: white space never ends up in a name
# that the daemon lists, but a word made from the JSON of one is one word all the same.
json_cases=(
    'a b' 'a b'
    'a\nb' $'a\nb'
    '\tx\r' $'\tx\r'
    'a\u0020\u000bb' $'a \vb'
    '\"\\\/' '"\/'
    '\u001b[2J\u009b\u202e' $'\e[2J\xc2\x9b\xe2\x80\xae'
)

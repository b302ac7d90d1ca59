#!/bin/bash
# Checks quelvarkctl's bash completion: sources the script and asks it to complete lines as
# bash does (COMP_LINE, COMP_POINT and the words that bash splits at blanks and at "="), then
# compares COMPREPLY: commands, options per command, modes, run's PROGRAM left alone, and the
# agents' names from a real quelvarkd on a kernel directory of plain files, which this test
# starts and stops by its pid.
#
# usage: bash_completion_test.sh COMPLETION_SCRIPT QUELVARKCTL QUELVARKD
set -u
LC_ALL=C
export LC_ALL

script=$1
quelvarkctl=$2
quelvarkd=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if ! type compgen complete >/dev/null 2>&1; then
    echo "SKIP: this bash has no programmable completion (compgen, complete)"
    exit 77
fi

work=$(mktemp -d /tmp/quelvark-completion.XXXXXX)
daemon_pid=""
cleanup() {
    if [ -n "$daemon_pid" ]; then
        kill "$daemon_pid" 2>/dev/null
        wait "$daemon_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
cd "$work" || fail "cannot enter $work"
unset QUELVARK_SOCK

# shellcheck source=/dev/null
. "$script" || fail "$script does not source"
[ "$(complete -p quelvarkctl)" = "complete -F _quelvarkctl quelvarkctl" ] ||
    fail "the script does not register _quelvarkctl for quelvarkctl"

# Completes LINE with the cursor at its end as bash would: sets COMPREPLY.
complete_line() {
    local line=$1 raw word
    local -a split=()
    read -ra raw <<<"$line"
    for word in "${raw[@]}"; do
        while [[ $word == *=* ]]; do # "=" is one of COMP_WORDBREAKS
            [ -n "${word%%=*}" ] && split+=("${word%%=*}")
            split+=("=")
            word=${word#*=}
        done
        [ -n "$word" ] && split+=("$word")
    done
    [[ $line == *" " ]] && split+=("")
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=("${split[@]}")
    COMP_CWORD=$((${#split[@]} - 1))
    COMPREPLY=()
    _quelvarkctl quelvarkctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

# offers LINE WORD...: completing LINE offers exactly these words, in any order.
offers() {
    local line=$1
    shift
    complete_line "$line" 2>"$work/stderr"
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ] || fail "'$line' offers [${got//$'\n'/ }], want [${want//$'\n'/ }]"
    [ ! -s "$work/stderr" ] || fail "'$line' wrote to standard error: $(cat "$work/stderr")"
}

commands=(ping status agents tag untag mode classify auto run send help)
offers "quelvarkctl " "${commands[@]}"
offers "quelvarkctl st" status
offers "quelvarkctl --timeout 5 u" untag
offers "quelvarkctl help " "${commands[@]}"
offers "quelvarkctl help r" run
offers "quelvarkctl help run " # one command at most
offers "quelvarkctl mode " phone gaming
offers "quelvarkctl --sock=/x mode g" gaming
offers "quelvarkctl mode gaming " # one mode
offers "quelvarkctl ping " # no arguments

offers "quelvarkctl --" --help --sock --timeout --version
offers "quelvarkctl --t" --timeout
offers "quelvarkctl ping --" --help --sock --timeout
offers "quelvarkctl agents --" --help --json --sock --timeout
offers "quelvarkctl auto 12 --d" --dry-run
offers "quelvarkctl run --" --help --mode --sock --strict --timeout
offers "quelvarkctl run mira --s" --sock --strict
offers "quelvarkctl classify --" --help # the socket is no concern of classify
offers "quelvarkctl help --" --help
offers "quelvarkctl classify -- --" # after "--", words are names
offers "quelvarkctl run mira --mode " phone gaming
offers "quelvarkctl run mira --mode=g" gaming
offers "quelvarkctl --timeout " # a number

# run's PROGRAM is a command, and its arguments are its own: files, never our options.
offers "quelvarkctl run mira -- ls --s"
offers "quelvarkctl run mira ls --s"
complete_line "quelvarkctl run mira -- ech"
printf '%s\n' "${COMPREPLY[@]}" | grep -qx echo || fail "run's PROGRAM does not complete to echo"
touch "$work/socket-file" "$work/other"
offers "quelvarkctl run mira -- cat so" socket-file
offers "quelvarkctl --sock so" socket-file
offers "quelvarkctl ping --sock=so" socket-file
# Bash replaces only what follows the last "=" (or ":"): the offer holds no more.
touch "$work/odd=name"
offers "quelvarkctl --sock odd=n" name

# Every command offered has a help page, and quelvarkctl reads every option offered before the
# command word and after each command's: with --help added, it prints a usage and exits 0. An
# option that needs a value (said when it is the last word) is given one the completion offers
# for it, else 1.
prints_usage() { # prints_usage WORD...: quelvarkctl WORD... --help prints a usage
    local out line="quelvarkctl ${*:+$* }--help"
    out=$("$quelvarkctl" "$@" --help 2>&1) || fail "'$line' exits $?: $out"
    [[ $out == "usage: quelvarkctl "* ]] || fail "'$line' prints: $out"
}
complete_line "quelvarkctl "
for command in "" "${COMPREPLY[@]}"; do
    before=(${command:+"$command"})
    prints_usage "${before[@]}"
    complete_line "quelvarkctl ${command:+$command }--"
    [ ${#COMPREPLY[@]} -gt 0 ] || fail "no option offered after '$command'"
    for option in "${COMPREPLY[@]}"; do
        if "$quelvarkctl" "${before[@]}" --help "$option" 2>&1 | grep -q -- "$option needs"; then
            complete_line "quelvarkctl ${command:+$command }$option "
            prints_usage "${before[@]}" "$option" "${COMPREPLY[0]:-1}"
        else
            prints_usage "${before[@]}" "$option"
        fi
    done
done

# Agents' names come from the daemon that the line names; without one, none and no noise.
offers "quelvarkctl --sock=$work/none.sock tag 812 "
offers "quelvarkctl tag 812 "

mkdir "$work/kernel" || fail "cannot make the kernel directory"
: >"$work/kernel/tag"
: >"$work/kernel/untag"
: >"$work/kernel/mode"
printf '1 brood-00 role=sched\n2 mira role=worker\n3 paintr role=render\n' >"$work/kernel/status"
sock="$work/q.sock"
"$quelvarkd" --proc="$work/kernel" --sock="$sock" 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 200); do
    "$quelvarkctl" --sock="$sock" --timeout 1 ping >/dev/null 2>&1 && break
    kill -0 "$daemon_pid" 2>/dev/null || fail "quelvarkd ended: $(cat "$work/daemon.log")"
    sleep 0.05
done
"$quelvarkctl" --sock="$sock" ping >/dev/null || fail "quelvarkd does not answer at $sock"

# The line's first word is the quelvarkctl that is asked.
complete_with() { # complete_with LINE WORD...: as offers, with this build's quelvarkctl
    local line=$1
    shift
    offers "$quelvarkctl ${line#quelvarkctl }" "$@"
}
complete_with "quelvarkctl --sock=$sock tag 812 " brood-00 mira paintr
complete_with "quelvarkctl tag --sock $sock 812 m" mira
complete_with "quelvarkctl run --strict --sock=$sock p" paintr
complete_line "$quelvarkctl run --sock=$sock mira mi" # PROGRAM, not an agent
printf '%s\n' "${COMPREPLY[@]}" | grep -qx mira && fail "run offers an agent for PROGRAM"
complete_with "quelvarkctl --sock=$sock untag "
QUELVARK_SOCK=$sock complete_with "quelvarkctl tag 1 b" brood-00
echo "ok: commands, options, modes, run's program and the daemon's agents complete; quelvarkctl" \
    "reads every command and option offered"

#!/bin/bash
# Checks quelvarkctl's bash completion: sources the script and asks it to complete lines as
# bash does (COMP_LINE, COMP_POINT and the words that bash splits at blanks and at "="), then
# compares COMPREPLY: commands, options per command, modes, run's PROGRAM left alone, and the
# agents' names from a real quelvarkd on a kernel directory of plain files, which this test
# starts and stops by its pid. Hostile names are offered as single shell words that bash runs as
# the name and nothing else: put in as readline puts them and evaluated, and, where script(1)
# and a UTF-8 locale are at hand, typed into a real interactive bash.
#
# usage: bash_completion_test.sh COMPLETION_SCRIPT QUELVARKCTL QUELVARKD

# The hostile names and the lines typed hold $ and ` in single quotes, as they stand.
# shellcheck disable=SC2016
set -u
LC_ALL=C
export LC_ALL

script=$1
quelvarkctl=$2
quelvarkd=$3

# shellcheck source=completion_cases.sh
. "$(dirname "$0")/completion_cases.sh"

type compgen complete >/dev/null 2>&1 || skip "this bash has no programmable completion (compgen, complete)"
enter_work_dir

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

command_cases
echo "ok: commands and modes complete"
option_cases ""
echo "ok: the options of each command, and their values, complete"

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
echo "ok: run's PROGRAM and its arguments, and file names, complete as bash's own"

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
        if [[ $("$quelvarkctl" "${before[@]}" --help "$option" 2>&1) == *"$option needs"* ]]; then
            complete_line "quelvarkctl ${command:+$command }$option "
            prints_usage "${before[@]}" "$option" "${COMPREPLY[0]:-1}"
        else
            prints_usage "${before[@]}" "$option"
        fi
    done
done
echo "ok: quelvarkctl reads every command and option offered"

# Agents' names come from the daemon that the line names; without one, none and no noise.
offers "quelvarkctl --sock=$work/none.sock tag 812 "
offers "quelvarkctl tag 812 "

mkdir "$work/kernel" || fail "cannot make the kernel directory"
printf '1 brood-00 role=sched\n2 mira role=worker\n3 paintr role=render\n' >"$work/kernel/status"
start_daemon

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
echo "ok: the daemon's agents complete, from the socket the line or QUELVARK_SOCK names"

mkdir "$work/scratch" || fail "cannot make the scratch directory"

# Lists NAME... as the kernel's agents.
list_agents() {
    local i
    for ((i = 1; i <= $#; i++)); do
        printf '%d %s role=r\n' "$i" "${!i}"
    done >"$work/kernel/status"
}

# Words to be run as "quelvarkctl tag 812 WORDS", each with the names it may pass: the shell
# commands that taking an offer makes, gathered so that one shell runs them all
# (runs_as_a_name). Names of case i: all_names[name_from[i]] on, name_count[i] of them.
run_words=() name_from=() name_count=() all_names=() ran=0

# passes_a_name WORDS NAME...: "quelvarkctl tag 812 WORDS" is to pass one of the names, whole, as
# its third argument, and to run nothing else.
passes_a_name() {
    run_words+=("$1")
    name_from+=(${#all_names[@]})
    name_count+=($(($# - 1)))
    all_names+=("${@:2}")
}

# Runs every command that passes_a_name gathered, in one shell in the scratch directory with
# quelvarkctl a function that keeps its arguments: each passes one of its names and nothing
# else, and makes no file; then forgets them.
runs_as_a_name() {
    local got
    got=$(
        cd "$work/scratch" || exit 1
        shopt -s nullglob dotglob
        # shellcheck disable=SC2317 # run by the eval
        quelvarkctl() { passed=("$@"); }
        for ((i = 0; i < ${#run_words[@]}; i++)); do
            passed=()
            eval "quelvarkctl tag 812 ${run_words[i]}"
            made=(*)
            if ((${#made[@]})); then
                printf "'%s' made files: %s\n" "${run_words[i]}" "${made[*]}"
                exit 1
            fi
            found=""
            for name in "${all_names[@]:name_from[i]:name_count[i]}"; do
                [ ${#passed[@]} = 3 ] && [ "${passed[0]}" = tag ] && [ "${passed[1]}" = 812 ] &&
                    [ "${passed[2]}" = "$name" ] && found=1
            done
            if [ -z "$found" ]; then
                printf "'tag 812 %s' passes [%s], none of the names\n" "${run_words[i]}" \
                    "$(printf '%q ' "${passed[@]}")"
                exit 1
            fi
        done
        echo "ran ${#run_words[@]}"
    )
    [ "$got" = "ran ${#run_words[@]}" ] || fail "${got:-the shell that runs the offers ended early}"
    ran=${#run_words[@]}
    run_words=() name_from=() name_count=() all_names=()
}

# Whether WORD shows on a terminal as it is: no C0 control, DEL, C1 control (U+0080 to U+009F)
# or bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
shows_safely() {
    [[ $1 != *[$'\x01'-$'\x1f\x7f']* && $1 != *$'\xc2'[$'\x80'-$'\x9f']* &&
        $1 != *$'\xd8\x9c'* && $1 != *$'\xe2\x80'[$'\x8e\x8f\xaa\xab\xac\xad\xae']* &&
        $1 != *$'\xe2\x81'[$'\xa6\xa7\xa8\xa9']* ]]
}

# How much of TYPED, a word being completed that holds no open quote, readline keeps when it
# puts an offer in: up to its last character of COMP_WORDBREAKS that is neither escaped nor
# quoted. Sets `kept`.
kept_by_readline() {
    local typed=$1 i char quoted=""
    kept=0
    for ((i = 0; i < ${#typed}; i++)); do
        char=${typed:i:1}
        if [[ -n $quoted ]]; then
            [[ $char == "'" ]] && quoted=""
        elif [[ $char == \\ ]]; then
            ((++i))
        elif [[ $char == "'" ]]; then
            quoted=1
        elif [[ $COMP_WORDBREAKS == *"$char"* ]]; then
            kept=$((i + 1))
        fi
    done
}

# The completion reads the agents' names from the daemon in _quelvarkctl_agents; while
# `cached` is set, the one below gives instead what that read gave last, `cached_names`: the
# completion asks the daemon once per list of agents, and its own reading of that list serves
# every beginning of a word typed.
eval "$(declare -f _quelvarkctl_agents | sed '1s/^_quelvarkctl_agents/_quelvarkctl_agents_read/')"
cached="" cached_names=""
_quelvarkctl_agents() {
    if [ -n "$cached" ]; then
        printf '%s\n' "$cached_names"
    else
        _quelvarkctl_agents_read "$@"
    fi
}

# offers_names NAME...: with these agents listed, one word is offered for each, shown safely;
# and for every beginning of each word typed, every word offered, put in as readline puts it,
# passes one of the names and runs nothing.
offers_names() {
    local line="$quelvarkctl --sock=$sock tag 812 " word n typed each kept
    list_agents "$@"
    complete_line "$line"
    local offered=("${COMPREPLY[@]}")
    [ ${#offered[@]} -eq $# ] || fail "${#offered[@]} words offered for $# agents: ${offered[*]}"
    cached_names=$(_quelvarkctl_agents_read "$quelvarkctl" "$sock")
    cached=1
    for word in "${offered[@]}"; do
        shows_safely "$word" || fail "the offer '$word' shows a control character raw"
        for ((n = 0; n <= ${#word}; n++)); do
            typed=${word:0:n}
            complete_line "$line$typed" 2>"$work/stderr"
            [ ! -s "$work/stderr" ] ||
                fail "'$typed' wrote to standard error: $(cat "$work/stderr")"
            for each in "${COMPREPLY[@]}"; do
                kept_by_readline "$typed"
                passes_a_name "${typed:0:kept}$each" "$@"
            done
        done
    done
    cached=""
    runs_as_a_name
    echo "ok: $(printf '%q ' "$@")offered; the $ran words that their beginnings complete to pass the name"
}

hostile_name_cases
# A word that the completion does not write offers nothing: a quote opened (bash would put the
# offer inside it) or a character left bare that the shell expands.
list_agents 'x;touch${IFS}owned'
for typed in "${unwritten_words[@]}"; do
    offers "$quelvarkctl --sock=$sock tag 812 $typed"
done
# White space never ends up in a name that the daemon lists, but a word made from the JSON of
# one is one word all the same: each of json_cases.
for ((i = 0; i < ${#json_cases[@]}; i += 2)); do
    _quelvarkctl_json_name "${json_cases[i]}" 0 || fail "the JSON string ${json_cases[i]} is not read"
    passes_a_name "$word" "${json_cases[i + 1]}"
done
runs_as_a_name
echo "ok: a word made from the JSON of a name with white space passes it whole"
# A name that is not UTF-8 stands in the JSON as U+FFFD, so it is not known: not offered.
list_agents $'a\xffb' mira
offers "$quelvarkctl --sock=$sock tag 812 " mira
echo "ok: hostile agents' names are offered as single shell words that pass the name"

# The same through readline: a real interactive bash, typed into through script(1), runs
# quelvarkctl (a stand-in that keeps its arguments in ran.$CASE, and asks the real one for the
# agents) with the name alone after TAB and Enter; and after TAB on the beginnings below,
# Ctrl-T keeps the line as readline left it.
utf8_locale=$(locale -a 2>/dev/null | grep -i -m 1 -x 'c\.utf-\?8')
if ! command -v script >/dev/null 2>&1 || [ -z "$utf8_locale" ]; then
    echo "note: no script(1) or C.UTF-8 locale: the completion was not tried in readline"
    exit 0
fi
mkdir "$work/bin" || fail "cannot make $work/bin"
stand_in="$work/bin/quelvarkctl"
{
    echo '#!/bin/bash'
    printf 'case " $* " in *" agents "*) exec %q "$@" ;; esac\n' "$quelvarkctl"
    printf 'printf "%%s\\0" "$@" >%q.$CASE\n' "$work/ran"
} >"$stand_in"
chmod +x "$stand_in" || fail "cannot make $stand_in executable"
head="$stand_in --sock=$sock tag 812 "
# Beginnings typed with an agent listed, and the line that TAB makes of each.
prefix_cases=(
    'x;touch${IFS}owned' x 'x\;touch\$\{IFS\}owned '
    'x;touch${IFS}owned' 'x\;t' 'x\;touch\$\{IFS\}owned '
    'x;touch${IFS}owned' "'x" "'x"
    $'\e;x' "\$'\\x1b'" "\$'\\x1b'\\;x "
    'a=b:c' 'a=b:' 'a=b:c '
    $'caf\xc3\xa9' caf $'caf\xc3\xa9 '
)
{
    printf '. %q\n' "$script"
    printf '%s\n' '_keep_line() {' '    printf "%s\n" "$READLINE_LINE" >>"$LINES_FILE"' \
        '    READLINE_LINE=""' '}'
    echo "bind -x '\"\\C-t\": _keep_line'"
    printf 'LINES_FILE=%q; cd %q\n' "$work/lines" "$work/scratch"
    for ((i = 0; i < ${#hostile_names[@]}; i++)); do
        printf '1 %s role=r\n' "${hostile_names[i]}" >"$work/status.$i"
        printf 'cp %q %q; export CASE=%d\n' "$work/status.$i" "$work/kernel/status" "$i"
        printf '%s\t\n' "$head"
    done
    printf '1 x;a role=r\n2 x$b role=r\n' >"$work/status.pair"
    printf 'cp %q %q\n' "$work/status.pair" "$work/kernel/status"
    printf '%s\t\x14' "${head}x" "${head}x\\;"
    for ((i = 0; i < ${#prefix_cases[@]}; i += 3)); do
        printf '1 %s role=r\n' "${prefix_cases[i]}" >"$work/status.p$i"
        printf 'cp %q %q\n' "$work/status.p$i" "$work/kernel/status"
        printf '%s\t\x14' "$head${prefix_cases[i + 1]}"
    done
    echo exit
} >"$work/typed"
LC_ALL=$utf8_locale timeout 30 script -qec "env -i PATH='$PATH' TERM=dumb HOME='$work' \
    HISTFILE=/dev/null LC_ALL=$utf8_locale bash --norc --noprofile -i" /dev/null \
    <"$work/typed" >"$work/session" 2>&1 ||
    fail "the interactive bash failed: $(cat -v "$work/session")"

[ -z "$(ls -A "$work/scratch")" ] || fail "Enter made files: $(ls -A "$work/scratch")"
for ((i = 0; i < ${#hostile_names[@]}; i++)); do
    [ "$(od -An -tx1 <"$work/ran.$i")" = \
        "$(printf '%s\0' "--sock=$sock" tag 812 "${hostile_names[i]}" | od -An -tx1)" ] ||
        fail "TAB and Enter on $(printf %q "${hostile_names[i]}") ran quelvarkctl" \
            "$(tr '\0' ' ' <"$work/ran.$i")"
done
expected=("${head}x\\" "${head}x\\;a ")
for ((i = 0; i < ${#prefix_cases[@]}; i += 3)); do
    expected+=("$head${prefix_cases[i + 2]}")
done
mapfile -t got <"$work/lines"
if [ ${#got[@]} -ne ${#expected[@]} ] || [ "${got[*]}" != "${expected[*]}" ]; then
    fail "readline made the lines [$(printf '%q ' "${got[@]}")]," \
        "want [$(printf '%q ' "${expected[@]}")]"
fi
echo "ok: in readline, TAB and Enter on hostile agents' names run quelvarkctl with the name alone"

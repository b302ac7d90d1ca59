#!/bin/bash
# Checks quelvarkctl's zsh or fish completion in that shell, on the lines that the bash
# completion's test completes (bash_completion_test.sh): commands, options per command, modes,
# run's PROGRAM left alone, file names, and the agents' names from a real quelvarkd on a kernel
# directory of plain files, which this test starts and stops by its pid. The commands and the
# options offered after each are those that the bash completion offers, whose test checks that
# quelvarkctl reads each. Hostile names are offered as single words that the shell runs as the
# name and nothing else, or, those that the shell would put on the line raw, not at all. One
# shell completes every line (completion_runner.zsh, in a real line editor on a pseudo-terminal;
# completion_runner.fish, through `complete -C`), with no file of the user's read or written.
#
# usage: shell_completion_test.sh zsh|fish COMPLETION_SCRIPT BASH_COMPLETION_SCRIPT QUELVARKCTL
#        QUELVARKD

# The hostile names and the lines typed hold $ and ` in single quotes, as they stand.
# shellcheck disable=SC2016
set -u
LC_ALL=C
export LC_ALL

shell=$1
script=$2
bash_script=$3
quelvarkctl=$4
quelvarkd=$5
runner=$(cd "$(dirname "$0")" && pwd)/completion_runner.$shell

# shellcheck source=completion_cases.sh
. "$(dirname "$0")/completion_cases.sh"

command -v "$shell" >/dev/null 2>&1 || skip "no $shell to complete in"
enter_work_dir
mkdir home config data scratch kernel script files || fail "cannot make directories in $work"
# File names complete from here, where the shell runs.
touch files/socket-file files/other files/odd=name || fail "cannot make files in $work/files"
cd files || fail "cannot enter $work/files"
cp "$script" "$work/script/$(basename "$script")" || fail "cannot copy $script"

# The cases, NUL-separated records for the runner (completion_runner.zsh says what each is),
# and, for each that writes a line of results, what that line is to be.
: >"$work/cases"
expected=()
record() { printf '%s\0' "$@" >>"$work/cases"; }

# offers LINE WORD...: completing LINE offers exactly these words, in any order.
offers() {
    record "=$1"
    shift
    expected+=("$(printf '%s\n' "$@" | sort | sed '/^$/d' | paste -sd $'\x1f')")
}

# The words that the bash completion offers for LINE, which holds no "=" (bash splits there).
bash_offers() {
    (
        # shellcheck source=/dev/null
        . "$bash_script" || exit 1
        COMP_LINE=$1 COMP_POINT=${#1}
        read -ra COMP_WORDS <<<"$1"
        [[ $1 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMPREPLY=()
        _quelvarkctl quelvarkctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}"
    )
}

command_cases
# zsh offers what follows the "=" (as bash does); fish the word whole.
[ "$shell" = fish ] && at=--mode= || at=""
option_cases "$at"

# The commands, and the options offered before the command word and after each command's, with
# the values of those that take one: as the bash completion offers them.
mapfile -t offered_commands < <(bash_offers "quelvarkctl ")
[ ${#offered_commands[@]} -gt 0 ] || fail "the bash completion offers no command"
for command in "" "${offered_commands[@]}"; do
    line="quelvarkctl ${command:+$command }--"
    mapfile -t options < <(bash_offers "$line")
    offers "$line" "${options[@]}"
    for option in "${options[@]}"; do
        if [[ $("$quelvarkctl" ${command:+"$command"} --help "$option" 2>&1) == *"$option needs"* ]]; then
            mapfile -t values < <(bash_offers "quelvarkctl ${command:+$command }$option ")
            offers "quelvarkctl ${command:+$command }$option " "${values[@]}"
        fi
    done
done

# run's PROGRAM is a command, and its arguments are its own: files, never our options.
offers "quelvarkctl run mira -- ls --s"
offers "quelvarkctl run mira ls --s"
record "=quelvarkctl run mira -- ech"
expected+=(echo) # among others: checked below
echo_case=$((${#expected[@]} - 1))
offers "quelvarkctl run mira -- cat so" socket-file
offers "quelvarkctl --sock so" socket-file
[ "$shell" = fish ] && at=--sock= || at=""
offers "quelvarkctl ping --sock=so" "${at}socket-file"
offers "quelvarkctl --sock odd=n" odd=name

# Agents' names come from the daemon that the line names; without one, none and no noise.
offers "quelvarkctl --sock=$work/none.sock tag 812 "
offers "quelvarkctl tag 812 "

start_daemon

# Lists NAME... as the kernel's agents, from the runner's next record on.
statuses=0
list_agents() {
    local i file="$work/status.$((statuses++))"
    for ((i = 1; i <= $#; i++)); do
        printf '%d %s role=r\n' "$i" "${!i}"
    done >"$file"
    record "@$file"
}

# The line's first word is the quelvarkctl that is asked.
list_agents brood-00 mira paintr
offers "$quelvarkctl --sock=$sock tag 812 " brood-00 mira paintr
offers "$quelvarkctl tag --sock $sock 812 m" mira
offers "$quelvarkctl run --strict --sock=$sock p" paintr
record "=$quelvarkctl run --sock=$sock mira mi"
expected+=("!mira") # PROGRAM, not an agent: checked below
offers "$quelvarkctl --sock=$sock untag "
record "^$sock"
offers "$quelvarkctl tag 1 b" brood-00
record "^"

# Beside the names every shell's test offers, those that zsh and fish read as more: a leading =
# (zsh's command lookup), % (a job) and ^ (fish's old redirection).
hostile_names+=('=ls' '%1' '^x')
# Whether the shell offers NAME: zsh and fish put the bidirectional controls on the line as
# they are, and fish the C1 controls too, neither of which is to show raw; and fish a leading ~,
# which would then stand for a home directory.
offered_by_shell() {
    [[ $1 != *$'\xe2\x80\xae'* && $1 != *$'\xe2\x80\xad'* && $1 != *$'\xe2\x81\xa6'* ]] &&
        [[ $shell = zsh || ($1 != *$'\xc2\x9b'* && $1 != '~'*) ]]
}

# offers_names NAME...: with these agents listed, one word is offered for each that the shell
# offers; and for every beginning of each word typed, every word that completing puts on the
# line passes one of the names and runs nothing.
offers_names() {
    local name count=0
    list_agents "$@"
    for name; do
        record "+$name"
        offered_by_shell "$name" && ((++count))
    done
    record "*$quelvarkctl --sock=$sock tag 812 "
    expected+=("ok: $count offered, ")
}

hostile_name_cases
# Many at once, in the daemon's 16 agents at most: the list of choices shows each safely (zsh:
# checked on its screen below).
offers_names "${hostile_names[@]:0:12}"
offers_names "${hostile_names[@]:12}"
# A word that the completion does not write offers no name: a quote opened (the shell would
# put the offer inside it) or a character left bare that the shell expands (after a $, the
# shell's own completion of its variables' names).
list_agents 'x;touch${IFS}owned'
for typed in "${unwritten_words[@]}"; do
    record "=$quelvarkctl --sock=$sock tag 812 $typed"
    expected+=('!x;touch${IFS}owned')
done
# White space never ends up in a name that the daemon lists, but a word made from the JSON of
# one is one word all the same: each of json_cases. Fish's list of choices is one a line, with a
# tab before a description: it is not offered a name that holds either.
for ((i = 0; i < ${#json_cases[@]}; i += 2)); do
    record "+${json_cases[i + 1]}" "%${json_cases[i]}"
    if offered_by_shell "${json_cases[i + 1]}" &&
        [[ $shell = zsh || ${json_cases[i + 1]} != *[$'\n\t']* ]]; then
        expected+=(ok)
    else
        expected+=("not read: ${json_cases[i]}")
    fi
done
# A name that is not UTF-8 stands in the JSON as U+FFFD, so it is not known: not offered.
list_agents $'a\xffb' mira
offers "$quelvarkctl --sock=$sock tag 812 " mira


# In a UTF-8 locale where there is one, as a user's shell would run.
locale=$(locale -a 2>/dev/null | grep -i -m 1 -x 'c\.utf-\?8')
: >"$work/results"
env -i PATH="$PATH" HOME="$work/home" ZDOTDIR="$work/home" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/home" TERM=dumb LC_ALL="${locale:-C}" \
    KERNEL_STATUS="$work/kernel/status" SCRATCH="$work/scratch" \
    timeout 50 "$shell" "$([ "$shell" = zsh ] && echo -f || echo --no-config)" "$runner" \
    "$work/cases" "$work/results" "$work/script" >"$work/runner.log" 2>&1 ||
    fail "the $shell runner failed: $(cat -v "$work/runner.log")"
[ ! -s "$work/runner.log" ] || fail "the $shell runner wrote: $(cat -v "$work/runner.log")"

mapfile -t got <"$work/results"
[ ${#got[@]} -eq ${#expected[@]} ] ||
    fail "${#got[@]} results for ${#expected[@]} cases: $(cat -v "$work/results")"
mapfile -d '' -t records <"$work/cases"
lines=()
for record in "${records[@]}"; do
    [[ $record == [=*%]* ]] && lines+=("${record#?}")
done
for ((i = 0; i < ${#expected[@]}; i++)); do
    if ((i == echo_case)); then
        [[ $'\x1f'${got[i]}$'\x1f' == *$'\x1f'echo$'\x1f'* ]] ||
            fail "'${lines[i]}' does not offer echo for run's PROGRAM"
    elif [[ ${expected[i]} == '!'* ]]; then
        [[ $'\x1f'${got[i]}$'\x1f' != *$'\x1f'"${expected[i]#!}"$'\x1f'* ]] ||
            fail "'${lines[i]}' offers ${expected[i]#!}"
    elif [[ ${expected[i]} == "ok: "*", " ]]; then
        [[ ${got[i]} == "${expected[i]}"*" words" ]] ||
            fail "'${lines[i]}': $(cat -v <<<"${got[i]}"), want ${expected[i]}..."
    else
        [ "${got[i]}" = "${expected[i]}" ] ||
            fail "'${lines[i]}': $(printf %q "${got[i]}"), want $(printf %q "${expected[i]}")"
    fi
done
[ -z "$(ls -A "$work/scratch")" ] || fail "completing made files: $(ls -A "$work/scratch")"
if [ -f "$work/results.screen" ] &&
    grep -q -e $'\e\[2J' -e $'\x7f' -e $'\xc2\x9b' -e $'\xe2\x80\xae' -e $'\xe2\x81\xa6' \
        "$work/results.screen"; then
    fail "$shell showed a control character of a name raw: $(cat -v "$work/results.screen")"
fi
echo "ok: $shell completes ${#expected[@]} lines: commands, options, modes, files, and agents'" \
    "names as single words that pass the name, hostile ones too"
[ "$shell" = fish ] || exit 0 # zsh's runner completed in its line editor already

# The same through fish's own line editor: an interactive fish, typed into through script(1),
# puts on the line with TAB, for each hostile name that it offers when listed alone, a word that
# passes the name and runs nothing (the runner checks them: "&WORD"); and TAB on the beginnings
# below makes the lines given. Ctrl-T loads the next case's agents and line, Ctrl-X keeps the
# line as fish left it.
if ! command -v script >/dev/null 2>&1 || [ -z "$locale" ]; then
    echo "note: no script(1) or C.UTF-8 locale: the completion was not tried in fish's line editor"
    exit 0
fi
head="$quelvarkctl --sock=$sock tag 812 "
: >"$work/typed.cases"
: >"$work/typed"
typed_case() { # typed_case NAME TYPED: NAME listed alone, the line typed, then TAB
    local file="$work/status.$((statuses++))"
    printf '1 %s role=r\n' "$1" >"$file"
    printf '%s\0' "$file" "$head$2" >>"$work/typed.cases"
    printf '\x14\t\x18' >>"$work/typed"
}
typed_names=()
for name in "${hostile_names[@]}"; do
    if offered_by_shell "$name"; then
        typed_case "$name" ""
        typed_names+=("$name")
    fi
done
prefix_cases=(
    'x;touch${IFS}owned' x 'x\;touch\$\{IFS\}owned '
    'x;touch${IFS}owned' 'x\;t' 'x\;touch\$\{IFS\}owned '
    'x;touch${IFS}owned' "'x" "'x"
    $'\e;x' '\e' '\e\;x '
    'a=b:c' 'a=b:' 'a=b:c '
    $'caf\xc3\xa9' caf $'caf\xc3\xa9 '
)
for ((i = 0; i < ${#prefix_cases[@]}; i += 3)); do
    typed_case "${prefix_cases[i]}" "${prefix_cases[i + 1]}"
done
printf 'exit\r' >>"$work/typed"
{
    printf 'source %s\n' "$work/script/quelvarkctl.fish"
    printf 'set -g cases (string split0 <%s)\n' "$work/typed.cases"
    printf 'set -g lines_file %s\n' "$work/typed.lines"
    printf 'cd %s\n' "$work/scratch"
    cat <<'END'
set -g at -1
function next_case
    set -g at (math $at + 2)
    cp $cases[$at] $KERNEL_STATUS
    commandline -r -- $cases[(math $at + 1)]
    commandline -C 100000
end
function keep_line
    commandline | string collect >>$lines_file
    printf '\0' >>$lines_file
    commandline -r ''
end
bind \ct next_case
bind \cx keep_line
END
} >"$work/typed.fish"
: >"$work/typed.lines"
LC_ALL=$locale timeout 30 script -qec "env -i PATH='$PATH' TERM=dumb HOME='$work/home' \
    XDG_CONFIG_HOME='$work/config' XDG_DATA_HOME='$work/data' XDG_CACHE_HOME='$work/home' \
    KERNEL_STATUS='$work/kernel/status' LC_ALL=$locale \
    fish --no-config -i -C 'source $work/typed.fish'" /dev/null \
    <"$work/typed" >"$work/session" 2>&1 ||
    fail "the interactive fish failed: $(cat -v "$work/session")"
[ -z "$(ls -A "$work/scratch")" ] || fail "TAB made files: $(ls -A "$work/scratch")"
mapfile -d '' -t got <"$work/typed.lines"
want=$((${#typed_names[@]} + ${#prefix_cases[@]} / 3))
[ ${#got[@]} -eq $want ] ||
    fail "fish kept ${#got[@]} lines for $want cases: $(cat -v "$work/typed.lines")"
: >"$work/cases"
: >"$work/results"
for ((i = 0; i < ${#typed_names[@]}; i++)); do
    [[ ${got[i]} == "$head"*" " ]] ||
        fail "TAB on $(printf %q "${typed_names[i]}") alone made $(printf %q "${got[i]}")"
    word=${got[i]#"$head"}
    record "+${typed_names[i]}" "&${word% }"
done
env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/home" LC_ALL="$locale" SCRATCH="$work/scratch" \
    timeout 50 fish --no-config "$runner" "$work/cases" "$work/results" "$work/script" \
    >"$work/runner.log" 2>&1 || fail "the fish runner failed: $(cat -v "$work/runner.log")"
mapfile -t results <"$work/results"
for ((i = 0; i < ${#typed_names[@]}; i++)); do
    [ "${results[i]-}" = ok ] ||
        fail "TAB on $(printf %q "${typed_names[i]}"): ${results[i]-no result}"
done
for ((i = 0; i < ${#prefix_cases[@]}; i += 3)); do
    line=${got[${#typed_names[@]} + i / 3]}
    [ "$line" = "$head${prefix_cases[i + 2]}" ] ||
        fail "TAB after $(printf %q "${prefix_cases[i + 1]}") with $(printf %q "${prefix_cases[i]}")" \
            "made $(printf %q "${line#"$head"}"), want $(printf %q "${prefix_cases[i + 2]}")"
done
echo "ok: in fish's line editor, TAB on hostile agents' names puts words that pass the name alone"

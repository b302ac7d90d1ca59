# Completes lines with quelvarkctl's zsh completion in a real zsh line editor, for
# shell_completion_test.sh. Run as `zsh -f completion_runner.zsh CASES RESULTS SCRIPT_DIR`, it
# starts an interactive `zsh -f` on a pseudo-terminal (zpty), makes it source this file with
# "widget" first, and types Ctrl-T: the widget completes every case of CASES in turn, as TAB
# does (compinit, the script found in SCRIPT_DIR through $fpath), writes RESULTS and ends the
# shell. What the terminal showed is written to RESULTS.screen.
#
# CASES is NUL-separated records (shell_completion_test.sh writes them): "@FILE" copies FILE to
# $KERNEL_STATUS, the agents the daemon lists from then on; "^PATH" exports QUELVARK_SOCK=PATH
# (unsets it when PATH is empty); "=LINE" writes the words offered for
# LINE, one line, separated by \x1f; "+NAME" is one of the names for the next "*LINE", which
# completes LINE and then every beginning of each word offered, as zsh puts it on the line
# (quoted), and writes "ok: N offered, M words" when each word that a completion put on the line
# passes one of the names whole (a beginning of one when the completion was ambiguous) to
# `quelvarkctl tag 812`, shows no control character raw and runs nothing; "+NAME" then
# "%JSON" writes "ok" when JSON, read as the completion reads an agent's name, is NAME and passes
# it quoted as zsh quotes an offer, "not read: JSON" when the completion does not read it.

if [[ $1 != widget ]]; then
    zmodload zsh/zpty || exit 1
    cases=$1 results=$2 script_dir=$3
    : >$results.screen
    zpty runner "zsh -f -i" || exit 1
    zpty -w runner "source ${(q)0} widget ${(q)cases} ${(q)results} ${(q)script_dir}"
    zpty -w -n runner $'\x14'
    # Until the shell ends (the widget writes RESULTS.done first), all it writes.
    while :; do
        if zpty -r -t runner chunk; then
            print -rn -- "$chunk" >>$results.screen
        elif [[ -e $results.done ]] || ! zpty -t runner; then
            break
        else
            sleep 0.05
        fi
    done
    zpty -d runner
    exit 0
fi

cases=$2 results=$3
fpath=($4 $fpath)
autoload -Uz compinit && compinit -u -D
LISTMAX=100000 # list every choice without asking
quelvarkctl_offers=()
caching="" cached_names=""

# A completion widget as complete-word, which keeps in quelvarkctl_offers the words that match.
runner_complete() {
    quelvarkctl_offers=()
    compadd() {
        local -a matched
        if ((${@[(I)-[OAD]*]} == 0)); then # not a call that only filters
            builtin compadd -O matched "$@"
            quelvarkctl_offers+=("${matched[@]}")
        fi
        builtin compadd "$@"
    }
    _main_complete
    unfunction compadd
}
zle -C runner-complete complete-word runner_complete

# Completes $1 with the cursor at its end; leaves the line in BUFFER. The first completion loads
# the script; while `caching` is set, its agents' reading, which the daemon answers once per
# list of agents, serves every beginning of a word typed after the first.
complete_line() {
    BUFFER=$1
    CURSOR=${#BUFFER}
    zle runner-complete
    if ((${+functions[_quelvarkctl_agents]} && !${+functions[_quelvarkctl_agents_read]})); then
        functions[_quelvarkctl_agents_read]=$functions[_quelvarkctl_agents]
        _quelvarkctl_agents() {
            if [[ -z $caching ]]; then
                _quelvarkctl_agents_read "$@"
                return
            fi
            [[ -n $cached_names ]] || cached_names=$(_quelvarkctl_agents_read "$@")$'\n'
            print -rn -- "$cached_names"
        }
    fi
}

# passes WORD COMPLETE NAME...: `quelvarkctl tag 812 WORD`, run in the scratch directory with
# quelvarkctl a function that keeps its arguments, passes one of the names (unless COMPLETE is
# 1, a beginning of one or nothing) and makes no file; WORD shows no control character raw. Else says why.
passes() {
    local LC_ALL=C word=$1 complete=$2 name
    shift 2
    if [[ $word == *[$'\x01'-$'\x1f\x7f']* || $word == *$'\xc2'[$'\x80'-$'\x9f']* ||
        $word == *($'\xd8\x9c'|$'\xe2\x80'[$'\x8e\x8f\xaa\xab\xac\xad\xae']|$'\xe2\x81'[$'\xa6\xa7\xa8\xa9'])* ]]; then
        print -r -- "the word ${(q+)word} shows a control character raw"
        return 1
    fi
    local -a passed made
    (
        cd $SCRATCH || exit 1
        quelvarkctl() { passed=("$@") }
        eval "quelvarkctl tag 812 $word"
        made=($SCRATCH/*(DN))
        ((${#made})) && { print -r -- "${(q+)word} made files: $made"; exit 1 }
        # An ambiguous completion may leave no word at all.
        [[ $complete != 1 && ${(j: :)passed} == 'tag 812' ]] && exit 0
        if ((${#passed} == 3)) && [[ $passed[1] == tag && $passed[2] == 812 ]]; then
            for name; do
                [[ $passed[3] == "$name" ]] && exit 0
                [[ $complete != 1 && $name == "$passed[3]"* ]] && exit 0
            done
        fi
        print -r -- "'tag 812 $word' passes [${(j: :)${(@q+)passed}}], none of the names"
        exit 1
    )
}

# Sets `name` as the completion reads JSON string $1: in bytes.
json_name() {
    local LC_ALL=C
    _quelvarkctl_json_name "$1"
}

# Runs the cases; ends the shell after them whatever happened.
run_cases() {
    {
        run_each
    } always {
        : >$results.done
        BUFFER=exit
        zle accept-line
    }
}

run_each() {
    local record head word typed put names=() failed offered n count name
    for record in "${(@0)$(<$cases)}"; do
        case $record in
        (@*)
            cp ${record#@} $KERNEL_STATUS
            cached_names=""
            ;;
        (\=*)
            complete_line ${record#=}
            print -r -- ${(pj:\x1f:)${(o)quelvarkctl_offers}} >>$results
            ;;
        (^*)
            QUELVARK_SOCK=${record#^}
            [[ -n $QUELVARK_SOCK ]] && export QUELVARK_SOCK || unset QUELVARK_SOCK
            ;;
        (+*) names+=("${record#+}") ;;
        (%*)
            if json_name ${record#%}; then
                failed=$(passes ${(q)name} 1 $names)
                print -r -- "${failed:-ok}" >>$results
            else
                print -r -- "not read: ${record#%}" >>$results
            fi
            names=()
            ;;
        (\**)
            head=${record#?} failed="" count=0
            caching=1
            complete_line $head
            offered=("${quelvarkctl_offers[@]}")
            for word in $offered; do
                word=${(q)word}
                for ((n = 0; n <= ${#word}; n++)); do
                    typed=$word[1,n]
                    complete_line "$head$typed"
                    [[ $BUFFER != "$head$typed" ]] || continue # nothing put in
                    # zsh's own completions, such as of a parameter after a bare $, are not
                    # this one's.
                    ((${#${quelvarkctl_offers:|names}} == 0)) || continue
                    put=${BUFFER#$head}
                    ((++count))
                    if [[ $BUFFER != "$head"* ]]; then
                        failed="the line $head$typed became $BUFFER"
                    elif [[ $put == *' ' ]]; then
                        failed=$(passes ${put% } 1 $names)
                    else
                        failed=$(passes "$put" 0 $names)
                    fi
                    [[ -z $failed ]] || { failed="after ${(q+)typed}: $failed"; break 2 }
                done
            done
            caching=""
            print -r -- "${failed:-ok: ${#offered} offered, $count words}" >>$results
            names=()
            ;;
        esac
    done
}
zle -N run_cases
bindkey '^T' run_cases

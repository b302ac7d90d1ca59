# Completes lines with quelvarkctl's fish completion, for shell_completion_test.sh. Run as
# `fish --no-config completion_runner.fish CASES RESULTS SCRIPT_DIR`, it sources the script of
# SCRIPT_DIR and completes every case of CASES with `complete -C`, as TAB does, writing RESULTS.
#
# CASES is NUL-separated records (shell_completion_test.sh writes them): "@FILE" copies FILE to
# $KERNEL_STATUS, the agents the daemon lists from then on; "^PATH" exports QUELVARK_SOCK=PATH
# (erases it when PATH is empty); "=LINE" writes the words offered for LINE, one line, separated
# by \x1f; "+NAME" is one of the names for the next "*LINE", which completes LINE and then every
# beginning of each word offered, as fish puts it on the line (escaped), and writes "ok: N
# offered, M words" when each word that fish would put on the line for an offer, whether it
# replaces the word typed or adds to it, passes one of the names whole to `quelvarkctl tag 812`,
# shows no control character raw and runs nothing; "+NAME" then "%JSON" writes "ok" when JSON,
# read as the completion reads an agent's name, is NAME and passes it escaped as fish escapes an
# offer, "not read: JSON" when the completion does not read it; "+NAME" then "&WORD" writes "ok"
# when WORD passes NAME so.

set -l cases $argv[1]
set -l results $argv[2]
source $argv[3]/quelvarkctl.fish; or exit 1

# While `caching` is set, the completion's reading of the agents, which the daemon answers once
# per list of agents, serves every beginning of a word typed after the first.
set -g caching ''
set -g cached_names
functions -c __quelvarkctl_agents __quelvarkctl_agents_read
function __quelvarkctl_agents
    if test -z "$caching"
        __quelvarkctl_agents_read $argv
        return
    end
    if test -z "$cached_names"
        set -g cached_names (__quelvarkctl_agents_read $argv)
        set -q cached_names[1]; or set -g cached_names ''
    end
    string join \n -- $cached_names
end

# The words that completing $argv[1] offers, without their descriptions.
function offers_for
    complete -C "$argv[1]" | string replace -r -- '\t.*' ''
end

# passes WORD NAME...: `quelvarkctl tag 812 WORD`, run in the scratch directory with quelvarkctl
# a function that keeps its arguments, passes one of the names and makes no file; WORD shows no
# control character raw. Else says why.
function passes --argument-names word
    set -l controls '[\x00-\x1f\x7f\x{80}-\x{9f}\x{61c}\x{200e}\x{200f}\x{202a}-\x{202e}\x{2066}-\x{2069}]'
    if string match -qr -- $controls $word
        echo "the word "(string escape -- $word)" shows a control character raw"
        return 1
    end
    set -g passed
    function quelvarkctl
        set -g passed $argv
    end
    set -l here $PWD
    cd $SCRATCH
    eval "quelvarkctl tag 812 $word"
    set -l made $SCRATCH/* $SCRATCH/.*
    cd $here
    functions -e quelvarkctl
    if set -q made[1]
        echo (string escape -- $word)" made files: $made"
        return 1
    end
    if test (count $passed) -eq 3 -a "$passed[1]" = tag -a "$passed[2]" = 812
        contains -- $passed[3] $argv[2..-1]; and return 0
    end
    echo "'tag 812 $word' passes ["(string escape -- $passed | string join ' ')"], none of the names"
    return 1
end

set -l names
for record in (string split0 <$cases)
    switch $record
        case '@*'
            cp (string sub -s 2 -- $record) $KERNEL_STATUS
            set -g cached_names
        case '^*'
            set -l sock (string sub -s 2 -- $record)
            if test -n "$sock"
                set -gx QUELVARK_SOCK $sock
            else
                set -e QUELVARK_SOCK
            end
        case '=*'
            set -l got (offers_for (string sub -s 2 -- $record) | env LC_ALL=C sort)
            echo "$(string join \x1f -- $got)" >>$results
        case '+*'
            set -a names (string sub -s 2 -- $record)
        case '&*'
            set -l failed (passes (string sub -s 2 -- $record) $names)
            test -n "$failed"; or set failed ok
            echo $failed >>$results
            set names
        case '%*'
            set -l json (string sub -s 2 -- $record)
            set -l name (__quelvarkctl_json_name $json | string collect)
            if set -q name[1]
                set -l failed
                if test "$name" != "$names[1]"
                    set failed "$json reads as "(string escape -- $name)
                else
                    set failed (passes (string escape --no-quoted -- $name) $names)
                end
                test -n "$failed"; or set failed ok
                echo $failed >>$results
            else
                echo "not read: $json" >>$results
            end
            set names
        case '*'
            set -l head (string sub -s 2 -- $record)
            set -l failed
            set -l count 0
            set -g caching 1
            set -l offered (offers_for $head)
            for offer in $offered
                set -l word (string escape --no-quoted -- $offer)
                for n in (seq 0 (string length -- $word))
                    set -l typed (string sub -l $n -- $word)
                    # What the word typed stands for, when fish reads it whole.
                    set -l meant (string unescape -- $typed 2>/dev/null)
                    for each in (offers_for "$head$typed")
                        set -l puts (string escape --no-quoted -- $each)
                        if set -q meant[1]; and test -n "$typed"
                            and string match -q -- "$meant*" $each
                            set -a puts $typed(string escape --no-quoted -- (string sub -s (math (string length -- "$meant") + 1) -- $each))
                        end
                        set count (math $count + 1)
                        for put in $puts
                            set failed (passes $put $names)
                            or begin
                                set failed "after "(string escape -- $typed)": $failed"
                                break
                            end
                        end
                        test -n "$failed"; and break
                    end
                    test -n "$failed"; and break
                end
                test -n "$failed"; and break
            end
            set -g caching ''
            test -n "$failed"; or set failed "ok: "(count $offered)" offered, $count words"
            echo $failed >>$results
            set names
    end
end

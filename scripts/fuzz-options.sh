# shellcheck shell=sh disable=SC2154
# Sourced by the scripts that run the fuzzers: options_for NAME prints the libFuzzer options of
# fuzz_NAME. Needs $root, the top of the tree (for the dictionaries).

# Per-target options. The request path and the connection log each event on standard error:
# -close_fd_mask=2 silences that while libFuzzer and the sanitizers still report. Neither ever
# waits on a client that has sent everything, so a few seconds for one input is a hang. The
# request path's inputs are kept to 640 bytes, a few dozen requests, for its speed; a longer line
# and a longer status text are the framing's and the connection's to fuzz, and its own status
# texts are repeated to any length.
options_for() {
    case $1 in
    request) echo "-max_len=640 -timeout=5 -close_fd_mask=2 -dict=$root/fuzz/connection.dict" ;;
    connection) echo "-max_len=8192 -timeout=5 -close_fd_mask=2 -dict=$root/fuzz/connection.dict" ;;
    args) echo "-max_len=256 -timeout=5 -dict=$root/fuzz/connection.dict" ;;
    # The pure parsers' inputs are kept to what their texts hold, a few lines each: longer ones
    # only slow the runs down.
    status | proc_stat | fdinfo) echo "-max_len=1024 -timeout=5" ;;
    # The start-up check logs its refusals on standard error.
    options) echo "-max_len=1024 -timeout=5 -close_fd_mask=2" ;;
    proc_status) echo "-max_len=2048 -timeout=5" ;;
    # quelvarkctl's text for a terminal is read character by character, and nothing in it
    # depends on the length of the text: a few dozen characters of any kind are enough.
    terminal_text) echo "-max_len=256 -timeout=5" ;;
    environment) echo "-max_len=512 -timeout=5" ;;
    # A log line holds at most 2047 bytes of a text: the bytes after them are never read.
    log_escape) echo "-max_len=2048 -timeout=5" ;;
    # The library's calls and what its peer sends: past the longest reply the library reads
    # (QUELVARK_REPLY_MAX), to reach its refusal of one longer.
    library) echo "-max_len=8192 -timeout=5 -dict=$root/fuzz/replies.dict" ;;
    # A scene, a kind and two short texts, or a socket's name up to past the address's limit.
    listening_socket) echo "-max_len=256 -timeout=5" ;;
    # The queue's state file: a full queue's file is some 8 KiB.
    queue_state) echo "-max_len=9000 -timeout=5" ;;
    *) echo "-max_len=4096 -timeout=5" ;;
    esac
}

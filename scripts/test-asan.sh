#!/bin/sh
# make test-asan: the asan preset's suite (scripts/test-preset.sh), failing on any sanitizer
# report. Every report ends its process with status 66, which no program here uses, so that a
# test sees it in the exit status (an end-to-end test's daemon must exit 0 on SIGTERM). ASan's
# and LeakSanitizer's reports also go to files under build-asan/sanitizer-reports (the log_path
# of the asan test preset's ASAN_OPTIONS), which must stay empty; UBSan's go to the process's
# standard error (the daemon's log, shown by a failing test).
# usage: test-asan.sh [JOBS]
set -eu
cd "$(dirname "$0")/.." # the tree's top, where the presets and the paths given are

reports=build-asan/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
if ! "scripts/test-preset.sh" asan test "${1:-}"; then
    "scripts/sanitizer-reports.sh" "$reports" || true
    exit 1
fi
exec "scripts/sanitizer-reports.sh" "$reports"

#!/bin/sh
# make test-asan: prints every ASan or LeakSanitizer report file that the suite left in
# REPORT_DIR (the log_path of the asan test preset's ASAN_OPTIONS) and fails when there is one.
# usage: sanitizer-reports.sh REPORT_DIR
set -eu

dir=${1:?usage: sanitizer-reports.sh REPORT_DIR}
status=0
for report in "$dir"/*; do
    [ -e "$report" ] || continue
    echo "sanitizer report $report:"
    cat "$report"
    status=1
done
[ "$status" -eq 0 ] && echo "make test-asan: no sanitizer report in $dir"
exit "$status"

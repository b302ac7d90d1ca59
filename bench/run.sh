#!/usr/bin/env bash
# Runs the daemon and the floor server side by side on the same workloads and prints one table:
# requests/s, latency, the daemon/floor ratio, server CPU time and system calls per request, then
# the daemon's peak memory, descriptors and heap allocations after start-up.
#
#   bench/run.sh BUILD_DIR    (BUILD_DIR configured with -DQUELVARK_BENCH=ON and built)
#
# Settings from the environment:
#   BENCH_REPS=15             timed repetitions of each workload and server, interleaved A B A B
#   BENCH_SCALE=1             multiplies every request count
#   BENCH_SERVER_CPU=1        the CPU that both servers are pinned to
#   BENCH_CLIENT_CPU=0        the CPU that the load client is pinned to
#   BENCH_FAIR_CPUS=          the CPUs of the fair workload's client (default: the client CPU;
#                             its PING probe is a thread of its own, best given a CPU of its own)
#   BENCH_MICRO=1             0 skips the micro-benchmarks
#   BENCH_WORKLOADS=...       only the workloads named (e.g. "keepalive-PING connect-TAG")
#   BENCH_OUT=BUILD_DIR/bench-results   raw runs, strace summaries and the table
#   BENCH_DAEMON_ARGS=        more options for the daemon, e.g. "--policy=owner"
#
# Absolute figures on a shared machine are noise; the ratios come from runs interleaved within
# one invocation. Every process started here is ended by its pid; the kernel directory and the
# sockets live on tmpfs (/dev/shm, or a tmpfs mounted here and unmounted at the end).
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
daemon_bin=$build/quelvarkd
floor_bin=$build/bench/quelvark-floor
load_bin=$build/bench/quelvark-load
micro_bin=$build/bench/quelvark-micro
shim=$build/bench/quelvark-alloc-count.so
for f in "$daemon_bin" "$floor_bin" "$load_bin" "$micro_bin" "$shim"; do
    [ -e "$f" ] || { echo "bench: $f is missing; build with -DQUELVARK_BENCH=ON" >&2; exit 1; }
done
for tool in strace taskset; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

reps=${BENCH_REPS:-15}
scale=${BENCH_SCALE:-1}
server_cpu=${BENCH_SERVER_CPU:-1}
client_cpu=${BENCH_CLIENT_CPU:-0}
out=${BENCH_OUT:-$build/bench-results}
read -r -a daemon_args <<<"${BENCH_DAEMON_ARGS:-}"
mkdir -p "$out"
rm -f "$out"/runs.txt "$out"/syscalls.txt "$out"/strace-*.txt "$out"/perf-*.txt "$out"/table.md

# The servers inherit nothing but the standard streams, so their descriptor counts are their own.
for fd in $(ls /proc/$$/fd); do
    if [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
done

# --- the tmpfs directory, the processes, and their cleanup -------------------------------------
mounted=""
if [ "$(stat -f -c %T /dev/shm 2>/dev/null || true)" = tmpfs ]; then
    dir=$(mktemp -d /dev/shm/quelvark-bench.XXXXXX)
else
    [ "$(id -u)" -eq 0 ] || { echo "bench: /dev/shm is no tmpfs; run as root to mount one" >&2; exit 1; }
    dir=$(mktemp -d /tmp/quelvark-bench.XXXXXX)
    mount -t tmpfs -o size=256m quelvark-bench "$dir"
    mounted=$dir
fi
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -n "$mounted" ]; then umount "$mounted"; fi
    rm -rf "$dir"
}
trap cleanup EXIT

# A module with a full table of 16 agents; "mira" is the second.
kernel=$dir/kernel
sh "$here/kernel_directory.sh" "$kernel"

# start_server NAME LISTENING-TEXT COMMAND...: starts it pinned, waits for its listening line and
# sets server_pid.
start_server() {
    local name=$1 ready=$2
    shift 2
    taskset -c "$server_cpu" "$@" </dev/null >/dev/null 2>"$dir/$name.log" &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 100); do
        grep -q "$ready" "$dir/$name.log" 2>/dev/null && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "bench: $name did not start:" >&2
    cat "$dir/$name.log" >&2
    exit 1
}

stop_server() { # PID
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

fd_count() { ls "/proc/$1/fd" | wc -l; }

# --- the workloads: name, mode, request line, request count ------------------------------------
workloads=(
    "keepalive-PING keepalive PING 2000"
    "keepalive-TAG keepalive TAG_812_mira 2000"
    "keepalive-MODE keepalive MODE_gaming 2000"
    "keepalive-STATUS keepalive STATUS 2000"
    "connect-PING connect PING 1000"
    "connect-TAG connect TAG_812_mira 1000"
    "pipeline-PING pipeline PING 20000"
    "pipeline-TAG pipeline TAG_812_mira 10000"
)
# keep_chosen ARRAY: keeps of the workloads in the array named ARRAY those that BENCH_WORKLOADS
# names, when it names any.
keep_chosen() {
    local -n entries=$1
    [ -n "${BENCH_WORKLOADS:-}" ] || return 0
    local entry wanted chosen=()
    for entry in "${entries[@]}"; do
        for wanted in $BENCH_WORKLOADS; do
            if [ "${entry%% *}" = "$wanted" ]; then chosen+=("$entry"); fi
        done
    done
    entries=("${chosen[@]}")
}
keep_chosen workloads

# load SOCKET MODE LINE COUNT WARMUP [SERVER-PID]: one client run, its key=value line on stdout.
load() {
    local sock=$1 mode=$2 line=${3//_/ } count=$4 warmup=$5 pid=${6:-0}
    taskset -c "$client_cpu" "$load_bin" --sock="$sock" --mode="$mode" --line="$line" \
        --count="$count" --warmup="$warmup" --depth=64 --server-pid="$pid"
}

# --- micro-benchmarks ---------------------------------------------------------------------------
if [ "${BENCH_MICRO:-1}" != 0 ]; then
    echo "== micro-benchmarks (pinned to CPU $server_cpu)"
    taskset -c "$server_cpu" "$micro_bin" --benchmark_min_time=0.2 2>&1 |
        grep -v "Library was built as DEBUG" | tee "$out/micro.txt"
    echo
fi

# --- timed runs, interleaved --------------------------------------------------------------------
echo "== end to end: $reps repetitions, daemon and floor interleaved; server on CPU $server_cpu," \
    "client on CPU $client_cpu; kernel directory on tmpfs ($dir);" \
    "daemon options: ${BENCH_DAEMON_ARGS:-none}"
start_server daemon "listening on" "$daemon_bin" --proc="$kernel" --sock="$dir/daemon.sock" \
    "${daemon_args[@]}"
daemon_pid=$server_pid
start_server floor "listening" "$floor_bin" --proc="$kernel" --sock="$dir/floor.sock"
floor_pid=$server_pid
fds_before=$(fd_count "$daemon_pid")

for entry in "${workloads[@]}"; do
    read -r name mode line count <<<"$entry"
    count=$((count * scale))
    for rep in $(seq "$reps"); do
        for server in daemon floor; do
            if [ $server = daemon ]; then pid=$daemon_pid; else pid=$floor_pid; fi
            result=$(load "$dir/$server.sock" "$mode" "$line" "$count" $((count / 10)) "$pid")
            echo "$name $server $rep $result" | tee -a "$out/runs.txt" | sed 's/^/  /'
        done
    done
done

# --- fair: the daemon alone (the floor server serves one connection at a time) -----------------
# 8 connections pipelining 64 lines each at full speed beside 8 idle and 8 stalled ones, and a
# PING every millisecond on one more: each busy connection's share, and the PING's latency.
fair_workloads=("fair-PING PING 200000" "fair-TAG TAG_812_mira 50000")
keep_chosen fair_workloads
: >"$out/fair.txt"
for entry in "${fair_workloads[@]}"; do
    read -r name line count <<<"$entry"
    count=$((count * scale))
    for rep in $(seq "$reps"); do
        result=$(taskset -c "${BENCH_FAIR_CPUS:-$client_cpu}" "$load_bin" --sock="$dir/daemon.sock" --mode=fair \
            --line="${line//_/ }" --count="$count" --depth=64)
        echo "$name daemon $rep $result" | tee -a "$out/fair.txt" | sed 's/^/  /'
    done
done

vmhwm=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon_pid/status")
fds_after=$(fd_count "$daemon_pid")

# --- system calls per request: strace -c attached over a fixed count, and where perf can count
# the raw_syscalls tracepoint, the same count at full speed (strace stops the server at every
# call, which changes what is waiting when it reads)
sys_count=$((1000 * scale))
perf_ok=0
if command -v perf >/dev/null &&
    perf stat -e raw_syscalls:sys_enter -x, -o /dev/null true >/dev/null 2>&1; then
    perf_ok=1
fi
echo "== system calls: strace -c over $sys_count requests of each workload" \
    "$([ $perf_ok = 1 ] && echo "and perf stat -e raw_syscalls:sys_enter over as many")"
: >"$out/syscalls.tmp"
for entry in "${workloads[@]}"; do
    read -r name mode line _ <<<"$entry"
    for server in daemon floor; do
        if [ $server = daemon ]; then pid=$daemon_pid; else pid=$floor_pid; fi
        summary=$out/strace-$server-$name.txt
        strace -c -p "$pid" -o "$summary" 2>"$dir/strace.err" &
        tracer=$!
        for _ in $(seq 100); do
            grep -q attached "$dir/strace.err" && break
            sleep 0.02
        done
        load "$dir/$server.sock" "$mode" "$line" "$sys_count" 0 >/dev/null
        sleep 0.05
        kill -INT "$tracer"
        wait "$tracer" || true
        traced=$(awk '$NF == "total" {print $4}' "$summary")
        counted=-1
        if [ $perf_ok = 1 ]; then
            perf stat -e raw_syscalls:sys_enter -x, -p "$pid" -o "$out/perf-$server-$name.txt" &
            tracer=$!
            sleep 0.3
            load "$dir/$server.sock" "$mode" "$line" "$sys_count" 0 >/dev/null
            sleep 0.05
            kill -INT "$tracer"
            wait "$tracer" || true
            counted=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$out/perf-$server-$name.txt")
        fi
        echo "$name $server $sys_count ${traced:-0} ${counted:--1}" >>"$out/syscalls.tmp"
    done
done
mv "$out/syscalls.tmp" "$out/syscalls.txt"
stop_server "$daemon_pid"
stop_server "$floor_pid"

# --- heap allocations after start-up: the counting shim, marker after the listening line --------
echo "== heap allocations: the daemon under the counting shim, every workload once"
rm -f "$dir/alloc.txt"
start_server daemon-alloc "listening on" env LD_PRELOAD="$shim" QUELVARK_ALLOC_REPORT="$dir/alloc.txt" \
    "$daemon_bin" --proc="$kernel" --sock="$dir/alloc.sock" "${daemon_args[@]}"
alloc_pid=$server_pid
kill -USR1 "$alloc_pid"
sleep 0.05
alloc_requests=0
for entry in "${workloads[@]}"; do
    read -r name mode line count <<<"$entry"
    load "$dir/alloc.sock" "$mode" "$line" 1000 0 >/dev/null
    alloc_requests=$((alloc_requests + 1000))
done
kill -USR2 "$alloc_pid"
for _ in $(seq 100); do
    [ -s "$dir/alloc.txt" ] && break
    sleep 0.02
done
stop_server "$alloc_pid"
alloc_line=$(cat "$dir/alloc.txt" 2>/dev/null || echo "no report")

# The median of a blank-separated list of numbers, for the tables' awk programs.
awk_median='
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
    }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}'

# --- the table ----------------------------------------------------------------------------------
{
    echo
    echo "| workload | req/s daemon | req/s floor | ratio | p50 / p99 µs daemon | p50 / p99 µs floor |" \
        "CPU µs/req daemon | CPU µs/req floor | CPU ratio | syscalls/req strace daemon | floor |" \
        "syscalls/req perf daemon | floor | targets |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    awk "$awk_median"'
        function per_req(calls, count) { return calls < 0 ? "n/a" : sprintf("%.2f", calls / count) }
        FILENAME ~ /syscalls/ {
            st[$1, $2] = per_req($4, $3); pf[$1, $2] = per_req($5, $3)
            next
        }
        {
            if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
            for (i = 4; i <= NF; i++) {
                split($i, kv, "="); v[$1, $2, kv[1]] = v[$1, $2, kv[1]] " " kv[2]; got[$1, $2, $3, kv[1]] = kv[2]
            }
            # Each floor run follows its daemon run: the ratio of the two is taken pair by pair.
            if ($2 == "floor") {
                pr[$1] = pr[$1] " " got[$1, "daemon", $3, "rps"] / got[$1, "floor", $3, "rps"]
                pc[$1] = pc[$1] " " got[$1, "daemon", $3, "cpu_ns_per_req"] / got[$1, "floor", $3, "cpu_ns_per_req"]
            }
        }
        END {
            for (k = 1; k <= n; k++) {
                w = order[k]
                dr = median(v[w, "daemon", "rps"]); fr = median(v[w, "floor", "rps"])
                dc = median(v[w, "daemon", "cpu_ns_per_req"]) / 1000
                fc = median(v[w, "floor", "cpu_ns_per_req"]) / 1000
                ratio = median(pr[w]); cratio = median(pc[w])
                want = w ~ /^pipeline/ ? 0.9 : 0.95
                verdict = ""
                if (ratio < want) verdict = verdict sprintf(" req/s under %.2f×;", want)
                if (w !~ /^pipeline/ && cratio > 1.1) verdict = verdict " CPU over 1.1×;"
                extra = st[w, "daemon"] - st[w, "floor"]
                if (pf[w, "daemon"] != "n/a" && pf[w, "daemon"] - pf[w, "floor"] > extra)
                    extra = pf[w, "daemon"] - pf[w, "floor"]
                if (extra > 0.02) verdict = verdict sprintf(" %+.2f syscalls/req;", extra)
                verdict = verdict == "" ? "met" : "missed:" substr(verdict, 1, length(verdict) - 1)
                printf "| %s | %.0f | %.0f | %.3f | %.1f / %.1f | %.1f / %.1f | %.2f | %.2f | %.3f | %s | %s | %s | %s | %s |\n",
                    w, dr, fr, ratio,
                    median(v[w, "daemon", "p50_us"]), median(v[w, "daemon", "p99_us"]),
                    median(v[w, "floor", "p50_us"]), median(v[w, "floor", "p99_us"]),
                    dc, fc, cratio, st[w, "daemon"], st[w, "floor"], pf[w, "daemon"], pf[w, "floor"],
                    verdict
            }
        }' "$out/syscalls.txt" "$out/runs.txt"
    echo
    echo "Medians of $reps interleaved repetitions (daemon, floor, daemon, floor, ...); each ratio" \
        "is the median of the ratios of a daemon run to the floor run right after it. Server" \
        "CPU time from /proc/PID/schedstat over the timed requests; system calls over" \
        "$sys_count requests per workload (summaries in $out)."
    echo
    if [ -s "$out/fair.txt" ]; then
        echo "| workload | req/s daemon | spread of the 8 shares, median / largest | PING p50 / p99 µs, median | PING p99 µs, largest | targets |"
        echo "|---|---:|---:|---:|---:|---|"
        awk "$awk_median"'
            {
                if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
                for (i = 4; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = v[$1, kv[1]] " " kv[2]; x = kv[2] + 0
                    if (!(($1, kv[1]) in most) || x > most[$1, kv[1]]) most[$1, kv[1]] = x }
            }
            END {
                for (k = 1; k <= n; k++) {
                    w = order[k]
                    verdict = ""
                    if (most[w, "spread"] > 0.2) verdict = verdict " shares differ by more than 20%;"
                    if (median(v[w, "ping_p99_us"]) > 1000) verdict = verdict " PING p99 over 1 ms;"
                    verdict = verdict == "" ? "met" : "missed:" substr(verdict, 1, length(verdict) - 1)
                    printf "| %s | %.0f | %.3f / %.3f | %.1f / %.1f | %.1f | %s |\n", w,
                        median(v[w, "rps"]), median(v[w, "spread"]), most[w, "spread"],
                        median(v[w, "ping_p50_us"]), median(v[w, "ping_p99_us"]),
                        most[w, "ping_p99_us"], verdict
                }
            }' "$out/fair.txt"
        echo
    fi
    allocs=$(echo "$alloc_line" | awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] != "free") s += kv[2] } print s }')
    echo "- daemon peak resident memory (VmHWM) after the run: $vmhwm kB (target: 2048 kB at most)"
    echo "- daemon open descriptors: $fds_before after start-up, $fds_after after the run"
    echo "- daemon heap calls after start-up over $alloc_requests requests (1000 of each" \
        "workload): $alloc_line, so $allocs allocations"
} | tee "$out/table.md"

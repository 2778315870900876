#!/usr/bin/env bash
# The UDP relay against direct: datagrams per second and the round trip of each datagram, sent to
# the echo backend directly and through the data plane's UDP listener, with the data plane on one
# pinned core (one worker thread) and on SERVER_CORES (a worker thread per core). Interleaved:
# each round measures direct, one thread and all threads in turn. Two loads per target:
#   latency  one client socket, one datagram in flight: p50/p99 round trip; the added latency is
#            the gateway's figure less the direct one
#   rate     LOAD_THREADS threads x SOCKETS sockets (each a session of its own), one datagram in
#            flight on each: datagrams per second
# The ends are bench/udp_load.c (echo backend and load); datagrams of SIZE bytes.
#
#   bench/udp_load.sh BUILD_DIR [rounds (3)] [seconds per run (5)]
#     BUILD_DIR: an optimised build holding bench/bench_udp_serve (cmake --preset release, then
#     cmake --build --preset release --target bench_udp_serve).
# Cores: SERVER_CORE (2) for one thread, SERVER_CORES (2,3,4,5) for all threads, BACKEND_CORES
# (6) with BACKEND_THREADS (1), LOAD_CORES (0,1,7) with LOAD_THREADS (2); SOCKETS (64); SIZE (64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: udp_load.sh BUILD_DIR [rounds] [seconds]}
rounds=${2:-3}
secs=${3:-5}
server_core=${SERVER_CORE:-2}
server_cores=${SERVER_CORES:-2,3,4,5}
backend_cores=${BACKEND_CORES:-6}
backend_threads=${BACKEND_THREADS:-1}
load_cores=${LOAD_CORES:-0,1,7}
load_threads=${LOAD_THREADS:-2}
sockets=${SOCKETS:-64}
size=${SIZE:-64}
[ -x "$build/bench/bench_udp_serve" ] || { echo "missing $build/bench/bench_udp_serve" >&2; exit 2; }

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
free_udp_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cc -O2 -pthread -o "$dir/udp_load" "$here/udp_load.c"

start() { local cores=$1; shift; taskset -c "$cores" "$@" >"$dir/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }
# Waits until a datagram sent to the port comes back.
wait_echo() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", int(sys.argv[1])))
s.settimeout(0.1)
for _ in range(100):
    try:
        s.send(b"ready?")
        s.recv(100)
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
}

backend=$(free_udp_port)
one=$(free_udp_port)
all=$(free_udp_port)
start "$backend_cores" "$dir/udp_load" echo "$backend" "$backend_threads"
NO_COLOR=1 SPDLOG_LEVEL=warn start "$server_core" "$build/bench/bench_udp_serve" "$one" "$backend"
NO_COLOR=1 SPDLOG_LEVEL=warn start "$server_cores" "$build/bench/bench_udp_serve" "$all" "$backend"
for p in "$backend" "$one" "$all"; do
  wait_echo "$p" || { echo "nothing answers on port $p" >&2; exit 1; }
done

declare -A port=([direct]=$backend [one]=$one [all]=$all)
run() { taskset -c "$load_cores" "$dir/udp_load" load "$1" "$2" "$3" "$secs" "$size"; }
for round in $(seq "$rounds"); do
  for target in direct one all; do
    lat=$(run "${port[$target]}" 1 1)
    rate=$(run "${port[$target]}" "$load_threads" "$sockets")
    echo "$round $target $lat | $rate" | tee -a "$dir/results"
  done
done

# Medians over the rounds.
/usr/bin/python3 - "$dir/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    lat, rate = line.split("|")
    f = lat.split()
    target = f[1]
    l = dict(zip(f[2::2], f[3::2]))
    r = rate.split()
    r = dict(zip(r[0::2], r[1::2]))
    rows.setdefault(target, []).append((float(l["p50_us"]), float(l["p99_us"]), float(r["datagrams_per_sec"]), int(r["lost"])))
med = {t: [statistics.median(x[i] for x in v) for i in range(4)] for t, v in rows.items()}
d = med["direct"]
print(f"{'target':8} {'p50 us':>8} {'p99 us':>8} {'added p50':>10} {'dgram/s':>10} {'vs direct':>10} {'lost':>6}")
for t in ("direct", "one", "all"):
    m = med[t]
    print(f"{t:8} {m[0]:8.0f} {m[1]:8.0f} {m[0]-d[0]:10.0f} {m[2]:10.0f} {m[2]/d[2]:10.2f} {m[3]:6.0f}")
PY

#!/bin/sh
# Proxied against direct, in one run: a fast one-thread backend (the yardstick, built from
# ../shared/perf/yardstick.c beside the checkout, or YARDSTICK_SRC) on its own core, measured directly with wrk, then through bench_proxy_serve (the
# data plane with one proxy location: its generation thread and upstream pool) on another core. Prints both figures, the
# ratio, the p99 latencies and how many backend connections the proxy held open.
# Also prints the CPU time each process spent per request (user and system, from /proc): on a
# machine shared with other work the request rates follow the scheduler, the CPU cost does not.
#
#   bench/proxy_load.sh [build dir (build/release)] [seconds (10)]
#
# Cores: BACKEND_CPU (2), PROXY_CPU (3), LOAD_CPUS (4,5). PERF=1 records a profile of the proxy
# (perf record -g) during the proxied run into $PERF_OUT (default /tmp/proxy.perf.data).
set -eu
build=${1:-build/release}
secs=${2:-10}
backend_cpu=${BACKEND_CPU:-2}
proxy_cpu=${PROXY_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}

dir=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
. "$(dirname "$0")/yardstick.sh"
build_yardstick "$dir"
port=$(free_port)
taskset -c "$backend_cpu" "$dir/yardstick" "$port" &
backend=$!
pids="$pids $backend"
wait_port "$port" "$backend"

front_port=$(free_port)
taskset -c "$proxy_cpu" "$build/bench/bench_proxy_serve" "$front_port" "$port" 64 >"$dir/out" &
proxy=$!
pids="$pids $proxy"
while ! grep -q '^port' "$dir/out"; do
  kill -0 "$proxy" || exit 1
  sleep 0.1
done
front=$front_port

run_wrk() { # url
  taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" --latency "$1"
}

# Warm-up of both paths.
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "http://127.0.0.1:$port/" >/dev/null
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "http://127.0.0.1:$front/" >/dev/null

before=$(ticks "$backend")
run_wrk "http://127.0.0.1:$port/" >"$dir/direct"
backend_cpu_used=$(per_request "$before" "$(ticks "$backend")" "$(requests <"$dir/direct")")
before=$(ticks "$proxy")
if [ "${PERF:-0}" = 1 ]; then
  perf record -g -o "${PERF_OUT:-/tmp/proxy.perf.data}" -p "$proxy" -- sleep "$secs" \
    >/dev/null 2>&1 &
  pids="$pids $!"
fi
run_wrk "http://127.0.0.1:$front/" >"$dir/proxied" &
load=$!
sleep $((secs / 2))
# Connections the proxy holds to the backend halfway through the proxied run.
conns=$(ss -Htn state established "( dport = :$port )" | wc -l)
wait "$load"
proxy_cpu_used=$(per_request "$before" "$(ticks "$proxy")" "$(requests <"$dir/proxied")")
[ "${PERF:-0}" = 1 ] && sleep 1

direct=$(rps <"$dir/direct")
proxied=$(rps <"$dir/proxied")
echo "direct   wrk -t2 -c64: $direct req/s   p99 $(p99 <"$dir/direct")"
echo "proxied  wrk -t2 -c64: $proxied req/s   p99 $(p99 <"$dir/proxied")   ratio $(echo "$proxied $direct" | awk '{printf "%.2f", $1 / $2}')"
echo "backend connections from the proxy: $conns (pool keeps 64)"
echo "CPU per request: backend alone $backend_cpu_used, proxy $proxy_cpu_used"
grep -E 'Non-2xx|Socket errors' "$dir/proxied" || true

#!/usr/bin/env bash
# Load run of the data plane against the one-thread yardstick server, measured in the same run:
# built-in `return 200` over keep-alive HTTP/1.1 with `wrk -t2 -c64`, the data plane (its
# generation thread) on one core, the yardstick on another, wrk on the rest. Prints both figures,
# their ratio and the p99 latencies; checks the gzip location with curl first.
#
#   bench/dataplane_load.sh [seconds] [rounds]      e.g. bench/dataplane_load.sh 10 3
#
# Environment: DP_CORE (default 2), REF_CORE (3), WRK_CORES (4-7), YARDSTICK_SRC (path of the
# yardstick source, default ../shared/perf/yardstick.c from the checkout root), PERF=1 to record a
# profile of the data plane during one more run (perf.data in /tmp/dataplane-perf).
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
secs=${1:-10}
rounds=${2:-3}
dp_core=${DP_CORE:-2}
ref_core=${REF_CORE:-3}
wrk_cores=${WRK_CORES:-4-7}
scratch

build_yardstick "$dir"
cmake --preset release >/dev/null
cmake --build --preset release --target bench_dataplane >/dev/null
{ read -r dp_port; read -r ref_port; } < <(free_port 2)

taskset -c "$ref_core" "$dir/yardstick" "$ref_port" &
pids+=($!)
NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$dp_core" build/release/bench/bench_dataplane "$dp_port" &
pids+=($!)
dp_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$dp_port/" && curl -s -o /dev/null "http://127.0.0.1:$ref_port/" && break
  sleep 0.1
done

echo "== curl checks"
curl -sS -i "http://127.0.0.1:$dp_port/" | tr -d '\r' | sed 's/^/  /'
curl -sS -o /dev/null -w "  /gzip: status %{http_code}, %{size_download} bytes sent compressed\n" \
  -H 'Accept-Encoding: gzip' "http://127.0.0.1:$dp_port/gzip"
curl -sS --compressed "http://127.0.0.1:$dp_port/gzip" | head -c 45; echo " ..."

run() {
  taskset -c "$wrk_cores" wrk -t2 -c64 -d"${secs}s" --latency "http://127.0.0.1:$1/"
}
rps() { awk '/Requests\/sec/{print $2}'; }
p99() { awk '$1=="99%"{print $2}'; }

echo "== wrk -t2 -c64 -d${secs}s, $rounds rounds (yardstick, then data plane, in each round)"
for i in $(seq "$rounds"); do
  ref=$(run $ref_port)
  dp=$(run $dp_port)
  ref_rps=$(echo "$ref" | rps)
  dp_rps=$(echo "$dp" | rps)
  ratio=$(echo "scale=3; $dp_rps / $ref_rps" | bc)
  echo "round $i: yardstick $ref_rps req/s (p99 $(echo "$ref" | p99)), data plane $dp_rps req/s" \
       "(p99 $(echo "$dp" | p99)), ratio $ratio"
done

if [ "${PERF:-0}" = 1 ]; then
  mkdir -p /tmp/dataplane-perf
  echo "== perf record -g of the data plane during one more run"
  perf record -g -o /tmp/dataplane-perf/perf.data -p "$dp_pid" -- sleep "$secs" >/dev/null 2>&1 &
  perf_pid=$!
  run $dp_port >/dev/null
  wait $perf_pid || true
  perf report -i /tmp/dataplane-perf/perf.data --no-children --percent-limit 1.5 --stdio 2>/dev/null |
    grep -v '^$' | head -60
fi

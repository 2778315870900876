#!/usr/bin/env bash
# User-space instructions per proxied gRPC call: bench_proxy_serve in h2c mode under callgrind in
# front of bench/grpc_echo.cpp, h2load -c16 -m10 making the calls (as grpc_peers.sh does). The
# counters are zeroed after a warm-up of 2000 calls and dumped after CALLS more, and the total is
# divided by CALLS; the dump stays in the folder printed, for callgrind_annotate.
#
#   bench/grpc_callgrind.sh <build dir> [unary|stream (unary)] [calls (5000)]
#
# unary sends one 32-byte message, stream 100 of them (grpc_peers.sh's calls).
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
here=$(cd "$(dirname "$0")" && pwd)
cd "$(dirname "$0")/.."
build=$1
kind=${2:-unary}
calls=${3:-5000}
[ -x "$build/bench/bench_proxy_serve" ] ||
  { echo "missing $build/bench/bench_proxy_serve" >&2; exit 2; }
out=$(mktemp -d)
scratch
grpc_echo_and_bodies "$here"
{ read -r p_backend; read -r p_proxy; } < <(free_port 2)
taskset -c 7 "$dir/echo" "$p_backend" 1 >"$dir/echo.log" 2>&1 &
pids+=($!)
wait_port "$p_backend" "${pids[-1]}" || { cat "$dir/echo.log" >&2; exit 1; }
NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c 6 valgrind --tool=callgrind \
  --callgrind-out-file="$out/callgrind.out.%p" "$build/bench/bench_proxy_serve" \
  "$p_proxy" "$p_backend" 64 h2c >"$dir/morv.log" 2>&1 &
pids+=($!)
vg=$!
wait_port "$p_proxy" "$vg" || { cat "$dir/morv.log" >&2; exit 1; }
args=(-c16 -m10 -d "$dir/$kind" -H 'content-type: application/grpc' -H 'te: trailers'
  "http://127.0.0.1:$p_proxy/bench.Svc/Echo")
taskset -c 4,5 h2load -t2 -n 2000 "${args[@]}" >/dev/null
callgrind_control -z "$vg" >/dev/null
taskset -c 4,5 h2load -t2 -n "$calls" "${args[@]}" | grep '^requests:'
callgrind_control -d "$vg" >/dev/null
dump=$(ls "$out"/callgrind.out."$vg".1)
total=$(callgrind_annotate "$dump" 2>/dev/null |
  awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "$kind: $((total / calls)) instructions a call ($dump)"

#!/usr/bin/env bash
# The plain TCP relay (a listener of a TCPRoute) beside HAProxy in TCP mode, in one interleaved
# run, the way ../shared/perf/peers.sh runs its peers: each proxy on one pinned core (one thread
# each), the backend on its own core, the load on two more. Two loads, each round in turn on both
# proxies:
#   rate    connections one after another (CONNECTIONS at once): a short request, the backend's
#           "ok", the backend's close; connections per second
#   stream  CONNECTIONS long connections, the backend writing 64 KiB blocks; MiB per second
# The ends are bench/passthrough_load.c, whose client sends the bytes of a file first: here a
# line of plain text, which neither proxy reads.
#
#   bench/tcp_peers.sh BUILD_DIR [rounds (5)] [seconds per run (5)]
#     BUILD_DIR: an optimised build holding bench/bench_tcp_serve.
# Cores: SERVER_CORE (2), BACKEND_CORE (3), LOAD_CORES (4,5); CONNECTIONS (64).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: tcp_peers.sh BUILD_DIR [rounds] [seconds]}
rounds=${2:-5}
secs=${3:-5}
server_core=${SERVER_CORE:-2}
backend_core=${BACKEND_CORE:-3}
load_cores=${LOAD_CORES:-4,5}
connections=${CONNECTIONS:-64}
[ -x "$build/bench/bench_tcp_serve" ] ||
  { echo "missing $build/bench/bench_tcp_serve" >&2; exit 2; }
command -v haproxy >/dev/null || { echo "haproxy is not installed (../shared/perf/peers.sh installs it)" >&2; exit 2; }

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cc -O2 -pthread -o "$dir/load" "$here/passthrough_load.c"
printf 'hello over plain tcp\n' >"$dir/request"

start() { local core=$1; shift; taskset -c "$core" "$@" >"$dir/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }

# One backend and one pair of proxies per load; port[MODE:WHO] is where each listens.
declare -A port=()
for mode in rate stream; do
  for who in backend haproxy morv; do port[$mode:$who]=$(free_port); done
  cat >"$dir/haproxy-$mode.cfg" <<CFG
global
    nbthread 1
    maxconn 8000
defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s
frontend relay
    bind 127.0.0.1:${port[$mode:haproxy]}
    default_backend be
backend be
    server s1 127.0.0.1:${port[$mode:backend]}
CFG
  start "$backend_core" "$dir/load" backend "${port[$mode:backend]}" "$mode"
  start "$server_core" haproxy -f "$dir/haproxy-$mode.cfg" -db
  NO_COLOR=1 SPDLOG_LEVEL=warn start "$server_core" "$build/bench/bench_tcp_serve" \
    "${port[$mode:morv]}" "${port[$mode:backend]}"
done
for mode in rate stream; do
  for who in haproxy morv backend; do
    up=0
    for _ in $(seq 100); do
      /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', int(sys.argv[1])), 1)" "${port[$mode:$who]}" 2>/dev/null && { up=1; break; }
      sleep 0.1
    done
    ((up)) || { echo "$who ($mode) does not listen on ${port[$mode:$who]}" >&2; cat "$dir"/*.log >&2; exit 1; }
  done
done

: >"$dir/results"
for r in $(seq "$rounds"); do
  for mode in rate stream; do
    for who in haproxy morv; do
      out=$(taskset -c "$load_cores" "$dir/load" load "${port[$mode:$who]}" "$mode" "$dir/request" "$connections" "$secs" 2)
      echo "$mode $who ${out##* }" >>"$dir/results"
      printf 'round %d  %-6s %-8s %s\n' "$r" "$mode" "$who" "$out"
    done
  done
done

/usr/bin/python3 - "$dir/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\nmedian over rounds")
for mode, unit in (("rate", "connections/s"), ("stream", "MiB/s")):
    med = {t: statistics.median(float(r[2]) for r in rows if r[0] == mode and r[1] == t)
           for t in ("haproxy", "morv")}
    ratio = med["morv"] / med["haproxy"] if med["haproxy"] else float("nan")
    print(f"  {mode:6s} haproxy {med['haproxy']:10.1f}  morv {med['morv']:10.1f} {unit}   morv/haproxy {ratio:.2f}")
PY

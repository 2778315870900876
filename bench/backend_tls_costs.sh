#!/usr/bin/env bash
# What verifying a TLS backend's certificate costs per request once its connections are pooled:
# the same proxy in front of the same TLS backend, its certificate verified (chain to a CA file,
# name "backend.test" sent and checked) or not, one after the other in alternating rounds.
#
#   bench/backend_tls_costs.sh [build dir (build/release)] [requests (100000)] [rounds (3)]
#
# The backend is bench_conn_serve's TLS port (a fixed answer, HTTP/1.1 with keep-alive) on
# BACKEND_CORE (3); bench_proxy_serve with one thread on SERVER_CORE (2) keeps up to 64 idle
# upstream connections, so after the warm-up of each round no request waits for a handshake;
# `h2load --h1 -c64 -t2` on LOAD_CORES (4,5) sends the requests. For each round and setting it
# prints the requests per second and the proxy's CPU time (user + system, from /proc) per request.
# CALLGRIND=1 counts instead the proxy's user-space instructions per request under valgrind's
# callgrind (counters zeroed after the warm-up; CALLGRIND_REQUESTS (20000) requests a round),
# which a busy machine does not disturb; CALLGRIND_KEEP=<folder> keeps the profiles.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
requests=${2:-100000}
rounds=${3:-3}
server_core=${SERVER_CORE:-2}
backend_core=${BACKEND_CORE:-3}
load_cores=${LOAD_CORES:-4,5}
need_packages nghttp2-client openssl
[ "${CALLGRIND:-0}" = 1 ] && need_packages valgrind
for b in bench_proxy_serve bench_conn_serve; do
  [ -x "$build/bench/$b" ] || { echo "missing $build/bench/$b" >&2; exit 2; }
done

scratch
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench-ca -days 1 \
  -addext basicConstraints=critical,CA:TRUE -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=backend.test \
  -keyout "$dir/key.pem" -out "$dir/req.pem" 2>/dev/null
printf 'subjectAltName=DNS:backend.test\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
openssl x509 -req -in "$dir/req.pem" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 1 -extfile "$dir/ext" -out "$dir/cert.pem" 2>/dev/null

NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$backend_core" "$build/bench/bench_conn_serve" \
  "$dir/cert.pem" "$dir/key.pem" >"$dir/backend.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q '^ports ' "$dir/backend.log" && break; sleep 0.1; done
read -r _ _ _ p_backend < <(grep '^ports ' "$dir/backend.log") ||
  { cat "$dir/backend.log" >&2; exit 1; }
read -r p_proxy < <(free_port 1)

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
load() { # requests
  taskset -c "$load_cores" h2load --h1 -n "$1" -c64 -t2 "http://127.0.0.1:$p_proxy/" >"$dir/load.out"
  grep -q "$1 succeeded" "$dir/load.out" || { echo "h2load failed:" >&2; cat "$dir/load.out" >&2; exit 1; }
}

run() { # name CA-or-dash
  local -a wrap=()
  if [ "${CALLGRIND:-0}" = 1 ]; then
    wrap=(valgrind --tool=callgrind --callgrind-out-file="$dir/$1.cg.%p")
  fi
  NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$server_core" "${wrap[@]}" \
    "$build/bench/bench_proxy_serve" "$p_proxy" "$p_backend" 64 tls-upstream "$2" \
    >"$dir/proxy.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$p_proxy" "$pid" || { cat "$dir/proxy.log" >&2; exit 1; }
  if [ "${CALLGRIND:-0}" = 1 ]; then
    local n=${CALLGRIND_REQUESTS:-20000}
    load 2000 # warm: every upstream connection made and pooled
    callgrind_control -z "$pid" >/dev/null 2>&1
    load "$n"
    callgrind_control -d "$pid" >/dev/null 2>&1
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    local ir
    ir=$(cat "$dir/$1".cg.* | awk '/^summary:/ {s += $2} END {print s}')
    # CALLGRIND_KEEP=<folder> keeps the profiles for callgrind_annotate.
    if [ -n "${CALLGRIND_KEEP:-}" ]; then cp "$dir/$1".cg.* "$CALLGRIND_KEEP/"; fi
    rm -f "$dir/$1".cg.*
    printf '%-10s %8d instructions/request (callgrind, %d requests)\n' "$1" $((ir / n)) "$n"
    return
  fi
  load 20000 # warm: every upstream connection made and pooled
  local before after
  before=$(ticks "$pid")
  load "$requests"
  after=$(ticks "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  local rps
  rps=$(awk '/^finished in/ {print $4}' "$dir/load.out")
  local hz
  hz=$(getconf CLK_TCK)
  printf '%-10s %10s req/s  %6.2f cpu-us/request\n' "$1" "$rps" \
    "$(echo "($after - $before) * 1000000 / $hz / $requests" | bc -l)"
}

echo "== $requests requests a round, h2load --h1 -c64 -t2, proxy on core $server_core, backend on core $backend_core"
for _ in $(seq "$rounds"); do
  run verified "$dir/ca.pem"
  run unverified -
done

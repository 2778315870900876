#!/bin/bash
# The cost per request of the TrafficPolicy settings, against HAProxy doing the same, in one
# interleaved run. bench_policy_serve's front (one data-plane thread) and HAProxy (one thread)
# share one pinned core in turn; both proxy with keep-alive to bench_policy_serve's backend on
# its own core. Targets, each loaded by wrk -t2 -c64 over keep-alive HTTP/1.1 with
# `Accept-Encoding: gzip`:
#   plain    a proxied 19-byte answer                         (the reference)
#   limited  the same behind a rate limit by client address that never refuses
#            (HAProxy: a stick table tracking http_req_rate by source)
#   gzip     a proxied 64 KiB text/plain answer compressed with gzip level 1
#            (HAProxy: `compression algo gzip`, its default level 1)
#   cached   the plain answer from the response cache (every measured request a hit)
#            (HAProxy: its `cache` section)
# Prints per target the median requests/s and p99 of each server, the cost per request in
# microseconds above `plain` (1e6/rps - 1e6/rps_plain), and the ratio morv/haproxy.
#
#   bash bench/policy_load.sh [build dir (build/release)] [rounds (3)] [seconds per run (5)]
# Cores: SERVER_CPU (2), BACKEND_CPU (3), LOAD_CPUS (4,5). HAProxy is a load-test peer only.
set -eu
build=${1:-build/release}
rounds=${2:-3}
secs=${3:-5}
server_cpu=${SERVER_CPU:-2}
backend_cpu=${BACKEND_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}
[ -x "$build/bench/bench_policy_serve" ] || { echo "missing $build/bench/bench_policy_serve" >&2; exit 2; }
command -v haproxy >/dev/null && command -v wrk >/dev/null ||
  { echo "needs haproxy and wrk (Debian packages)" >&2; exit 2; }

dir=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
. "$(dirname "$0")/yardstick.sh"

# Starts a server in the background, its pid in `last` and in the list the exit trap stops.
start() { # name command...
  local name=$1
  shift
  "$@" >"$dir/$name.out" 2>&1 &
  last=$!
  pids="$pids $last"
}
wait_for() { # port pid
  wait_port "$@" || { echo "a server did not start" >&2; exit 1; }
}

read -r backend_port morv_port hap_plain hap_limited hap_gzip hap_cached <<<"$(free_port 6 | xargs)"
start backend taskset -c "$backend_cpu" "$build/bench/bench_policy_serve" backend "$backend_port"
wait_for "$backend_port" "$last"
start morv taskset -c "$server_cpu" "$build/bench/bench_policy_serve" front "$morv_port" "$backend_port"
wait_for "$morv_port" "$last"

{
  haproxy_head
  cat <<CFG
cache answers
    total-max-size 16
    max-age 600
frontend plain
    bind 127.0.0.1:$hap_plain
    http-request set-path /small
    default_backend be
frontend limited
    bind 127.0.0.1:$hap_limited
    stick-table type ip size 100k expire 60s store http_req_rate(1s)
    http-request track-sc0 src
    http-request deny deny_status 429 if { sc_http_req_rate(0) gt 1000000000 }
    http-request set-path /small
    default_backend be
frontend gzip
    bind 127.0.0.1:$hap_gzip
    http-request set-path /big
    default_backend be_gzip
frontend cached
    bind 127.0.0.1:$hap_cached
    http-request set-path /small
    default_backend be_cached
backend be
    http-reuse always
    server s1 127.0.0.1:$backend_port
backend be_gzip
    http-reuse always
    compression algo gzip
    compression type text/plain
    server s1 127.0.0.1:$backend_port
backend be_cached
    http-reuse always
    http-request cache-use answers
    http-response cache-store answers
    server s1 127.0.0.1:$backend_port
CFG
} >"$dir/haproxy.cfg"
start haproxy taskset -c "$server_cpu" haproxy -db -f "$dir/haproxy.cfg"
wait_for "$hap_cached" "$last"

targets="plain limited gzip cached"
url() { # server target
  if [ "$1" = morv ]; then
    echo "http://127.0.0.1:$morv_port/$2/x"
  else
    eval "echo http://127.0.0.1:\$hap_$2/x"
  fi
}
# Checks once that each target answers as it should, and warms the caches.
for s in morv haproxy; do
  for t in $targets; do
    head=$(curl -sS -D - -o /dev/null -H 'Accept-Encoding: gzip' "$(url "$s" "$t")")
    echo "$head" | grep -q '^HTTP/1.1 200' || { echo "$s $t: $head" >&2; exit 1; }
    if [ "$t" = gzip ]; then
      echo "$head" | grep -qi '^content-encoding: gzip' || { echo "$s gzip not compressed" >&2; exit 1; }
    fi
  done
done

for round in $(seq "$rounds"); do
  for t in $targets; do
    for s in morv haproxy; do
      taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" --latency -H 'Accept-Encoding: gzip' \
        "$(url "$s" "$t")" >"$dir/$s.$t.$round"
      if grep -qE 'Non-2xx|Socket errors' "$dir/$s.$t.$round"; then
        echo "$s $t: errors" >&2
        grep -E 'Non-2xx|Socket errors' "$dir/$s.$t.$round" >&2
        exit 1
      fi
    done
  done
done

median() { # figure server target
  for round in $(seq "$rounds"); do
    if [ "$1" = rps ]; then
      awk '/^Requests\/sec/ {print $2}' "$dir/$2.$3.$round"
    else
      awk '$1 == "99%" {v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else v = v * 1000; print v}' "$dir/$2.$3.$round"
    fi
  done | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
printf '%-8s %12s %10s %12s %10s %12s %12s %10s\n' target morv_rps morv_p99 haproxy_rps hap_p99 \
  morv_us_more hap_us_more morv/hap
base_m=$(median rps morv plain)
base_h=$(median rps haproxy plain)
for t in $targets; do
  rm_=$(median rps morv "$t")
  rh=$(median rps haproxy "$t")
  awk -v t="$t" -v rm="$rm_" -v rh="$rh" -v pm="$(median p99 morv "$t")" \
    -v ph="$(median p99 haproxy "$t")" -v bm="$base_m" -v bh="$base_h" 'BEGIN {
    printf "%-8s %12.0f %8.2fms %12.0f %8.2fms %12.1f %12.1f %10.2f\n", t, rm, pm, rh, ph,
      1e6 / rm - 1e6 / bm, 1e6 / rh - 1e6 / bh, rm / rh }'
done

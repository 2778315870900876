#!/bin/bash
# Cache hits against the built-in "return 200" of the same one-thread server, in one run:
# bench_cache_serve (a cached proxy location in front of the yardstick backend, and an exact
# "return 200" location with the same body) pinned to one core, the backend to another, wrk to
# others. The cache is warmed for one hot key and for 10 000 keys, then the backend is stopped,
# so that every measured answer is a hit (a miss would show as a non-2xx answer). Prints the
# requests per second of "return 200", of hits on one key and of hits spread over 10 000 keys
# over keep-alive HTTP/1.1 (wrk -t2 -c64), with the ratios to "return 200".
#
#   bash bench/cache_load.sh [build dir (build/release)] [seconds per run (10)]
#
# ROUNDS (3) rounds each measure the three loads in turn; the medians are printed.
# Cores: SERVER_CPU (3), BACKEND_CPU (2), LOAD_CPUS (4,5). PERF=1 adds a hot-key run during
# which `perf record` (options PERF_ARGS, default -g) records the server into $PERF_OUT
# (/tmp/cache.perf.data), and prints the top of the report.
set -eu
build=${1:-build/release}
secs=${2:-10}
rounds=${ROUNDS:-3}
server_cpu=${SERVER_CPU:-3}
backend_cpu=${BACKEND_CPU:-2}
load_cpus=${LOAD_CPUS:-4,5}
perf_out=${PERF_OUT:-/tmp/cache.perf.data}

dir=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
. "$(dirname "$0")/yardstick.sh"

build_yardstick "$dir"
backend_port=$(free_port)
taskset -c "$backend_cpu" "$dir/yardstick" "$backend_port" &
backend=$!
pids="$pids $backend"
until (exec 3<>"/dev/tcp/127.0.0.1/$backend_port") 2>/dev/null; do
  kill -0 "$backend" || exit 1
  sleep 0.1
done

port=$(free_port)
taskset -c "$server_cpu" "$build/bench/bench_cache_serve" "$port" "$backend_port" >"$dir/out" &
server=$!
pids="$pids $server"
while ! grep -q '^port' "$dir/out"; do
  kill -0 "$server" || exit 1
  sleep 0.1
done
base="http://127.0.0.1:$port"

# Each wrk thread walks all 10 000 keys in a scattered order.
cat >"$dir/spread.lua" <<'EOF'
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/assets/item-" .. ((n * 7919) % 10000))
end
EOF

wrk_run() { # name url [script]
  if [ -n "${3:-}" ]; then
    taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" --latency -s "$3" "$2" >"$dir/$1"
  else
    taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" --latency "$2" >"$dir/$1"
  fi
  if grep -qE 'Non-2xx|Socket errors' "$dir/$1"; then
    echo "$1: errors or non-2xx answers (a miss reached the stopped backend?)" >&2
    grep -E 'Non-2xx|Socket errors' "$dir/$1" >&2
    exit 1
  fi
}
# The median over the rounds of a figure of wrk's report: rps or p99 (milliseconds).
median() { # figure name
  for round in $(seq "$rounds"); do
    if [ "$1" = rps ]; then
      awk '/^Requests\/sec/ {print $2}' "$dir/$2.$round"
    else
      awk '$1 == "99%" {v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else v = v * 1000; print v}' "$dir/$2.$round"
    fi
  done | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# Warm-up: fills the hot key and every spread key, and warms "return 200".
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "$base/" >/dev/null
# One run must reach every key in each thread (10 000 requests a thread): repeat until it did.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  done_requests=$(taskset -c "$load_cpus" wrk -t2 -c64 -d4s -s "$dir/spread.lua" "$base/" |
    awk '/requests in/ {print $1}')
  [ "$done_requests" -ge 30000 ] && break
done
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "$base/ready" >/dev/null
kill "$backend"
wait "$backend" 2>/dev/null || true

# Rounds alternate the three loads, so that a change in the machine's load between runs shifts
# all three; the medians of the rounds are compared.
for round in $(seq "$rounds"); do
  wrk_run "ready.$round" "$base/ready"
  wrk_run "hot.$round" "$base/"
  wrk_run "spread.$round" "$base/" "$dir/spread.lua"
done
# The profile comes from a run of its own, so that recording does not slow a measured one.
if [ "${PERF:-0}" = 1 ]; then
  # shellcheck disable=SC2086
  perf record ${PERF_ARGS:--g} -o "$perf_out" -p "$server" -- sleep "$secs" >/dev/null 2>&1 &
  perf_pid=$!
  wrk_run profiled "$base/"
  wait "$perf_pid"
fi

ready=$(median rps ready)
ratio() { echo "$1 $ready" | awk '{printf "%.2f", $1 / $2}'; }
echo "medians of $rounds rounds of ${secs}s, wrk -t2 -c64:"
echo "return 200           $ready req/s   p99 $(median p99 ready) ms"
echo "cache hit, one key   $(median rps hot) req/s   p99 $(median p99 hot) ms   ratio $(ratio "$(median rps hot)")"
echo "cache hit, 10k keys  $(median rps spread) req/s   p99 $(median p99 spread) ms   ratio $(ratio "$(median rps spread)")"

if [ "${PERF:-0}" = 1 ]; then
  echo "--- perf report (server, hot-key hits), top entries by self time"
  perf report -i "$perf_out" --stdio --no-children -F overhead,sym -g none 2>/dev/null |
    grep '%' | sed 's/[[:space:]]*$//' | cut -c1-110 | head -30
fi

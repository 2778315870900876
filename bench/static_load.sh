#!/bin/sh
# Static files against the built-in "return 200" of the same one-thread server, in one run:
# bench_static_serve pinned to one core, wrk to others. Prints the requests per second of a
# 4 KiB file and of "return 200" over keep-alive HTTP/1.1 with their ratio, "return 200" with a
# 4 KiB body (the step from "return 200" that the bigger answer alone costs), then the throughput of
# one 1 GiB file sent by sendfile over loopback. With PERF=1 it also records the server with
# `perf record -g` during the 4 KiB run and prints the top of the report.
#
#   bench/static_load.sh [build dir (build/release)] [seconds (10)]
#
# Cores: SERVER_CPU (default 3) for the server, LOAD_CPUS (default 4,5) for wrk and curl.
set -eu
build=${1:-build/release}
secs=${2:-10}
server_cpu=${SERVER_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}

dir=$(mktemp -d)
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$dir"' EXIT
mkdir "$dir/www"
head -c 4096 /dev/urandom >"$dir/www/f4k.bin"
# Written, not sparse, so that sendfile reads real page-cache pages.
head -c 1073741824 /dev/urandom >"$dir/www/f1g.bin"
cat "$dir/www/f1g.bin" >/dev/null

taskset -c "$server_cpu" "$build/bench/bench_static_serve" "$dir/www" >"$dir/out" &
pid=$!
while ! grep -q '^port' "$dir/out"; do
  kill -0 "$pid" || exit 1
  sleep 0.1
done
port=$(awk '/^port/ {print $2}' "$dir/out")
base="http://127.0.0.1:$port"

wrk_rps() { # url
  out=$(taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" "$1")
  if echo "$out" | grep -q 'Non-2xx'; then
    echo "non-2xx answers from $1" >&2
    exit 1
  fi
  echo "$out" | awk '/^Requests\/sec/ {print $2}'
}

# Warm-up, so that neither side pays for first-touch costs.
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "$base/f4k.bin" >/dev/null
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "$base/ret" >/dev/null

if [ "${PERF:-0}" = 1 ]; then
  perf record -g -o "$dir/perf.data" -p "$pid" -- sleep "$secs" >/dev/null 2>&1 &
  perf_pid=$!
fi
file=$(wrk_rps "$base/f4k.bin")
if [ "${PERF:-0}" = 1 ]; then wait "$perf_pid"; fi
ret=$(wrk_rps "$base/ret")
ret4k=$(wrk_rps "$base/ret4k")

echo "4 KiB file   wrk -t2 -c64: $file req/s"
echo "return 200   wrk -t2 -c64: $ret req/s"
echo "ratio file / return 200:   $(echo "$file $ret" | awk '{printf "%.2f", $1 / $2}')"
echo "return 200, 4 KiB body:    $ret4k req/s"

bps=$(taskset -c "$load_cpus" curl -s -o /dev/null -w '%{speed_download}' "$base/f1g.bin")
echo "1 GiB file by sendfile:    $(echo "$bps" | awk '{printf "%.0f MiB/s", $1 / 1048576}')"

if [ "${PERF:-0}" = 1 ]; then
  echo "--- perf report (server, 4 KiB file), top entries by self time"
  perf report -i "$dir/perf.data" --stdio --no-children -F overhead,sym -g none 2>/dev/null |
    grep '%' | sed 's/[[:space:]]*$//' | cut -c1-110 | head -25
fi

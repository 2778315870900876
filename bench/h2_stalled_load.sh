#!/usr/bin/env bash
# Peak resident memory and open descriptors of the data plane while HTTP/2 clients stop reading:
# for each number of connections N, a fresh bench_h2_files (one TLS listener offering h2, a 10 MB
# file served from disk, or proxied from a second, plain bench_h2_files with BODY=proxied) and
#
#   h2load -c N -m 128 -n N*128 -w 0 https://127.0.0.1:<port>/big.bin
#
# whose stream windows stay at 0, so that no byte of the body may be sent. After the given
# seconds h2load is stopped and the server's peak resident size (VmHWM) is read; its open
# descriptors are sampled while the load runs. Prints N, the resident size before the load, the
# peak, the growth per connection, and the most descriptors the server had open. The upstream's
# own figures (BODY=proxied) are not counted.
#
#   bench/h2_stalled_load.sh [build dir (build/release)] [seconds (15)] [N ... (20 100 500)]
#
# Environment: BODY (file or proxied, default file), SERVER_CPU (default 3), UPSTREAM_CPU
# (default 2), LOAD_CPUS (default 4-7), SEND_TIMEOUT (the server's send_timeout_secs, default
# 60: longer than a run, so that nothing is reset while measuring). The file descriptor limit is
# printed: a server that opened one descriptor per stalled stream would reach it. With a
# sanitize build, set ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0 so that freed blocks held
# in the allocator's quarantine do not count as the server's own.
set -euo pipefail
build=${1:-build/release}
secs=${2:-15}
shift $(($# < 2 ? $# : 2))
conns=("$@")
if [ ${#conns[@]} -eq 0 ]; then conns=(20 100 500); fi
body=${BODY:-file}
server_cpu=${SERVER_CPU:-3}
upstream_cpu=${UPSTREAM_CPU:-2}
load_cpus=${LOAD_CPUS:-4-7}
send_timeout=${SEND_TIMEOUT:-60}
port=19012
upstream_port=19013

dir=$(mktemp -d)
pid=
upstream_pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "$upstream_pid" ]; then kill "$upstream_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/www"
head -c 10000000 /dev/urandom >"$dir/www/big.bin"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

kib() { awk -v k="$2" '$1 == k ":" {print $2}' "/proc/$1/status"; }
descriptors() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

upstream_args=()
if [ "$body" = proxied ]; then
  taskset -c "$upstream_cpu" "$build/bench/bench_h2_files" "$dir/www" - - "$upstream_port" \
    "$send_timeout" >"$dir/upstream.out" &
  upstream_pid=$!
  until curl -sf -o /dev/null "http://127.0.0.1:$upstream_port/big.bin"; do
    kill -0 "$upstream_pid"
    sleep 0.2
  done
  upstream_args=("$upstream_port")
fi

echo "body: $body, open file limit: $(ulimit -n)"
printf '%6s %14s %14s %18s %12s\n' N "before (MiB)" "peak (MiB)" "growth/conn (KiB)" "peak fds"
for n in "${conns[@]}"; do
  taskset -c "$server_cpu" "$build/bench/bench_h2_files" "$dir/www" "$dir/cert.pem" \
    "$dir/key.pem" "$port" "$send_timeout" "${upstream_args[@]}" >"$dir/out" &
  pid=$!
  until curl -ksf --http2 -o /dev/null "https://127.0.0.1:$port/big.bin"; do
    kill -0 "$pid"
    sleep 0.2
  done
  before=$(kib "$pid" VmRSS)
  taskset -c "$load_cpus" timeout "$secs" h2load -c "$n" -m 128 -n $((n * 128)) -w 0 \
    "https://127.0.0.1:$port/big.bin" >"$dir/h2load.out" 2>&1 &
  load=$!
  fds=0
  while kill -0 "$load" 2>/dev/null; do
    now=$(descriptors "$pid")
    if [ "$now" -gt "$fds" ]; then fds=$now; fi
    sleep 0.2
  done
  wait "$load" || true
  peak=$(kib "$pid" VmHWM)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  awk -v n="$n" -v b="$before" -v p="$peak" -v f="$fds" \
    'BEGIN {printf "%6d %14.1f %14.1f %18.1f %12d\n", n, b / 1024, p / 1024, (p - b) / n, f}'
done

#!/usr/bin/env bash
# Peak resident memory of the data plane while HTTP/2 clients stop reading: for each number of
# connections N, a fresh bench_h2_files (one TLS listener offering h2, a 10 MB file) and
#
#   h2load -c N -m 128 -n N*128 -w 0 https://127.0.0.1:<port>/big.bin
#
# whose stream windows stay at 0, so that no byte of the file may be sent. After the given
# seconds h2load is stopped and the server's peak resident size (VmHWM) is read. Prints N, the
# resident size before the load, the peak, and the growth per connection.
#
#   bench/h2_stalled_load.sh [build dir (build/release)] [seconds (15)] [N ... (20 100 500)]
#
# Environment: SERVER_CPU (default 3), LOAD_CPUS (default 4-7), SEND_TIMEOUT (the server's
# send_timeout_secs, default 60: longer than a run, so that nothing is reset while measuring).
# The file descriptor limit bounds how many streams can open the file at once (one descriptor
# per stream); the script prints it. With a sanitize build, set
# ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0 so that freed blocks held in the allocator's
# quarantine do not count as the server's own.
set -euo pipefail
build=${1:-build/release}
secs=${2:-15}
shift $(($# < 2 ? $# : 2))
conns=("$@")
if [ ${#conns[@]} -eq 0 ]; then conns=(20 100 500); fi
server_cpu=${SERVER_CPU:-3}
load_cpus=${LOAD_CPUS:-4-7}
send_timeout=${SEND_TIMEOUT:-60}
port=19012

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/www"
head -c 10000000 /dev/urandom >"$dir/www/big.bin"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

kib() { awk -v k="$2" '$1 == k ":" {print $2}' "/proc/$1/status"; }

echo "open file limit: $(ulimit -n)"
printf '%6s %14s %14s %18s\n' N "before (MiB)" "peak (MiB)" "growth/conn (KiB)"
for n in "${conns[@]}"; do
  taskset -c "$server_cpu" "$build/bench/bench_h2_files" "$dir/www" "$dir/cert.pem" \
    "$dir/key.pem" "$port" "$send_timeout" >"$dir/out" &
  pid=$!
  until curl -ksf --http2 -o /dev/null "https://127.0.0.1:$port/big.bin"; do
    kill -0 "$pid"
    sleep 0.2
  done
  before=$(kib "$pid" VmRSS)
  taskset -c "$load_cpus" timeout "$secs" h2load -c "$n" -m 128 -n $((n * 128)) -w 0 \
    "https://127.0.0.1:$port/big.bin" >"$dir/h2load.out" 2>&1 || true
  peak=$(kib "$pid" VmHWM)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  awk -v n="$n" -v b="$before" -v p="$peak" \
    'BEGIN {printf "%6d %14.1f %14.1f %18.1f\n", n, b / 1024, p / 1024, (p - b) / n}'
done

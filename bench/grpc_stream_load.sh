#!/usr/bin/env bash
# gRPC through the data plane to an HTTP/2 cleartext backend: messages per second on one
# bidirectional stream (each message answered while the client keeps sending; with 64 messages
# unanswered at most, and in lock step), and unary calls per second (64 in flight on one
# channel). The backend and the client are Python's grpcio (bench/grpc_load.py); each figure is
# also measured against the backend directly, and the ratio shows what the proxy costs while the
# Python ends are the limit. bench_proxy_serve runs one data-plane thread.
#
#   bench/grpc_stream_load.sh [build dir (build/release)] [seconds (5)]
#
# Cores: BACKEND_CPU (2), PROXY_CPU (3), LOAD_CPUS (4,5).
set -euo pipefail
build=${1:-build/release}
secs=${2:-5}
backend_cpu=${BACKEND_CPU:-2}
proxy_cpu=${PROXY_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}
here=$(cd "$(dirname "$0")" && pwd)
load="/usr/bin/python3 $here/grpc_load.py"

dir=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
. "$here/yardstick.sh"
need_packages python3-grpcio

taskset -c "$backend_cpu" $load serve >"$dir/backend" 2>&1 &
pids="$pids $!"
until grep -q '^port' "$dir/backend"; do sleep 0.1; done
backend=$(awk '/^port/ {print $2}' "$dir/backend")
front=$(free_port)
taskset -c "$proxy_cpu" "$build/bench/bench_proxy_serve" "$front" "$backend" 64 h2c >"$dir/proxy" &
proxy=$!
pids="$pids $proxy"
wait_port "$front" "$proxy"

# One figure, directly and through the proxy.
both() { # label mode argument
  direct=$(taskset -c "$load_cpus" $load "$2" "$backend" "$secs" "$3")
  proxied=$(taskset -c "$load_cpus" $load "$2" "$front" "$secs" "$3")
  echo "$1 direct:  $direct"
  echo "$1 proxied: $proxied"
}
both "bidi stream, window 64" stream 64
both "bidi stream, lock step" stream 1
both "unary" unary 64

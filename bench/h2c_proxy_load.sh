#!/bin/sh
# Proxied throughput to an HTTP/1.1 backend and to an HTTP/2 cleartext (h2c) backend, in one run:
# wrk drives bench_proxy_serve (one data-plane thread) in front of the one-thread yardstick
# (HTTP/1.1, from ../shared/perf/yardstick.c or YARDSTICK_SRC), then in front of nghttpd --no-tls
# serving a file of the same 19 bytes. Each backend is measured directly too (wrk, h2load), so a
# backend that is itself the limit shows. Prints requests per second of the one proxy thread and
# the proxy's CPU time per request (user and system, from /proc), which on a machine shared with
# other work is the steadier figure.
#
#   bench/h2c_proxy_load.sh [build dir (build/release)] [seconds (10)]
#
# Cores: BACKEND_CPU (2), PROXY_CPU (3), LOAD_CPUS (4,5).
set -eu
build=${1:-build/release}
secs=${2:-10}
backend_cpu=${BACKEND_CPU:-2}
proxy_cpu=${PROXY_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}

dir=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
. "$(dirname "$0")/yardstick.sh"
build_yardstick "$dir"
mkdir "$dir/site"
printf 'hello from backend\n' >"$dir/site/index.html"


# One backend: started on its core, measured directly with `direct` (a command taking the URL),
# then through the proxy. Prints one line per measurement.
measure() { # name protocol direct-command backend-command...
  name=$1
  protocol=$2
  direct_cmd=$3
  shift 3
  port=$(free_port)
  # shellcheck disable=SC2086
  taskset -c "$backend_cpu" "$@" "$port" >/dev/null 2>&1 &
  backend=$!
  pids="$pids $backend"
  wait_port "$port" "$backend"
  front=$(free_port)
  taskset -c "$proxy_cpu" "$build/bench/bench_proxy_serve" "$front" "$port" 64 "$protocol" \
    >"$dir/out.$name" &
  proxy=$!
  pids="$pids $proxy"
  while ! grep -q '^port' "$dir/out.$name"; do
    kill -0 "$proxy" || exit 1
    sleep 0.1
  done
  direct=$($direct_cmd "http://127.0.0.1:$port/index.html")
  taskset -c "$load_cpus" wrk -t2 -c64 -d2s "http://127.0.0.1:$front/index.html" >/dev/null
  before=$(ticks "$proxy")
  taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" --latency \
    "http://127.0.0.1:$front/index.html" >"$dir/proxied.$name"
  used=$(per_request "$before" "$(ticks "$proxy")" "$(requests <"$dir/proxied.$name")")
  conns=$(ss -Htn state established "( dport = :$port )" | wc -l)
  echo "$name backend direct: $direct req/s"
  echo "$name proxied, 1 proxy thread, wrk -t2 -c64: $(rps <"$dir/proxied.$name") req/s" \
    "  p99 $(p99 <"$dir/proxied.$name")   proxy CPU per request $used" \
    "  backend connections $conns"
  grep -E 'Non-2xx|Socket errors' "$dir/proxied.$name" || true
  kill "$proxy" "$backend"
  wait "$proxy" "$backend" 2>/dev/null || true
}

wrk_direct() {
  taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" "$1" | rps
}
h2load_direct() {
  taskset -c "$load_cpus" h2load -t2 -c64 -m10 -D"$secs" "$1" |
    awk '/^finished in/ {print $4}' | tr -d ','
}

measure http1 http1 wrk_direct "$dir/yardstick"
measure h2c h2c h2load_direct nghttpd --no-tls -d "$dir/site"

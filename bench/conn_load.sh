#!/bin/sh
# HTTP/2 against HTTP/1.1 on the same one-thread server, in one run: bench_conn_serve (a fixed
# response through the client connection code) pinned to one core, the load generators to
# others. Prints the requests per second of each and the ratio HTTP/2 / HTTP/1.1.
#
#   bench/conn_load.sh [build dir (build/release)] [seconds (10)]
#
# ROUNDS (default 1) repeats the four runs.
# Cores: SERVER_CPU (default 3) for the server, LOAD_CPUS (default 4,5) for wrk and h2load.
set -eu
build=${1:-build/release}
secs=${2:-10}
server_cpu=${SERVER_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}

dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null

taskset -c "$server_cpu" "$build/bench/bench_conn_serve" "$dir/cert.pem" "$dir/key.pem" \
  >"$dir/out" &
pid=$!
while ! grep -q '^ports' "$dir/out"; do
  kill -0 "$pid" || exit 1
  sleep 0.1
done
set -- $(cat "$dir/out")
http1=$2 h2c=$3 tls=$4

wrk_rps() { # url
  taskset -c "$load_cpus" wrk -t2 -c64 -d"${secs}s" "$1" | awk '/^Requests\/sec/ {print $2}'
}
h2load_rps() { # url
  taskset -c "$load_cpus" h2load -t2 -c16 -m32 -D"$secs" "$1" |
    awk '/^finished in/ {gsub(",", "", $4); print $4} / failed, / {if ($10 + $12 > 0) print "errors: " $0 > "/dev/stderr"}'
}

# Warm-up, so that neither side pays for first-touch costs.
taskset -c "$load_cpus" wrk -t2 -c64 -d2s "http://127.0.0.1:$http1/" >/dev/null
for round in $(seq "${ROUNDS:-1}"); do
  h1=$(wrk_rps "http://127.0.0.1:$http1/")
  h2=$(h2load_rps "http://127.0.0.1:$h2c/")
  h1tls=$(wrk_rps "https://127.0.0.1:$tls/")
  h2tls=$(h2load_rps "https://127.0.0.1:$tls/")
  echo "round $round"
  echo "  plain HTTP/1.1 wrk -t2 -c64:    $h1 req/s"
  echo "  plain HTTP/2 h2load -c16 -m32:  $h2 req/s   h2/h1 $(echo "$h2 $h1" | awk '{printf "%.2f", $1 / $2}')"
  echo "  TLS   HTTP/1.1 wrk -t2 -c64:    $h1tls req/s"
  echo "  TLS   HTTP/2 h2load -c16 -m32:  $h2tls req/s   h2/h1 $(echo "$h2tls $h1tls" | awk '{printf "%.2f", $1 / $2}')"
done

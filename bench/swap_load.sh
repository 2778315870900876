#!/usr/bin/env bash
# Traffic through the data plane while its configuration changes. The data plane (bench_swap)
# serves a Gateway "edge" on a plain and a TLS listener (offering h2), proxying to loopback
# backends, and a Gateway "other"; wrk -t2 -c32 over HTTP/1.1 keep-alive on both edge listeners
# and h2load over h2 on the TLS one run while N changes of one kind are applied at a fixed pace:
# live routing changes, endpoint switches between two backends, listener additions and removals
# on "other" (each starts a new generation), and renewals of edge's certificate. After every
# renewal, openssl s_client checks that the new certificate is the one served.
#
# Prints the requests and failures (non-2xx answers and socket errors) of each load per kind of
# change, and how many renewals were served at once. Then 100 keep-alive TLS clients whose
# ClientHello comes 0-300 ms after they connect (bench/straddle_clients.py), so that handshakes
# straddle the changes, run while N listener changes are applied 1 s apart and 35 s beyond; their
# requests and lost requests are printed. A benchmark, not a test: it never fails.
#
#   bench/swap_load.sh [seconds per kind] [changes per kind]      e.g. bench/swap_load.sh 20 10
#
# Environment: PRESET (build preset, default release), DP_CORES (default 2-3), LOAD_CORES (4-7),
# YARDSTICK (the backend's source, default shared/perf/yardstick.c beside the main checkout).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
changes=${2:-10}
preset=${PRESET:-release}
dp_cores=${DP_CORES:-2-3}
load_cores=${LOAD_CORES:-4-7}
yardstick_src=${YARDSTICK:-$(cd "$(git rev-parse --git-common-dir)/../.." && pwd)/shared/perf/yardstick.c}
plain=19021 tls=19022 other=19023 extra=19024 back1=19025 back2=19026

cmake --preset "$preset" >/dev/null
taskset -c 2-7 ninja -C "build/$preset" -j4 -l 8 bench_swap >/dev/null
work=$(mktemp -d)
cc -O2 -o "$work/yardstick" "$yardstick_src"

pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away CA and leaf certificates for localhost, each with its own random serial.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=swap-ca \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/san.ext"
leaf() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$work/san.ext" \
    -out "$work/$1.crt" 2>/dev/null
}
serial_of() { openssl x509 -noout -serial -in "$1"; }
served_serial() {
  openssl s_client -connect "127.0.0.1:$tls" </dev/null 2>/dev/null | openssl x509 -noout -serial
}
leaf start

taskset -c 4 "$work/yardstick" "$back1" >/dev/null &
pids+=($!)
taskset -c 5 "$work/yardstick" "$back2" >/dev/null &
pids+=($!)
mkfifo "$work/ctl"
NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$dp_cores" "build/$preset/bench/bench_swap" \
  "$plain" "$tls" "$other" "$extra" "$back1" "$back2" "$work/certs" \
  "$work/start.crt" "$work/start.key" <"$work/ctl" >"$work/dp.out" 2>"$work/dp.log" &
pids+=($!)
exec 3>"$work/ctl"
for _ in $(seq 300); do
  grep -q '^ready' "$work/dp.out" && curl -s -o /dev/null "http://127.0.0.1:$plain/" && break
  sleep 0.1
done
curl -sSf -o /dev/null "http://127.0.0.1:$plain/"
curl -sSfk -o /dev/null --http2 "https://127.0.0.1:$tls/"

# Sends one change and waits for the data plane's answer.
change() {
  local before
  before=$(wc -l <"$work/dp.out")
  echo "$*" >&3
  for _ in $(seq 600); do
    [ "$(wc -l <"$work/dp.out")" -gt "$before" ] && break
    sleep 0.05
  done
  tail -n 1 "$work/dp.out" | grep -q '^ok' || echo "  change '$*': $(tail -n 1 "$work/dp.out")" >&2
}

wrk_requests() { awk '/requests in/{print $1}' "$1"; }
wrk_failures() {
  awk '/Non-2xx/{n+=$NF} /Socket errors/{gsub(",", ""); n+=$4+$6+$8+$10} END{print n+0}' "$1"
}
h2_requests() { awk '/^requests:/{n+=$6} END{print n+0}' "$1"; }
h2_failures() { awk '/^requests:/{n+=$10} END{print n+0}' "$1"; }
# h2load's clients stop when the server sends GOAWAY and do not connect again, so the h2 load
# runs in two-second slices, each on new connections, to span every change.
h2_load() {
  local end=$((SECONDS + secs))
  : >"$work/h2"
  while [ "$SECONDS" -lt "$end" ]; do
    taskset -c "$load_cores" h2load -D 2 -c 8 -m 8 "https://127.0.0.1:$tls/" >>"$work/h2" 2>&1 ||
      true
  done
}

row() {
  local kind=$1 label=$2 pace served=-
  pace=$(echo "scale=3; $secs / ($changes + 1)" | bc)
  taskset -c "$load_cores" wrk -t2 -c32 -d"${secs}s" "http://127.0.0.1:$plain/" >"$work/plain" 2>&1 &
  local w1=$!
  taskset -c "$load_cores" wrk -t2 -c32 -d"${secs}s" "https://127.0.0.1:$tls/" >"$work/tls" 2>&1 &
  local w2=$!
  h2_load &
  local w3=$!
  local renewed=0
  for i in $(seq "$changes"); do
    sleep "$pace"
    case $kind in
      none) ;;
      renew)
        leaf "renew$i"
        change renew "$work/renew$i.crt" "$work/renew$i.key"
        [ "$(served_serial)" = "$(serial_of "$work/renew$i.crt")" ] && renewed=$((renewed + 1))
        ;;
      *) change "$kind" ;;
    esac
  done
  wait $w1 $w2 $w3 || true
  [ "$kind" = renew ] && served="$renewed/$changes"
  printf '| %-34s | %9s | %4s | %9s | %4s | %9s | %4s | %-7s |\n' "$label" \
    "$(wrk_requests "$work/plain")" "$(wrk_failures "$work/plain")" \
    "$(wrk_requests "$work/tls")" "$(wrk_failures "$work/tls")" \
    "$(h2_requests "$work/h2")" "$(h2_failures "$work/h2")" "$served"
}

echo "== ${secs}s of load per kind, $changes changes at a fixed pace ($preset build)"
printf '| %-34s | %9s | %4s | %9s | %4s | %9s | %4s | %-7s |\n' "change, $changes times under load" \
  "plain req" "fail" "TLS req" "fail" "h2 req" "fail" "renewed"
printf '|%s|\n' "------------------------------------|-----------|------|-----------|------|-----------|------|---------"
row none "none (baseline)"
row route "live routing change"
row endpoints "endpoint switch (two backends)"
row generation "listener change: new generation"
row renew "certificate renewal"

# The clients go on past the drain limit (30 s) of the last generation replaced, so that a
# connection an old generation kept serving is seen to the end.
python3 bench/straddle_clients.py "$tls" 100 $((changes + 35)) >"$work/straddle" &
straddling=$!
for _ in $(seq "$changes"); do
  sleep 1
  change generation
done
wait $straddling || true
echo "straddling TLS handshakes, $changes listener changes 1 s apart: $(cat "$work/straddle")"
grep -E 'WARN|ERROR' "$work/dp.log" | sort | uniq -c | sort -rn | head -5 || true

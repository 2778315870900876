#!/usr/bin/env bash
# New TLS connections per second on one core, side by side with HAProxy in one interleaved run, in
# the manner of ../shared/perf/peers.sh. Each server runs one thread pinned to SERVER_CORE and
# answers `return 200` by itself over TLS (tickets on, as the gateway sets them on its HTTPS
# listeners; HAProxy issues tickets by default); one instance of each per certificate kind:
#   ecdsa   a P-256 certificate
#   rsa     a 2048-bit RSA certificate
# The client is bench/handshake_load.c: THREADS blocking threads on LOAD_CORES, each making one
# TLS 1.3 connection after another with one HTTP/1.1 request and "Connection: close":
#   new     a full handshake every time (X25519 and the certificate's signature)
#   resume  offering the last ticket the server gave, so that every handshake after a thread's
#           first resumes (the script checks the share of resumed ones)
# Prints every round, the medians of connections/s, the server's CPU time per connection (user and
# system, from /proc: other work on a shared host stretches it less than the rate), the time from
# connect() to the first byte of the answer (p50 and p99) under that load, and the ratios
# morv/haproxy for every certificate kind and mode. Then the time to the first byte of a new
# connection as one client sees it with the server otherwise idle: one client thread, one
# connection after another, TTFB_SECS (2) per target.
#
#   bench/handshake_load.sh [build dir (build/release)] [rounds (3)] [seconds per run (5)]
#
# Cores: SERVER_CORE (2), LOAD_CORES (4-7), THREADS (32 client threads). HAProxy is only the
# load-test peer; it is installed from Debian when missing.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
here=$(cd "$(dirname "$0")" && pwd)
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
secs=${3:-5}
server_core=${SERVER_CORE:-2}
load_cores=${LOAD_CORES:-4-7}
threads=${THREADS:-32}
need_packages haproxy libssl-dev
[ -x "$build/bench/bench_dataplane" ] || { echo "missing $build/bench/bench_dataplane" >&2; exit 2; }

scratch
cc -O2 -pthread -o "$dir/load" "$here/handshake_load.c" -lssl -lcrypto
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=bench.test -days 1 \
  -keyout "$dir/rsa.key" -out "$dir/rsa.crt" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test -days 1 \
  -keyout "$dir/ecdsa.key" -out "$dir/ecdsa.crt" 2>/dev/null
for k in rsa ecdsa; do cat "$dir/$k.crt" "$dir/$k.key" >"$dir/$k.pem"; done

declare -A port pid
start() { # log command...
  local log=$1
  shift
  taskset -c "$server_core" "$@" >"$dir/$log.log" 2>&1 &
  pids+=($!)
  started=$!
}
for k in rsa ecdsa; do
  { read -r p_plain; read -r port[morv-$k]; read -r port[haproxy-$k]; } < <(free_port 3)
  { haproxy_head; cat <<CFG; } >"$dir/haproxy-$k.cfg"
frontend tls
    bind 127.0.0.1:${port[haproxy-$k]} ssl crt $dir/$k.pem alpn h2,http/1.1
    http-request return status 200 content-type text/plain string "hello from the data plane\n"
CFG
  start "haproxy-$k" haproxy -f "$dir/haproxy-$k.cfg" -db
  pid[haproxy-$k]=$started
  wait_port "${port[haproxy-$k]}" "$started" || { cat "$dir/haproxy-$k.log" >&2; exit 1; }
  NO_COLOR=1 SPDLOG_LEVEL=warn start "morv-$k" "$build/bench/bench_dataplane" "$p_plain" \
    "${port[morv-$k]}" "$dir/$k.crt" "$dir/$k.key"
  pid[morv-$k]=$started
  wait_port "${port[morv-$k]}" "$started" || { cat "$dir/morv-$k.log" >&2; exit 1; }
done

order=(haproxy-ecdsa morv-ecdsa haproxy-rsa morv-rsa)
for t in "${order[@]}"; do
  out=$("$dir/load" "${port[$t]}" 0.5 2 resume)
  grep -q ' errors 0$' <<<"$out" || { echo "$t: $out" >&2; exit 1; }
  awk '{exit !($4 > 0.5)}' <<<"$out" || echo "warning: $t resumes few handshakes: $out" >&2
done

echo "== one server thread on core $server_core; $threads client threads on $load_cores;" \
  "${secs}s runs, $rounds rounds"
echo "load before: $(uptime)"
: >"$dir/results"
for r in $(seq "$rounds"); do
  for mode in new resume; do
    for t in "${order[@]}"; do
      before=$(ticks "${pid[$t]}")
      out=$(taskset -c "$load_cores" "$dir/load" "${port[$t]}" "$secs" "$threads" "$mode")
      read -r _ cps _ resumed _ p50 _ p99 _ hs _ errors <<<"$out"
      # The client counts connections over exactly `secs`; the server's last ones end with it.
      cpu=$(per_request "$before" "$(ticks "${pid[$t]}")" \
        "$(awk -v c="$cps" -v s="$secs" 'BEGIN {printf "%.0f", c * s}')" | cut -d' ' -f1)
      echo "$mode $t $cps $resumed $p50 $p99 $hs $errors $cpu" >>"$dir/results"
      printf 'round %d  %-6s %-14s %7s conn/s  CPU %6s us/conn  resumed %s  ttfb p50 %5s us' \
        "$r" "$mode" "$t" "$cps" "$cpu" "$resumed" "$p50"
      printf '  p99 %6s us  errors %s\n' "$p99" "$errors"
    done
  done
done
echo "load after: $(uptime)"
: >"$dir/ttfb"
for t in "${order[@]}"; do
  out=$(taskset -c "$load_cores" "$dir/load" "${port[$t]}" "${TTFB_SECS:-2}" 1 new)
  read -r _ _ _ _ _ p50 _ p99 _ hs _ <<<"$out"
  echo "$t $p50 $p99 $hs" >>"$dir/ttfb"
done

/usr/bin/python3 - "$dir/results" "$dir/ttfb" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\nmedian over rounds")
for mode in ("new", "resume"):
    for kind in ("ecdsa", "rsa"):
        med, cpu = {}, {}
        for server in ("haproxy", "morv"):
            t = f"{server}-{kind}"
            sel = [r for r in rows if r[0] == mode and r[1] == t]
            med[server] = statistics.median(float(r[2]) for r in sel)
            p50 = statistics.median(float(r[4]) for r in sel)
            p99 = statistics.median(float(r[5]) for r in sel)
            cpu[server] = statistics.median(float(r[8]) for r in sel)
            print(f"  {mode:6s} {t:14s} {med[server]:8.0f} conn/s  CPU {cpu[server]:7.1f} us/conn"
                  f"  ttfb p50 {p50:6.0f} us  p99 {p99:6.0f} us  resumed {sel[0][3]}")
        print(f"  {mode:6s} {kind:5s} morv/haproxy {med['morv'] / med['haproxy']:.2f}"
              f"  CPU per connection morv/haproxy {cpu['morv'] / cpu['haproxy']:.2f}")
print("\nnew connection, one client thread, server otherwise idle")
for t, p50, p99, hs in (l.split() for l in open(sys.argv[2])):
    print(f"  {t:14s} ttfb p50 {float(p50):6.0f} us  p99 {float(p99):6.0f} us"
          f"  handshake p50 {float(hs):6.0f} us")
PY

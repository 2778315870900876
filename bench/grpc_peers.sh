#!/usr/bin/env bash
# gRPC calls through the data plane against the same backend reached directly, and beside HAProxy
# proxying gRPC (h2 in front, h2 behind), in one interleaved run. The backend is
# bench/grpc_echo.cpp, an h2c echo in C with nghttp2 (BACKEND_CORES, one copy per core), which
# answers every call with its own messages and "grpc-status: 0": it is not the limit, so that the
# ratio to direct is what the proxy costs. Targets:
#   direct          h2load to the backend
#   morv-proxy      bench_proxy_serve, h2c to the backend through its pool, on PROXY_CORES
#   haproxy-proxy   HAProxy (`proto h2` on both sides), on the same cores, as many threads
# Calls, made by h2load -c16 -m10 with prior knowledge (content-type application/grpc), one h2load
# thread per load core:
#   unary   one 32-byte message each way
#   stream  100 messages of 32 bytes from the client, echoed as they come, then the trailers
#           (a client- and server-streaming call; messages/s is 100 x calls/s)
# Prints every round, the median calls/s, p99 (from h2load's per-request log) and the proxies'
# CPU time per call (from /proc), the ratios to direct and morv/haproxy.
#
#   bench/grpc_peers.sh [build dir (build/release)] [rounds (3)] [seconds per run (5)]
#
# Cores: PROXY_CORES (2; the data plane starts a thread per core, HAProxy as many), BACKEND_CORES
# (6,7), LOAD_CORES (4,5). Where the backend is to be the limit of every target, the proxies get
# more cores than it (see bench/README.md):
#
#   PROXY_CORES=0-3 BACKEND_CORES=7 LOAD_CORES=4-6 bench/grpc_peers.sh build/bench 3 5
#
# BASE_BUILD, a second build directory (of the code before a change): its bench_proxy_serve runs
# beside the first as the target morv-base, on the same cores, interleaved with the others.
# HAProxy is only the load-test peer; it and h2load are installed from Debian
# when missing.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
here=$(cd "$(dirname "$0")" && pwd)
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
secs=${3:-5}
proxy_cores=${PROXY_CORES:-2}
backend_cores=${BACKEND_CORES:-6,7}
load_cores=${LOAD_CORES:-4,5}
need_packages haproxy nghttp2-client libnghttp2-dev
[ -x "$build/bench/bench_proxy_serve" ] || { echo "missing $build/bench/bench_proxy_serve" >&2; exit 2; }
count() { tr ',' '\n' <<<"$1" | awk -F- '{n += ($2 == "" ? 1 : $2 - $1 + 1)} END {print n}'; }
load_threads=$(count "$load_cores")

scratch
grpc_echo_and_bodies "$here"

{ read -r p_backend; read -r p_plain; read -r p_hap; read -r p_base; } < <(free_port 4)
taskset -c "$backend_cores" "$dir/echo" "$p_backend" "$(count "$backend_cores")" \
  >"$dir/echo.log" 2>&1 &
pids+=($!)
wait_port "$p_backend" "${pids[-1]}" || { cat "$dir/echo.log" >&2; exit 1; }
NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$proxy_cores" "$build/bench/bench_proxy_serve" \
  "$p_plain" "$p_backend" 64 h2c >"$dir/morv.log" 2>&1 &
pids+=($!)
morv=$!
wait_port "$p_plain" "$morv" || { cat "$dir/morv.log" >&2; exit 1; }
declare -A port=([direct]=$p_backend [morv-proxy]=$p_plain [haproxy-proxy]=$p_hap)
declare -A pid=([morv-proxy]=$morv)
order=(direct morv-proxy haproxy-proxy)
if [ -n "${BASE_BUILD:-}" ]; then
  NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$proxy_cores" "$BASE_BUILD/bench/bench_proxy_serve" \
    "$p_base" "$p_backend" 64 h2c >"$dir/base.log" 2>&1 &
  pids+=($!)
  base=$!
  wait_port "$p_base" "$base" || { cat "$dir/base.log" >&2; exit 1; }
  port[morv-base]=$p_base
  pid[morv-base]=$base
  order=(direct morv-base morv-proxy haproxy-proxy)
fi
{
  haproxy_head "$(count "$proxy_cores")"
  cat <<CFG
frontend grpc
    bind 127.0.0.1:$p_hap proto h2
    default_backend be
backend be
    http-reuse always
    server s1 127.0.0.1:$p_backend proto h2
CFG
} >"$dir/haproxy.cfg"
taskset -c "$proxy_cores" haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
pids+=($!)
hap=$!
wait_port "$p_hap" "$hap" || { cat "$dir/haproxy.log" >&2; exit 1; }

pid[haproxy-proxy]=$hap

call() { # target kind -> "calls/s p99_ms cpu_us_per_call"
  local t=$1 before=
  [ -z "${pid[$t]:-}" ] || before=$(ticks "${pid[$t]}")
  local out
  # h2load adds to a log file that exists: each call's p99 must come from its own calls only.
  rm -f "$dir/h2.log"
  out=$(taskset -c "$load_cores" h2load -t"$load_threads" -c16 -m10 -D "$secs" --warm-up-time=1 \
    --log-file="$dir/h2.log" -d "$dir/$2" -H 'content-type: application/grpc' -H 'te: trailers' \
    "http://127.0.0.1:${port[$t]}/bench.Svc/Echo" 2>&1)
  local failed done_calls cpu=-
  failed=$(awk '/^requests:/{print $10}' <<<"$out")
  done_calls=$(awk '/^requests:/{print $8}' <<<"$out")
  [ "$failed" = 0 ] || { echo "h2load saw $failed failed calls against $t:" >&2; echo "$out" >&2; }
  [ -z "$before" ] || cpu=$(per_request "$before" "$(ticks "${pid[$t]}")" "$done_calls" | cut -d' ' -f1)
  local p99
  p99=$(awk '{print $3}' "$dir/h2.log" | sort -n |
    awk '{a[NR]=$1} END{i=int(NR*0.99); if (i<1) i=1; printf "%.2f", a[i]/1000}')
  echo "$(awk '/^finished in/{gsub(",", "", $4); print $4}' <<<"$out") $p99 $cpu"
}

for t in "${order[@]}"; do
  out=$(h2load -n 4 -c 1 -d "$dir/stream" -H 'content-type: application/grpc' \
    "http://127.0.0.1:${port[$t]}/bench.Svc/Echo" 2>&1)
  grep -q '4 succeeded' <<<"$out" || { echo "$t does not answer gRPC calls:" >&2; echo "$out" >&2; exit 1; }
done

echo "== proxies on $proxy_cores, backend on $backend_cores," \
  "h2load -t$load_threads -c16 -m10 on $load_cores;" \
  "${secs}s runs, $rounds rounds"
echo "load before: $(uptime)"
: >"$dir/results"
for r in $(seq "$rounds"); do
  for kind in unary stream; do
    for t in "${order[@]}"; do
      read -r cps p99 cpu < <(call "$t" "$kind")
      echo "$kind $t $cps $p99 $cpu" >>"$dir/results"
      printf 'round %d  %-6s %-14s %9s calls/s  p99 %6s ms  CPU %s us/call\n' \
        "$r" "$kind" "$t" "$cps" "$p99" "$cpu"
    done
  done
done
echo "load after: $(uptime)"

/usr/bin/python3 - "$dir/results" "${order[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\nmedian over rounds")
for kind in ("unary", "stream"):
    med = {}
    for t in sys.argv[2:]:
        sel = [r for r in rows if r[0] == kind and r[1] == t]
        med[t] = statistics.median(float(r[2]) for r in sel)
        cpu = [float(r[4]) for r in sel if r[4] != "-"]
        cpu_text = f"  CPU {statistics.median(cpu):6.1f} us/call" if cpu else ""
        per = 100 if kind == "stream" else 1
        print(f"  {kind:6s} {t:14s} {med[t]:9.0f} calls/s ({med[t] * per:10.0f} messages/s)"
              f"  p99 {', '.join(r[3] for r in sel)} ms{cpu_text}")
    print(f"  {kind:6s} morv/direct {med['morv-proxy'] / med['direct']:.2f}  "
          f"haproxy/direct {med['haproxy-proxy'] / med['direct']:.2f}  "
          f"morv/haproxy {med['morv-proxy'] / med['haproxy-proxy']:.2f}"
          + (f"  morv/morv-base {med['morv-proxy'] / med['morv-base']:.2f}"
             if "morv-base" in med else ""))
PY

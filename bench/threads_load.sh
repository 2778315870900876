#!/usr/bin/env bash
# Thread scaling of the data plane against HAProxy, in one interleaved run.
#
# For each thread count T (1, 2, 4 by default) the data plane runs pinned to T cores (it starts
# as many worker threads as its affinity mask allows) and HAProxy runs with `nbthread T` on the
# same T cores; both are loaded in turn by wrk over keep-alive HTTP/1.1, the rounds interleaving
# every target so that a change of the host's speed hits all of them alike. Targets per T:
#   yardstick-T      T copies of the one-thread yardstick on the same cores: what the load
#                    generator can drive there (a server that does nothing else)
#   morv-T           the data plane answering a built-in `return 200`    (bench_dataplane)
#   haproxy-T        HAProxy answering 200 by itself
#   morv-proxy-T     the data plane proxying with its pool to the backend (bench_proxy_serve)
#   haproxy-proxy-T  HAProxy proxying with keep-alive to the backend
#   base-proxy-T     morv-proxy-T from another build (BASE), for a before/after in one run
# The backend of both proxies is one copy of the yardstick per backend core, on one port.
# The cores of a run are kept apart: servers on the first T of SERVER_CORES, wrk for the direct
# targets on LOAD_CORES (one wrk thread per core), and for the proxied ones on PROXY_LOAD_CORES,
# beside the backend on BACKEND_CORES.
#
#   bench/threads_load.sh [BUILD_DIR (build/release)] [rounds (3)] [seconds per run (5)]
#     BUILD_DIR holds bench/bench_dataplane and bench/bench_proxy_serve of an optimised build
#     (cmake --preset release && cmake --build --preset release --target bench_dataplane
#     bench_proxy_serve).
# Environment: THREADS ("1 2 4"), SERVER_CORES ("0-3"), LOAD_CORES ("4-7"), BACKEND_CORES
# ("4,5"), PROXY_LOAD_CORES ("6,7"), CONNECTIONS (64 per thread of the server, so that every
# thread has work), TOTAL_CONNECTIONS (when set, this many at every T instead), KINDS (the targets
# to load, "yardstick morv haproxy morv-proxy haproxy-proxy"), YARDSTICK_SRC as for the other load
# scripts, BASE (a second build directory, whose bench_proxy_serve is the base-proxy target).
# bench/tail_load.sh runs it at 64 and at 1000 connections for the proxied p99.
# Prints the machine's load before and after, the median requests/s, p99 and server CPU time per
# request (from /proc: other work on the host stretches it less than throughput) per target,
# morv/haproxy per T, each one's scaling against its own 1-thread figure, and the last T over
# the first.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
secs=${3:-5}
threads=${THREADS:-1 2 4}
server_cores=${SERVER_CORES:-0-3}
load_cores=${LOAD_CORES:-4-7}
backend_cores=${BACKEND_CORES:-4,5}
proxy_load_cores=${PROXY_LOAD_CORES:-6,7}
per_thread=${CONNECTIONS:-64}
total=${TOTAL_CONNECTIONS:-}
kinds=${KINDS:-yardstick morv haproxy morv-proxy haproxy-proxy}
for b in bench_dataplane bench_proxy_serve; do
  [ -x "$build/bench/$b" ] || { echo "missing $build/bench/$b" >&2; exit 2; }
done
command -v wrk >/dev/null && command -v haproxy >/dev/null ||
  { echo "wrk and haproxy are needed (apt-get install wrk haproxy)" >&2; exit 2; }

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$dir"; }
trap cleanup EXIT
build_yardstick_mt "$dir"

# The first `n` cores of a taskset list such as "0-3" or "0,2,4,6".
first_cores() { # list n
  /usr/bin/python3 -c '
import sys
cores = []
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    cores += range(int(lo), int(hi or lo) + 1)
n = int(sys.argv[2])
if len(cores) < n: sys.exit("not enough cores in " + sys.argv[1])
print(",".join(map(str, cores[:n])))' "$1" "$2"
}
# The number of cores in a taskset list.
count_cores() { # list
  /usr/bin/python3 -c '
import sys
print(sum(int(hi or lo) - int(lo) + 1 for lo, _, hi in (p.partition("-") for p in sys.argv[1].split(","))))' "$1"
}

start() { local cores=$1; shift; taskset -c "$cores" "$@" >"$dir/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }

backend_port=$(free_port)
start "$backend_cores" "$dir/yardstick_mt" "$backend_port" "$(count_cores "$backend_cores")"
wait_port "$backend_port" "${pids[-1]}"

declare -A url conns cores_of pid_of
order=()
for t in $threads; do
  cores=$(first_cores "$server_cores" "$t")
  { read -r p_ref; read -r p_morv; read -r p_morv_proxy; read -r p_hap; read -r p_hap_proxy; } \
    < <(free_port 5)
  start "$cores" "$dir/yardstick_mt" "$p_ref" "$t"
  {
    haproxy_head "$t"
    cat <<CFG
frontend direct
    bind 127.0.0.1:$p_hap
    http-request return status 200 content-type text/plain string "hello from backend\n"
CFG
    haproxy_proxy_tail "$backend_port" "127.0.0.1:$p_hap_proxy"
  } >"$dir/haproxy-$t.cfg"
  start "$cores" haproxy -f "$dir/haproxy-$t.cfg" -db
  pid_of[haproxy-$t]=${pids[-1]}
  pid_of[haproxy-proxy-$t]=${pids[-1]}
  NO_COLOR=1 SPDLOG_LEVEL=warn start "$cores" "$build/bench/bench_dataplane" "$p_morv"
  pid_of[morv-$t]=${pids[-1]}
  NO_COLOR=1 SPDLOG_LEVEL=warn start "$cores" "$build/bench/bench_proxy_serve" "$p_morv_proxy" \
    "$backend_port" 64
  pid_of[morv-proxy-$t]=${pids[-1]}
  if [ -n "${BASE:-}" ]; then
    p_base=$(free_port)
    NO_COLOR=1 SPDLOG_LEVEL=warn start "$cores" "$BASE/bench/bench_proxy_serve" "$p_base" \
      "$backend_port" 64
    pid_of[base-proxy-$t]=${pids[-1]}
    url[base-proxy-$t]="http://127.0.0.1:$p_base/"
  fi
  url[yardstick-$t]="http://127.0.0.1:$p_ref/"
  url[morv-$t]="http://127.0.0.1:$p_morv/"
  url[haproxy-$t]="http://127.0.0.1:$p_hap/"
  url[morv-proxy-$t]="http://127.0.0.1:$p_morv_proxy/"
  url[haproxy-proxy-$t]="http://127.0.0.1:$p_hap_proxy/"
  for k in $kinds; do
    order+=("$k-$t")
    conns[$k-$t]=${total:-$((per_thread * t))}
    cores_of[$k-$t]=$load_cores
  done
  cores_of[morv-proxy-$t]=$proxy_load_cores
  cores_of[haproxy-proxy-$t]=$proxy_load_cores
  cores_of[base-proxy-$t]=$proxy_load_cores
done
ulimit -n "$(ulimit -Hn)"
for k in "${order[@]}"; do
  for _ in $(seq 100); do curl -fs -o /dev/null "${url[$k]}" && break; sleep 0.1; done
  curl -fs -o /dev/null "${url[$k]}" || { echo "$k does not answer at ${url[$k]}" >&2; exit 1; }
done

echo "load before: $(uptime)"
: >"$dir/results"
for r in $(seq "$rounds"); do
  for k in "${order[@]}"; do
    wrk_threads=$(count_cores "${cores_of[$k]}")
    pid=${pid_of[$k]:-}
    [ -z "$pid" ] || before=$(ticks "$pid")
    out=$(taskset -c "${cores_of[$k]}" wrk -t"$wrk_threads" -c"${conns[$k]}" -d"${secs}s" --latency \
      "${url[$k]}" 2>&1)
    rps=$(rps <<<"$out")
    p99=$(p99 <<<"$out")
    # The server's CPU time per request: a figure that other work on the machine only stretches.
    cpu=-
    [ -z "$pid" ] || cpu=$(per_request "$before" "$(ticks "$pid")" "$(requests <<<"$out")" | cut -d' ' -f1)
    echo "$k $rps $p99 $cpu" >>"$dir/results"
    printf 'round %d  %-18s %10s req/s  p99 %-9s CPU %s us/request\n' "$r" "$k" "$rps" "$p99" "$cpu"
  done
done

echo "load after: $(uptime)"

/usr/bin/python3 - "$dir/results" "$threads" "$kinds" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
threads = sys.argv[2].split()
kinds = sys.argv[3].split()
med, cpu = {}, {}
print("\nmedian over rounds")
for t in threads:
    for k in kinds:
        key = f"{k}-{t}"
        v = [float(r[1]) for r in rows if r[0] == key]
        p = [r[2] for r in rows if r[0] == key]
        c = [float(r[3]) for r in rows if r[0] == key and r[3] != "-"]
        med[key] = statistics.median(v) if v else float("nan")
        cpu[key] = statistics.median(c) if c else float("nan")
        print(f"  {key:18s} {med[key]:10.0f} req/s   CPU {cpu[key]:5.1f} us/request   p99 {', '.join(p)}")
def ratio(a, b): return med.get(a, float("nan")) / med[b] if med.get(b) else float("nan")
first = threads[0]
print(f"\n{'threads':>7s} {'morv/haproxy':>13s} {'proxy/proxy':>12s} {'morv/yardstick':>15s}"
      + "".join(f" {k + ' xT':>16s}" for k in kinds))
for t in threads:
    print(f"{t:>7s} {ratio(f'morv-{t}', f'haproxy-{t}'):13.2f} "
          f"{ratio(f'morv-proxy-{t}', f'haproxy-proxy-{t}'):12.2f} "
          f"{ratio(f'morv-{t}', f'yardstick-{t}'):15.2f}"
          + "".join(f" {ratio(f'{k}-{t}', f'{k}-{first}'):16.2f}" for k in kinds))
last = threads[-1]
print(f"\n{last} threads over {first}: morv {ratio(f'morv-{last}', f'morv-{first}'):.2f}x, "
      f"morv-proxy {ratio(f'morv-proxy-{last}', f'morv-proxy-{first}'):.2f}x "
      f"(HAProxy {ratio(f'haproxy-{last}', f'haproxy-{first}'):.2f}x, "
      f"{ratio(f'haproxy-proxy-{last}', f'haproxy-proxy-{first}'):.2f}x; "
      f"yardstick {ratio(f'yardstick-{last}', f'yardstick-{first}'):.2f}x)")
print(f"CPU per request, {last} threads over {first}: "
      + ", ".join(f"{k} {cpu[f'{k}-{last}'] / cpu[f'{k}-{first}']:.2f}x" for k in kinds
                  if k != "yardstick"))
PY

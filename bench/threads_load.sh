#!/usr/bin/env bash
# Thread scaling of the data plane against HAProxy, in one interleaved run.
#
# For each thread count T (1, 2, 4 by default) the data plane runs pinned to T cores (it starts
# as many worker threads as its affinity mask allows) and HAProxy runs with `nbthread T` on the
# same T cores; both are loaded in turn by wrk over keep-alive HTTP/1.1, the rounds interleaving
# every target so that a change of the host's speed hits all of them alike. Targets per T:
#   morv-T           the data plane answering a built-in `return 200`    (bench_dataplane)
#   haproxy-T        HAProxy answering 200 by itself
#   morv-proxy-T     the data plane proxying with its pool to the backend (bench_proxy_serve)
#   haproxy-proxy-T  HAProxy proxying with keep-alive to the backend
# The backend of both proxies is the one-thread yardstick on cores of its own.
#
#   bench/threads_load.sh [BUILD_DIR (build/release)] [rounds (3)] [seconds per run (5)]
#     BUILD_DIR holds bench/bench_dataplane and bench/bench_proxy_serve of an optimised build
#     (cmake --preset release && cmake --build --preset release --target bench_dataplane
#     bench_proxy_serve).
# Environment: THREADS ("1 2 4"), SERVER_CORES (first cores of the servers, "0-3": T threads use
# the first T of them), BACKEND_CORES ("4"), LOAD_CORES ("5-7"), CONNECTIONS (64 per thread
# of the server, so that every thread has work), YARDSTICK_SRC as for the other load scripts.
# Prints the median requests/s and p99 per target, morv/haproxy per T and each one's scaling
# against its own 1-thread figure.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
secs=${3:-5}
threads=${THREADS:-1 2 4}
server_cores=${SERVER_CORES:-0-3}
backend_cores=${BACKEND_CORES:-4}
load_cores=${LOAD_CORES:-5-7}
per_thread=${CONNECTIONS:-64}
for b in bench_dataplane bench_proxy_serve; do
  [ -x "$build/bench/$b" ] || { echo "missing $build/bench/$b" >&2; exit 2; }
done
command -v wrk >/dev/null && command -v haproxy >/dev/null ||
  { echo "wrk and haproxy are needed (apt-get install wrk haproxy)" >&2; exit 2; }

dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; [ -n "${KEEP:-}" ] || rm -rf "$dir"; }
trap cleanup EXIT
build_yardstick "$dir"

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

start() { local cores=$1; shift; taskset -c "$cores" "$@" >"$dir/$(basename "$1").$RANDOM.log" 2>&1 & pids+=($!); }

backend_port=$(free_port)
start "$backend_cores" "$dir/yardstick" "$backend_port"
wait_port "$backend_port" "${pids[-1]}"

declare -A url conns
order=()
for t in $threads; do
  cores=$(first_cores "$server_cores" "$t")
  { read -r p_morv; read -r p_morv_proxy; read -r p_hap; read -r p_hap_proxy; } < <(free_port 4)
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
  NO_COLOR=1 SPDLOG_LEVEL=warn start "$cores" "$build/bench/bench_dataplane" "$p_morv"
  NO_COLOR=1 SPDLOG_LEVEL=warn start "$cores" "$build/bench/bench_proxy_serve" "$p_morv_proxy" \
    "$backend_port" 64
  url[morv-$t]="http://127.0.0.1:$p_morv/"
  url[haproxy-$t]="http://127.0.0.1:$p_hap/"
  url[morv-proxy-$t]="http://127.0.0.1:$p_morv_proxy/"
  url[haproxy-proxy-$t]="http://127.0.0.1:$p_hap_proxy/"
  for k in morv haproxy morv-proxy haproxy-proxy; do
    order+=("$k-$t")
    conns[$k-$t]=$((per_thread * t))
  done
done
for k in "${order[@]}"; do
  for _ in $(seq 100); do curl -fs -o /dev/null "${url[$k]}" && break; sleep 0.1; done
  curl -fs -o /dev/null "${url[$k]}" || { echo "$k does not answer at ${url[$k]}" >&2; exit 1; }
done

: >"$dir/results"
for r in $(seq "$rounds"); do
  for k in "${order[@]}"; do
    out=$(taskset -c "$load_cores" wrk -t3 -c"${conns[$k]}" -d"${secs}s" --latency "${url[$k]}" 2>&1)
    rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
    p99=$(awk '$1=="99%"{print $2}' <<<"$out")
    echo "$k $rps $p99" >>"$dir/results"
    printf 'round %d  %-18s %10s req/s  p99 %s\n' "$r" "$k" "$rps" "$p99"
  done
done

/usr/bin/python3 - "$dir/results" "$threads" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
threads = sys.argv[2].split()
med = {}
print("\nmedian over rounds")
for t in threads:
    for k in ["morv", "haproxy", "morv-proxy", "haproxy-proxy"]:
        key = f"{k}-{t}"
        v = [float(r[1]) for r in rows if r[0] == key]
        p = [r[2] for r in rows if r[0] == key]
        med[key] = statistics.median(v)
        print(f"  {key:18s} {med[key]:10.0f} req/s   p99 {', '.join(p)}")
def ratio(a, b): return med[a] / med[b] if med.get(b) else float("nan")
first = threads[0]
print(f"\n{'threads':>7s} {'morv/haproxy':>13s} {'proxy/proxy':>12s} {'morv xT':>8s} {'haproxy xT':>11s} {'morv-proxy xT':>14s} {'haproxy-proxy xT':>17s}")
for t in threads:
    print(f"{t:>7s} {ratio(f'morv-{t}', f'haproxy-{t}'):13.2f} "
          f"{ratio(f'morv-proxy-{t}', f'haproxy-proxy-{t}'):12.2f} "
          f"{ratio(f'morv-{t}', f'morv-{first}'):8.2f} {ratio(f'haproxy-{t}', f'haproxy-{first}'):11.2f} "
          f"{ratio(f'morv-proxy-{t}', f'morv-proxy-{first}'):14.2f} "
          f"{ratio(f'haproxy-proxy-{t}', f'haproxy-proxy-{first}'):17.2f}")
PY

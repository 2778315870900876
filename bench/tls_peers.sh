#!/usr/bin/env bash
# HTTPS in front, plain HTTP/1.1 behind, side by side with HAProxy in one interleaved run, in the
# manner of ../shared/perf/peers.sh: each proxy runs one thread on one pinned core, terminates TLS
# (ALPN h2 and http/1.1) and proxies with keep-alive to the same one-thread yardstick backend on
# its own core. Targets:
#   haproxy-proxy   HAProxy, one thread
#   morv-proxy      the data plane with its connection pool (bench_proxy_serve with a TLS port)
# Clients, in turn for each target in every round:
#   h1   wrk -t2 -c64 over TLS (HTTP/1.1, kept alive)
#   h2   h2load -t2 -c16 -m4 over TLS (h2): 64 streams at once, as many as wrk's connections
#
#   bench/tls_peers.sh [build dir (build/release)] [rounds (5)] [seconds per run (5)]
#
# Cores: SERVER_CORE (2), BACKEND_CORE (3), LOAD_CORES (4,5); H2_ARGS replaces "-c16 -m4".
# Prints every round, the median requests/s and p99 per target and client, and the ratios
# morv-proxy/haproxy-proxy. The test certificate is made with openssl in a temporary folder.
# HAProxy is only the load-test peer; it, wrk and h2load are installed from Debian when missing.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-5}
secs=${3:-5}
server_core=${SERVER_CORE:-2}
backend_core=${BACKEND_CORE:-3}
load_cores=${LOAD_CORES:-4,5}
h2_args=${H2_ARGS:--c16 -m4}
need_packages haproxy wrk nghttp2-client
[ -x "$build/bench/bench_proxy_serve" ] || { echo "missing $build/bench/bench_proxy_serve" >&2; exit 2; }

scratch
build_yardstick "$dir"
self_signed "$dir"
{ read -r p_backend; read -r p_plain; read -r p_morv; read -r p_hap; } < <(free_port 4)
haproxy_proxy "$p_backend" "127.0.0.1:$p_hap" ssl crt "$dir/both.pem" alpn h2,http/1.1 \
  >"$dir/haproxy.cfg"

start() { # core log command...
  local core=$1 log=$2
  shift 2
  taskset -c "$core" "$@" >"$dir/$log.log" 2>&1 &
  pids+=($!)
  started=$!
}
start "$backend_core" backend "$dir/yardstick" "$p_backend"
wait_port "$p_backend" "$started" || { cat "$dir/backend.log" >&2; exit 1; }
start "$server_core" haproxy haproxy -f "$dir/haproxy.cfg" -db
wait_port "$p_hap" "$started" || { cat "$dir/haproxy.log" >&2; exit 1; }
NO_COLOR=1 SPDLOG_LEVEL=warn start "$server_core" morv "$build/bench/bench_proxy_serve" \
  "$p_plain" "$p_backend" 64 "$p_morv" "$dir/cert.pem" "$dir/key.pem"
wait_port "$p_morv" "$started" || { cat "$dir/morv.log" >&2; exit 1; }

declare -A url=([haproxy-proxy]="https://127.0.0.1:$p_hap/" [morv-proxy]="https://127.0.0.1:$p_morv/")
order=(haproxy-proxy morv-proxy)
for t in "${order[@]}"; do
  out=$(h2load -n 1 -c 1 "${url[$t]}" 2>&1)
  grep -q '^requests: 1 total, 1 started, 1 done, 1 succeeded' <<<"$out" ||
    { echo "$t does not answer over h2 at ${url[$t]}:" >&2; echo "$out" >&2; exit 1; }
  grep -q 'Application protocol: h2' <<<"$out" || { echo "$t did not choose h2" >&2; exit 1; }
  curl -kfs --http1.1 -o /dev/null "${url[$t]}" ||
    { echo "$t does not answer over HTTP/1.1 at ${url[$t]}" >&2; exit 1; }
done

h1() { # url -> "rps p99"
  local out
  out=$(taskset -c "$load_cores" wrk -t2 -c64 -d"${secs}s" --latency "$1" 2>&1)
  grep -q 'Non-2xx\|Socket errors' <<<"$out" && { echo "wrk saw errors:" >&2; echo "$out" >&2; }
  echo "$(awk '/Requests\/sec/{print $2}' <<<"$out") $(awk '$1=="99%"{print $2}' <<<"$out")"
}
h2() { # url -> "rps p99"
  local out
  # shellcheck disable=SC2086
  out=$(taskset -c "$load_cores" h2load -t2 $h2_args -D "$secs" --warm-up-time=1 \
    --log-file="$dir/h2.log" "$1" 2>&1)
  local failed
  failed=$(awk '/^requests:/{print $10}' <<<"$out")
  [ "$failed" = 0 ] || { echo "h2load saw $failed failed requests:" >&2; echo "$out" >&2; }
  # The log holds one line per request: start, status, microseconds to complete.
  local p99
  p99=$(awk '{print $3}' "$dir/h2.log" | sort -n |
    awk '{a[NR]=$1} END{i=int(NR*0.99); if (i<1) i=1; printf "%.2fms", a[i]/1000}')
  echo "$(awk '/^finished in/{gsub(",", "", $4); print $4}' <<<"$out") $p99"
}

echo "== TLS in front, HTTP/1.1 behind; proxies on core $server_core, backend on core $backend_core," \
  "load on $load_cores, ${secs}s runs, $rounds rounds"
echo "   h1: wrk -t2 -c64 over TLS    h2: h2load -t2 $h2_args over TLS"
: >"$dir/results"
for r in $(seq "$rounds"); do
  for client in h1 h2; do
    for t in "${order[@]}"; do
      read -r rps p99 < <("$client" "${url[$t]}")
      echo "$client $t $rps $p99" >>"$dir/results"
      printf 'round %d  %s %-14s %10s req/s  p99 %s\n' "$r" "$client" "$t" "$rps" "$p99"
    done
  done
done

/usr/bin/python3 - "$dir/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\nmedian over rounds")
for client in ("h1", "h2"):
    med = {}
    for t in ("haproxy-proxy", "morv-proxy"):
        v = [float(r[2]) for r in rows if r[0] == client and r[1] == t]
        p = [r[3] for r in rows if r[0] == client and r[1] == t]
        med[t] = statistics.median(v)
        print(f"  {client} {t:14s} {med[t]:10.0f} req/s   p99 {', '.join(p)}")
    ratio = med["morv-proxy"] / med["haproxy-proxy"] if med["haproxy-proxy"] else float("nan")
    print(f"  {client} morv-proxy/haproxy-proxy {ratio:.2f}")
PY

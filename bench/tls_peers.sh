#!/usr/bin/env bash
# HTTPS in front, plain HTTP/1.1 behind, side by side with HAProxy in one interleaved run, in the
# manner of ../shared/perf/peers.sh: each proxy runs T threads on T pinned cores (one by
# default), terminates TLS (ALPN h2 and http/1.1) and proxies with keep-alive to the same
# yardstick backend on cores of its own. Targets, for each T:
#   haproxy-proxy-T   HAProxy, `nbthread T`
#   morv-proxy-T      the data plane with its connection pool (bench_proxy_serve with a TLS port)
# Clients, in turn for each target in every round:
#   h1   wrk -t2 -c64T over TLS (HTTP/1.1, kept alive)
#   h2   h2load -t2 -c16T -m4 over TLS (h2): as many streams at once as wrk's connections
#
#   bench/tls_peers.sh [build dir (build/release)] [rounds (5)] [seconds per run (5)]
#
# THREADS ("1") lists the thread counts T to measure: both proxies then run T threads (HAProxy
# `nbthread T`; the data plane starts a thread per core of its affinity mask) on the first T of
# SERVER_CORES, and the targets of every T are interleaved in each round.
# Cores with THREADS=1: SERVER_CORES (2), BACKEND_CORES (3), LOAD_CORES (4,5); with more threads:
# SERVER_CORES (0-3), BACKEND_CORES (4,5; one yardstick copy per core), LOAD_CORES (6,7).
# H2_ARGS replaces "-c16 -m4" (at T threads "-c16T -m4").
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
threads=${THREADS:-1}
if [ "$threads" = 1 ]; then
  server_cores=${SERVER_CORES:-${SERVER_CORE:-2}}
  backend_cores=${BACKEND_CORES:-${BACKEND_CORE:-3}}
  load_cores=${LOAD_CORES:-4,5}
else
  server_cores=${SERVER_CORES:-0-3}
  backend_cores=${BACKEND_CORES:-4,5}
  load_cores=${LOAD_CORES:-6,7}
fi
h2_args=${H2_ARGS:-}
need_packages haproxy wrk nghttp2-client
[ -x "$build/bench/bench_proxy_serve" ] || { echo "missing $build/bench/bench_proxy_serve" >&2; exit 2; }

scratch
build_yardstick_mt "$dir"
self_signed "$dir"
# The first `n` cores of a taskset list such as "0-3" or "0,2,4,6", and the number of cores in one.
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
count_cores() { # list
  /usr/bin/python3 -c '
import sys
print(sum(int(hi or lo) - int(lo) + 1 for lo, _, hi in (p.partition("-") for p in sys.argv[1].split(","))))' "$1"
}

start() { # cores log command...
  local cores=$1 log=$2
  shift 2
  taskset -c "$cores" "$@" >"$dir/$log.log" 2>&1 &
  pids+=($!)
  started=$!
}
p_backend=$(free_port)
start "$backend_cores" backend "$dir/yardstick_mt" "$p_backend" "$(count_cores "$backend_cores")"
wait_port "$p_backend" "$started" || { cat "$dir/backend.log" >&2; exit 1; }

declare -A url h2_of
order=()
for t in $threads; do
  cores=$(first_cores "$server_cores" "$t")
  { read -r p_plain; read -r p_morv; read -r p_hap; } < <(free_port 3)
  { haproxy_head "$t"; haproxy_proxy_tail "$p_backend" "127.0.0.1:$p_hap" ssl crt "$dir/both.pem" \
    alpn h2,http/1.1; } >"$dir/haproxy-$t.cfg"
  start "$cores" "haproxy-$t" haproxy -f "$dir/haproxy-$t.cfg" -db
  wait_port "$p_hap" "$started" || { cat "$dir/haproxy-$t.log" >&2; exit 1; }
  NO_COLOR=1 SPDLOG_LEVEL=warn start "$cores" "morv-$t" "$build/bench/bench_proxy_serve" \
    "$p_plain" "$p_backend" 64 "$p_morv" "$dir/cert.pem" "$dir/key.pem"
  wait_port "$p_morv" "$started" || { cat "$dir/morv-$t.log" >&2; exit 1; }
  url[haproxy-proxy-$t]="https://127.0.0.1:$p_hap/"
  url[morv-proxy-$t]="https://127.0.0.1:$p_morv/"
  h2_of[haproxy-proxy-$t]=${h2_args:--c$((16 * t)) -m4}
  h2_of[morv-proxy-$t]=${h2_args:--c$((16 * t)) -m4}
  order+=("haproxy-proxy-$t" "morv-proxy-$t")
done
for t in "${order[@]}"; do
  out=$(h2load -n 1 -c 1 "${url[$t]}" 2>&1)
  grep -q '^requests: 1 total, 1 started, 1 done, 1 succeeded' <<<"$out" ||
    { echo "$t does not answer over h2 at ${url[$t]}:" >&2; echo "$out" >&2; exit 1; }
  grep -q 'Application protocol: h2' <<<"$out" || { echo "$t did not choose h2" >&2; exit 1; }
  curl -kfs --http1.1 -o /dev/null "${url[$t]}" ||
    { echo "$t does not answer over HTTP/1.1 at ${url[$t]}" >&2; exit 1; }
done

h1() { # target -> "rps p99"
  local out n=${1##*-}
  out=$(taskset -c "$load_cores" wrk -t2 -c$((64 * n)) -d"${secs}s" --latency "${url[$1]}" 2>&1)
  grep -q 'Non-2xx\|Socket errors' <<<"$out" && { echo "wrk saw errors:" >&2; echo "$out" >&2; }
  echo "$(awk '/Requests\/sec/{print $2}' <<<"$out") $(awk '$1=="99%"{print $2}' <<<"$out")"
}
h2() { # target -> "rps p99"
  local out
  # shellcheck disable=SC2086
  out=$(taskset -c "$load_cores" h2load -t2 ${h2_of[$1]} -D "$secs" --warm-up-time=1 \
    --log-file="$dir/h2.log" "${url[$1]}" 2>&1)
  local failed
  failed=$(awk '/^requests:/{print $10}' <<<"$out")
  [ "$failed" = 0 ] || { echo "h2load saw $failed failed requests:" >&2; echo "$out" >&2; }
  # The log holds one line per request: start, status, microseconds to complete.
  local p99
  p99=$(awk '{print $3}' "$dir/h2.log" | sort -n |
    awk '{a[NR]=$1} END{i=int(NR*0.99); if (i<1) i=1; printf "%.2fms", a[i]/1000}')
  echo "$(awk '/^finished in/{gsub(",", "", $4); print $4}' <<<"$out") $p99"
}

echo "== TLS in front, HTTP/1.1 behind; T threads on the first T of $server_cores, backend on" \
  "$backend_cores, load on $load_cores, ${secs}s runs, $rounds rounds, T in: $threads"
echo "   h1: wrk -t2 -c64T over TLS    h2: h2load -t2 ${h2_args:--c16T -m4} over TLS"
echo "load before: $(uptime)"
: >"$dir/results"
for r in $(seq "$rounds"); do
  for client in h1 h2; do
    for t in "${order[@]}"; do
      read -r rps p99 < <("$client" "$t")
      echo "$client $t $rps $p99" >>"$dir/results"
      printf 'round %d  %s %-16s %10s req/s  p99 %s\n' "$r" "$client" "$t" "$rps" "$p99"
    done
  done
done
echo "load after: $(uptime)"

/usr/bin/python3 - "$dir/results" "$threads" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\nmedian over rounds")
for n in sys.argv[2].split():
    for client in ("h1", "h2"):
        med = {}
        for k in ("haproxy-proxy", "morv-proxy"):
            t = f"{k}-{n}"
            v = [float(r[2]) for r in rows if r[0] == client and r[1] == t]
            p = [r[3] for r in rows if r[0] == client and r[1] == t]
            med[k] = statistics.median(v)
            print(f"  {client} {t:16s} {med[k]:10.0f} req/s   p99 {', '.join(p)}")
        ratio = med["morv-proxy"] / med["haproxy-proxy"] if med["haproxy-proxy"] else float("nan")
        print(f"  {client} {n} threads morv-proxy/haproxy-proxy {ratio:.2f}")
PY

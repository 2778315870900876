#!/usr/bin/env bash
# HTTP/2 over TLS against a peer, in one interleaved run: the data plane (bench_dataplane with its
# TLS listener offering h2) and HAProxy with one thread terminating TLS with h2, both answering
# `return 200` by themselves and pinned to the same core, are loaded in turn by
#
#   h2load -c16 -m32 -t2 -D <seconds>
#
# HAProxy is only the load-test peer here. Prints every round, the medians and the ratio
# morv/haproxy.
#
#   bench/h2_tls_load.sh [build dir (build/release)] [rounds (5)] [seconds per run (5)]
#
# Cores: SERVER_CORE (2) for both servers, LOAD_CORES (4,5) for h2load. Builds bench_dataplane
# only when the build dir lacks it; installs haproxy and h2load (nghttp2-client) when missing.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-5}
secs=${3:-5}
server_core=${SERVER_CORE:-2}
load_cores=${LOAD_CORES:-4,5}
need_packages haproxy nghttp2-client
[ -x "$build/bench/bench_dataplane" ] || cmake --build "$build" --target bench_dataplane >/dev/null

scratch

self_signed "$dir"
{ read -r p_plain; read -r p_morv; read -r p_hap; } < <(free_port 3)
body="hello from the data plane\n"
{ haproxy_head; cat <<CFG; } >"$dir/haproxy.cfg"
frontend tls
    bind 127.0.0.1:$p_hap ssl crt $dir/both.pem alpn h2,http/1.1
    http-request return status 200 content-type text/plain string "$body"
CFG

taskset -c "$server_core" haproxy -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
pids+=($!)
hap_pid=$!
NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$server_core" "$build/bench/bench_dataplane" \
  "$p_plain" "$p_morv" "$dir/cert.pem" "$dir/key.pem" >"$dir/morv.log" 2>&1 &
pids+=($!)
morv_pid=$!
wait_port "$p_hap" "$hap_pid" || { cat "$dir/haproxy.log" >&2; exit 1; }
wait_port "$p_morv" "$morv_pid" || { cat "$dir/morv.log" >&2; exit 1; }

declare -A url=([haproxy]="https://127.0.0.1:$p_hap/" [morv]="https://127.0.0.1:$p_morv/")
order=(haproxy morv)
for t in "${order[@]}"; do
  out=$(h2load -n 1 -c 1 "${url[$t]}" 2>&1)
  grep -q '^requests: 1 total, 1 started, 1 done, 1 succeeded' <<<"$out" ||
    { echo "$t does not answer over h2 at ${url[$t]}:" >&2; echo "$out" >&2; exit 1; }
  grep -q 'Application protocol: h2' <<<"$out" || { echo "$t did not choose h2" >&2; exit 1; }
done

run() { taskset -c "$load_cores" h2load -c16 -m32 -t2 -D "$secs" --warm-up-time=1 "$1" 2>&1; }
declare -A all=()
echo "== h2load -c16 -m32 -t2 over TLS (h2), ${secs}s, $rounds rounds, servers on core $server_core"
for i in $(seq "$rounds"); do
  line="round $i:"
  for t in "${order[@]}"; do
    out=$(run "${url[$t]}")
    rps=$(awk '/^finished in/{gsub(",", "", $4); print $4}' <<<"$out")
    failed=$(awk '/^requests:/{print $10}' <<<"$out")
    all[$t]+="$rps "
    line+=" $t $rps req/s (failed $failed)"
  done
  echo "$line"
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
m_hap=$(median <<<"${all[haproxy]}")
m_morv=$(median <<<"${all[morv]}")
echo "median: haproxy $m_hap req/s, morv $m_morv req/s, morv/haproxy $(echo "scale=3; $m_morv / $m_hap" | bc)"

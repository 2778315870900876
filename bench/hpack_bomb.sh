#!/usr/bin/env bash
# HTTP/1.1 side load through morv-gateway while HTTP/2 clients send HPACK bombs, in one run.
#
# The Kubernetes API server double holds a Gateway with one HTTP listener (HTTP/1.1 and h2 with
# prior knowledge on the same port) and an HTTPRoute to a Service whose endpoint is the
# one-thread yardstick. bench/hpack_bomb.c is both clients:
#   side    keep-alive GETs at a fixed rate (latency from the moment each request was due);
#   attack  h2c connections that each add a 3.9 KB field to the HPACK dynamic table, then send
#           16 KiB HEADERS frames referencing it 16,374 times, and connect again whenever the
#           gateway closes the connection.
# For each data-plane thread count, a fresh gateway gets the side load alone, then the side load
# with ATTACKERS attack connections; the script prints the side load's figures for both, the
# p99 ratio, the attack's frames sent, GOAWAYs and closes, and the gateway's refusal counters.
#
#   bench/hpack_bomb.sh [build dir (build/release)] [seconds per run (10)]
#
# Environment: RATE (side requests/s, 1000), SIDE_CONNS (64: a side request waits for no other
# on its connection), ATTACKERS (20), THREADS ("1 0": 0 is the default thread count, the CPUs
# the gateway may use), GATEWAY_CPUS_1 (cores of the 1-thread gateway, "2"), GATEWAY_CPUS (cores
# of the others, "0-3"), BACKEND_CPU (4), SIDE_CPU (5), ATTACK_CPUS ("6,7"), ATTACK_HOST (the
# attack's :authority, "bench": its first request is proxied like the side load's; any other
# name gets the gateway's own 404), PERF (a file name: `perf record -g` the gateway during the
# attack into PERF.<threads> and print the top of its profile). Loopback only; not part of CI.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-10}
rate=${RATE:-1000}
side_conns=${SIDE_CONNS:-64}
attackers=${ATTACKERS:-20}
threads=${THREADS:-1 0}
gateway_cpus_1=${GATEWAY_CPUS_1:-2}
gateway_cpus=${GATEWAY_CPUS:-0-3}
backend_cpu=${BACKEND_CPU:-4}
side_cpu=${SIDE_CPU:-5}
attack_cpus=${ATTACK_CPUS:-6,7}
attack_host=${ATTACK_HOST:-bench}
for b in morv_k8s/bin/morv-gateway testing/kube_api/kube_api_server; do
  [ -x "$build/$b" ] || { echo "missing $build/$b" >&2; exit 2; }
done
scratch
build_yardstick "$dir"
cc -O2 -pthread -o "$dir/hpack_bomb" bench/hpack_bomb.c

"$build/testing/kube_api/kube_api_server" --kubeconfig "$dir/kubeconfig" </dev/null \
  >"$dir/api.log" 2>&1 &
pids+=($!)
until [ -s "$dir/kubeconfig" ]; do sleep 0.1; done
export KUBECONFIG="$dir/kubeconfig"

backend_port=$(free_port)
taskset -c "$backend_cpu" "$dir/yardstick" "$backend_port" >"$dir/yardstick.log" 2>&1 &
pids+=($!)
wait_port "$backend_port" "${pids[-1]}"
{ read -r front; read -r metrics; } < <(free_port 2)

cat >"$dir/objects.yaml" <<EOF
apiVersion: gateway.networking.k8s.io/v1
kind: Gateway
metadata: {name: gw, namespace: default}
spec:
  gatewayClassName: morv
  listeners: [{name: http, port: $front, protocol: HTTP}]
---
apiVersion: v1
kind: Service
metadata: {name: bench, namespace: default}
spec: {ports: [{name: http, port: 80}]}
---
apiVersion: discovery.k8s.io/v1
kind: EndpointSlice
metadata: {name: bench-0, namespace: default, labels: {kubernetes.io/service-name: bench}}
addressType: IPv4
endpoints: [{addresses: [127.0.0.1], conditions: {ready: true}}]
ports: [{name: http, port: $backend_port}]
---
apiVersion: gateway.networking.k8s.io/v1
kind: HTTPRoute
metadata: {name: bench, namespace: default}
spec:
  parentRefs: [{name: gw}]
  hostnames: [bench]
  rules: [{backendRefs: [{name: bench, port: 80}]}]
EOF
kubectl apply -f "$dir/objects.yaml" >/dev/null

side() { taskset -c "$side_cpu" "$dir/hpack_bomb" side "$front" "$rate" "$side_conns" "$secs"; }
# "served N failed N p50 X p99 X max X" -> the value after the word given.
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$1"; }

for t in $threads; do
  if [ "$t" = 1 ]; then cpus=$gateway_cpus_1; else cpus=$gateway_cpus; fi
  args=()
  [ "$t" = 0 ] || args=(--data-plane-threads "$t")
  NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$cpus" "$build/morv_k8s/bin/morv-gateway" \
    --address-pool 127.0.0.1 --ensure-class morv --cert-dir "$dir/certs" \
    --health-probe-bind-address 127.0.0.1:0 --metrics-bind-address "127.0.0.1:$metrics" \
    "${args[@]}" >"$dir/gateway-$t.log" 2>&1 &
  gateway=$!
  pids+=("$gateway")
  wait_port "$front" "$gateway"
  until curl -fs -o /dev/null -H 'Host: bench' "http://127.0.0.1:$front/"; do
    kill -0 "$gateway"
    sleep 0.1
  done
  workers=$(curl -s "http://127.0.0.1:$metrics/metrics" | grep -c '^morv_gateway_worker_connections_total' || true)
  echo "== gateway on cores $cpus, ${workers:-?} data-plane threads; side $rate req/s over" \
    "$side_conns connections, $secs s"
  side >/dev/null # warm-up: pooled upstream connections, caches
  quiet=$(side)
  echo "  side alone:            $quiet"
  taskset -c "$attack_cpus" "$dir/hpack_bomb" attack "$front" "$attackers" "$secs" \
    "$attack_host" >"$dir/attack.out" &
  attack=$!
  if [ -n "${PERF:-}" ]; then
    perf record -q -g -p "$gateway" -o "$PERF.$t" -- sleep "$secs" >/dev/null 2>&1 &
    recorder=$!
  fi
  loaded=$(side)
  wait "$attack"
  if [ -n "${PERF:-}" ]; then
    wait "$recorder" || true
    perf report -i "$PERF.$t" --no-children --stdio -g none --percent-limit 1 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -40 | sed 's/^/    /'
  fi
  echo "  side, $attackers attackers:  $loaded"
  echo "  attack:                $(cat "$dir/attack.out")"
  echo "  p99 ratio (attack/alone): $(awk -v a="$(field "$loaded" p99)" -v b="$(field "$quiet" p99)" \
    'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  curl -s "http://127.0.0.1:$metrics/metrics" | grep '^morv_gateway_refusals_total' | grep -v ' 0$' |
    sed 's/^/  /' || true
  kill "$gateway"
  wait "$gateway" 2>/dev/null || true
done

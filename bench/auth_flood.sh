#!/usr/bin/env bash
# HTTP/1.1 side load through morv-gateway while another route gets a flood of wrong passwords,
# in one run.
#
# The Kubernetes API server double holds a Gateway with one HTTP listener and two HTTPRoutes to
# a Service whose endpoint is the one-thread yardstick: `bench` (host bench), open, and `login`
# (host login), under an AuthPolicy whose Secret holds one user with a bcrypt hash of cost COST.
# bench/hpack_bomb.c's side mode is the side load: keep-alive GETs to `bench` at a fixed rate,
# latency from the moment each request was due. bench/auth_flood.c is the flood: GETs to `login`
# with a wrong password at a fixed rate. A fresh gateway gets the side load alone, then the side
# load with the flood; the script prints the side load's figures for both, the p99 ratio, and
# what the flood was answered (401 after its check, 503 when too many checks waited).
#
#   bench/auth_flood.sh [build dir (build/release)] [seconds per run (10)]
#
# Environment: RATE (side requests/s, 1000), SIDE_CONNS (64), FLOOD_RATE (wrong passwords/s,
# 200), FLOOD_CONNS (64), COST (bcrypt cost of the user's hash, 10), GATEWAY_CPUS (cores of the
# gateway, "0-3"), BACKEND_CPU (4), SIDE_CPU (5), FLOOD_CPUS ("6,7"). Loopback only; not part of
# CI.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-10}
rate=${RATE:-1000}
side_conns=${SIDE_CONNS:-64}
flood_rate=${FLOOD_RATE:-200}
flood_conns=${FLOOD_CONNS:-64}
cost=${COST:-10}
gateway_cpus=${GATEWAY_CPUS:-0-3}
backend_cpu=${BACKEND_CPU:-4}
side_cpu=${SIDE_CPU:-5}
flood_cpus=${FLOOD_CPUS:-6,7}
for b in morv_k8s/bin/morv-gateway testing/kube_api/kube_api_server; do
  [ -x "$build/$b" ] || { echo "missing $build/$b" >&2; exit 2; }
done
scratch
build_yardstick "$dir"
cc -O2 -pthread -o "$dir/hpack_bomb" bench/hpack_bomb.c
cc -O2 -pthread -o "$dir/auth_flood" bench/auth_flood.c

# The user's hash, made by the system's crypt (libxcrypt) as the gateway checks it.
hash=$(python3 -W ignore -c 'import crypt, sys
print(crypt.crypt("right horse", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** int(sys.argv[1]))))' "$cost")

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
---
apiVersion: gateway.networking.k8s.io/v1
kind: HTTPRoute
metadata: {name: login, namespace: default}
spec:
  parentRefs: [{name: gw}]
  hostnames: [login]
  rules: [{backendRefs: [{name: bench, port: 80}]}]
---
apiVersion: v1
kind: Secret
metadata: {name: users, namespace: default}
data: {htpasswd: $(printf 'ann:%s\n' "$hash" | base64 -w0)}
---
apiVersion: gateway.morv.dev/v1alpha1
kind: AuthPolicy
metadata: {name: login, namespace: default}
spec:
  targetRefs: [{group: gateway.networking.k8s.io, kind: HTTPRoute, name: login}]
  basic: {secretRef: {name: users}}
EOF
kubectl apply -f "$dir/objects.yaml" >/dev/null

side() { taskset -c "$side_cpu" "$dir/hpack_bomb" side "$front" "$rate" "$side_conns" "$secs"; }
# "served N failed N p50 X p99 X max X" -> the value after the word given.
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$1"; }

NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$gateway_cpus" "$build/morv_k8s/bin/morv-gateway" \
  --address-pool 127.0.0.1 --ensure-class morv --cert-dir "$dir/certs" \
  --health-probe-bind-address 127.0.0.1:0 --metrics-bind-address "127.0.0.1:$metrics" \
  >"$dir/gateway.log" 2>&1 &
gateway=$!
pids+=("$gateway")
wait_port "$front" "$gateway"
until curl -fs -o /dev/null -H 'Host: bench' "http://127.0.0.1:$front/" &&
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: login' -u 'ann:right horse' \
    "http://127.0.0.1:$front/")" = 200 ]; do
  kill -0 "$gateway"
  sleep 0.1
done
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: login' -u 'ann:wrong' \
  "http://127.0.0.1:$front/")" = 401 ] || { echo "a wrong password was not answered 401" >&2; exit 1; }
workers=$(curl -s "http://127.0.0.1:$metrics/metrics" | grep -c '^morv_gateway_worker_connections_total' || true)
echo "== gateway on cores $gateway_cpus, ${workers:-?} data-plane threads; side $rate req/s over" \
  "$side_conns connections; flood $flood_rate wrong passwords/s (bcrypt cost $cost) over" \
  "$flood_conns connections; $secs s"
side >/dev/null # warm-up: pooled upstream connections, caches
quiet=$(side)
echo "  side alone:          $quiet"
wrong="Basic $(printf 'ann:wrong' | base64 -w0)"
taskset -c "$flood_cpus" "$dir/auth_flood" "$front" "$flood_rate" "$flood_conns" "$secs" login \
  "$wrong" >"$dir/flood.out" &
flood=$!
loaded=$(side)
wait "$flood"
echo "  side, with flood:    $loaded"
echo "  flood answered:      $(cat "$dir/flood.out")"
echo "  p99 ratio (flood/alone): $(awk -v a="$(field "$loaded" p99)" -v b="$(field "$quiet" p99)" \
  'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
kill "$gateway"
wait "$gateway" 2>/dev/null || true

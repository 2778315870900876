#!/usr/bin/env bash
# Unary gRPC calls through morv-gateway, measured against the same gRPC server reached directly,
# in one run: the Kubernetes API server double holds a Gateway with one HTTP listener and a
# GRPCRoute to a Service whose endpoint is a grpcio server (testing/grpc_peer.py, raw byte
# messages); h2load sends gRPC-framed POSTs (one 1-byte message each) with prior knowledge, and
# a grpcio client makes calls from 16 threads. The gateway runs on one core (one data-plane
# thread), the server on another, the load on the rest. Prints calls per second direct and
# through the gateway, and the gateway's CPU time per call (user and system, from /proc).
#
#   bench/grpc_load.sh [build dir (build/release)] [seconds (10)]
#
# Cores: GATEWAY_CPU (2), BACKEND_CPU (3), LOAD_CPUS (4,5).
# TLS_BACKEND=1 adds a second grpcio server on the backend's core that serves over TLS, behind a
# BackendTLSPolicy (CA in a ConfigMap, hostname verified) and a rule for service bench.Tls, and
# measures the unary calls through the gateway to it beside those to the h2c one.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-10}
gateway_cpu=${GATEWAY_CPU:-2}
backend_cpu=${BACKEND_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}
scratch
need_packages python3-grpcio nghttp2-client
tls_backend=${TLS_BACKEND:-0}

wait_line() { # file prefix pid
  until grep -q "^$2" "$1"; do
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; exit 1; }
    sleep 0.1
  done
  grep "^$2" "$1" | head -1 | cut -d' ' -f2
}

"$build/testing/kube_api/kube_api_server" --kubeconfig "$dir/kubeconfig" </dev/null \
  >"$dir/api.log" 2>&1 &
pids+=($!)
until [ -s "$dir/kubeconfig" ]; do sleep 0.1; done
export KUBECONFIG="$dir/kubeconfig"

taskset -c "$backend_cpu" /usr/bin/python3 -u testing/grpc_peer.py serve bench >"$dir/server.log" \
  2>&1 &
pids+=($!)
backend_port=$(wait_line "$dir/server.log" port "${pids[-1]}")
front=$(free_port)

if [ "$tls_backend" = 1 ]; then
  need_packages openssl
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench-ca \
    -days 1 -addext basicConstraints=critical,CA:TRUE -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
    -keyout "$dir/key.pem" -out "$dir/req.pem" 2>/dev/null
  printf 'subjectAltName=DNS:bench.test\nextendedKeyUsage=serverAuth\n' >"$dir/ext"
  openssl x509 -req -in "$dir/req.pem" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 1 -extfile "$dir/ext" -out "$dir/cert.pem" 2>/dev/null
  taskset -c "$backend_cpu" /usr/bin/python3 -u testing/grpc_peer.py serve bench-tls \
    "$dir/cert.pem" "$dir/key.pem" >"$dir/tls_server.log" 2>&1 &
  pids+=($!)
  tls_port=$(wait_line "$dir/tls_server.log" port "${pids[-1]}")
  kubectl create configmap bench-ca --namespace default --from-file=ca.crt="$dir/ca.pem" \
    >/dev/null
  cat >>"$dir/objects.yaml" <<EOF
apiVersion: v1
kind: Service
metadata: {name: bench-tls, namespace: default}
spec: {ports: [{name: grpc, port: 80}]}
---
apiVersion: discovery.k8s.io/v1
kind: EndpointSlice
metadata: {name: bench-tls-0, namespace: default, labels: {kubernetes.io/service-name: bench-tls}}
addressType: IPv4
endpoints: [{addresses: [127.0.0.1], conditions: {ready: true}}]
ports: [{name: grpc, port: $tls_port}]
---
apiVersion: gateway.networking.k8s.io/v1
kind: BackendTLSPolicy
metadata: {name: bench-tls, namespace: default}
spec:
  targetRefs: [{group: "", kind: Service, name: bench-tls}]
  validation:
    hostname: bench.test
    caCertificateRefs: [{group: "", kind: ConfigMap, name: bench-ca}]
---
EOF
  tls_rule=", {matches: [{method: {service: bench.Tls}}], backendRefs: [{name: bench-tls, port: 80}]}"
fi

cat >>"$dir/objects.yaml" <<EOF
apiVersion: gateway.networking.k8s.io/v1
kind: Gateway
metadata: {name: gw, namespace: default}
spec:
  gatewayClassName: morv
  listeners: [{name: grpc, port: $front, protocol: HTTP}]
---
apiVersion: v1
kind: Service
metadata: {name: bench, namespace: default}
spec: {ports: [{name: grpc, port: 80}]}
---
apiVersion: discovery.k8s.io/v1
kind: EndpointSlice
metadata: {name: bench-0, namespace: default, labels: {kubernetes.io/service-name: bench}}
addressType: IPv4
endpoints: [{addresses: [127.0.0.1], conditions: {ready: true}}]
ports: [{name: grpc, port: $backend_port}]
---
apiVersion: gateway.networking.k8s.io/v1
kind: GRPCRoute
metadata: {name: bench, namespace: default}
spec:
  parentRefs: [{name: gw}]
  rules: [{matches: [{method: {service: bench.Svc}}], backendRefs: [{name: bench, port: 80}]}${tls_rule:-}]
EOF
kubectl apply -f "$dir/objects.yaml" >/dev/null

NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$gateway_cpu" "$build/morv_k8s/bin/morv-gateway" \
  --address-pool 127.0.0.1 --ensure-class morv --cert-dir "$dir/certs" \
  --health-probe-bind-address 127.0.0.1:0 --metrics-bind-address 127.0.0.1:0 \
  >"$dir/gateway.log" 2>&1 &
pids+=($!)
gateway=$!
wait_port "$front" "$gateway"

# One gRPC message of one byte: no compression flag, length 1, "x". Each call is answered with
# grpc-status 0 (h2load counts HTTP statuses only; the grpcio client below counts gRPC ones).
printf '\0\0\0\0\1x' >"$dir/message"
h2load_calls() { # url
  taskset -c "$load_cpus" h2load -t2 -c16 -m10 -D"$secs" -d "$dir/message" \
    -H 'content-type: application/grpc' -H 'te: trailers' "$1" >"$dir/h2load.out"
  grep -E '^requests:' "$dir/h2load.out" | sed 's/^/    /' >&2
  awk '/^finished in/ {print $4}' "$dir/h2load.out" | tr -d ','
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
requests_done() { awk '/^requests:/ {print $8}' "$dir/h2load.out"; }

echo "== h2load -t2 -c16 -m10 -D${secs}s, unary /bench.Svc/Echo"
echo "  direct to the grpcio server:"
direct=$(h2load_calls "http://127.0.0.1:$backend_port/bench.Svc/Echo")
echo "  through morv-gateway (one data-plane thread):"
before=$(ticks "$gateway")
through=$(h2load_calls "http://127.0.0.1:$front/bench.Svc/Echo")
used=$(($(ticks "$gateway") - before))
done_calls=$(requests_done)
hz=$(getconf CLK_TCK)
per_call=$(echo "scale=1; $used * 1000000 / $hz / ($done_calls + 1)" | bc)
echo "  direct $direct calls/s; through the gateway $through calls/s;" \
  "gateway CPU per call ${per_call} us"
if [ "$tls_backend" = 1 ]; then
  # The TLS server's own pace first: a backend slower than the gateway sets both figures.
  echo "  direct to the TLS grpcio server:"
  direct_tls=$(h2load_calls "https://127.0.0.1:$tls_port/bench.Tls/Echo")
  echo "  through morv-gateway to the TLS backend (verified, pooled):"
  before=$(ticks "$gateway")
  through_tls=$(h2load_calls "http://127.0.0.1:$front/bench.Tls/Echo")
  used=$(($(ticks "$gateway") - before))
  per_call_tls=$(echo "scale=1; $used * 1000000 / $hz / ($(requests_done) + 1)" | bc)
  echo "  TLS backend: direct $direct_tls calls/s; through the gateway $through_tls calls/s;" \
    "gateway CPU per call ${per_call_tls} us (h2c backend: $through calls/s, ${per_call} us)"
fi

echo "== grpcio client, 16 threads, 20000 unary calls"
echo "  direct:  $(/usr/bin/python3 testing/grpc_peer.py bench "$backend_port" 20000 16)"
echo "  gateway: $(/usr/bin/python3 testing/grpc_peer.py bench "$front" 20000 16)"

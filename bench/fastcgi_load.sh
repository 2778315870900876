#!/usr/bin/env bash
# What a FastCGI backend costs through morv-gateway, against the same PHP script served over plain
# HTTP, in one run.
#
# One small PHP script (it prints a line with the request's method and path) is served three ways,
# each loaded by wrk over keep-alive HTTP/1.1 connections for `seconds`:
#   direct   PHP's own HTTP server (`php -S`, WORKERS processes), no gateway      (the reference)
#   http     morv-gateway relaying to that server: a Service port without appProtocol
#   fastcgi  morv-gateway handing the request to php-fpm (WORKERS static children) over FastCGI:
#            a Service port of appProtocol morv.dev/fastcgi, scriptRoot from a TrafficPolicy
# The gateway runs against the Kubernetes API server double. Prints requests/s and the mean
# latency of each, and the gateway's cost per request above direct (1e6/rps - 1e6/rps_direct).
#
#   bench/fastcgi_load.sh [build dir (build/release)] [seconds per run (5)]
#
# Environment: WORKERS (PHP processes of each server, 2), CONNS (wrk connections, 16),
# GATEWAY_CPUS ("0"), PHP_CPUS ("1,2"), LOAD_CPUS ("3"). Needs php8.2-cli, php8.2-fpm, wrk and
# kubectl (Debian packages). Loopback only; not part of CI.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-5}
workers=${WORKERS:-2}
conns=${CONNS:-16}
gateway_cpus=${GATEWAY_CPUS:-0}
php_cpus=${PHP_CPUS:-1,2}
load_cpus=${LOAD_CPUS:-3}
for b in morv_k8s/bin/morv-gateway testing/kube_api/kube_api_server; do
  [ -x "$build/$b" ] || { echo "missing $build/$b" >&2; exit 2; }
done
for c in php8.2 php-fpm8.2 wrk kubectl; do
  command -v "$c" >/dev/null || { echo "needs $c" >&2; exit 2; }
done
scratch
mkdir -p "$dir/www"
cat >"$dir/www/hello.php" <<'PHP'
<?php echo 'hello from ', $_SERVER['REQUEST_METHOD'], ' ', $_SERVER['SCRIPT_NAME'], "\n";
PHP

read -r fpm_port http_port front metrics <<<"$(free_port 4 | xargs)"
user_lines=
[ "$(id -u)" = 0 ] && user_lines=$'user = root\ngroup = root'
cat >"$dir/php-fpm.conf" <<EOF
[global]
error_log = $dir/fpm.log
daemonize = no
[www]
$user_lines
listen = 127.0.0.1:$fpm_port
pm = static
pm.max_children = $workers
EOF
taskset -c "$php_cpus" php-fpm8.2 --nodaemonize --fpm-config "$dir/php-fpm.conf" -R \
  --prefix "$dir" >"$dir/fpm.out" 2>&1 &
pids+=($!)
wait_port "$fpm_port" "${pids[-1]}"
PHP_CLI_SERVER_WORKERS=$workers taskset -c "$php_cpus" php8.2 -S "127.0.0.1:$http_port" \
  -t "$dir/www" >"$dir/php-s.log" 2>&1 &
pids+=($!)
wait_port "$http_port" "${pids[-1]}"

"$build/testing/kube_api/kube_api_server" --kubeconfig "$dir/kubeconfig" </dev/null \
  >"$dir/api.log" 2>&1 &
pids+=($!)
until [ -s "$dir/kubeconfig" ]; do sleep 0.1; done
export KUBECONFIG="$dir/kubeconfig"

# service NAME PORT APP_PROTOCOL: a Service on port 80 whose one endpoint is 127.0.0.1:PORT.
service() {
  local app=
  [ -n "$3" ] && app=", appProtocol: $3"
  cat <<EOF
---
apiVersion: v1
kind: Service
metadata: {name: $1, namespace: default}
spec: {ports: [{name: http, port: 80$app}]}
---
apiVersion: discovery.k8s.io/v1
kind: EndpointSlice
metadata: {name: $1-0, namespace: default, labels: {kubernetes.io/service-name: $1}}
addressType: IPv4
endpoints: [{addresses: [127.0.0.1], conditions: {ready: true}}]
ports: [{name: http, port: $2}]
---
apiVersion: gateway.networking.k8s.io/v1
kind: HTTPRoute
metadata: {name: $1, namespace: default}
spec:
  parentRefs: [{name: gw}]
  hostnames: [$1]
  rules: [{backendRefs: [{name: $1, port: 80}]}]
EOF
}
{
  cat <<EOF
apiVersion: gateway.networking.k8s.io/v1
kind: Gateway
metadata: {name: gw, namespace: default}
spec:
  gatewayClassName: morv
  listeners: [{name: http, port: $front, protocol: HTTP}]
---
apiVersion: gateway.morv.dev/v1alpha1
kind: TrafficPolicy
metadata: {name: php, namespace: default}
spec:
  targetRefs: [{group: gateway.networking.k8s.io, kind: HTTPRoute, name: fastcgi}]
  fastcgi: {scriptRoot: $dir/www}
---
apiVersion: gateway.morv.dev/v1alpha1
kind: TrafficPolicy
metadata: {name: quiet, namespace: default}
spec:
  targetRefs: [{group: gateway.networking.k8s.io, kind: Gateway, name: gw}]
  accessLog: {format: "Off"}
EOF
  service http "$http_port" ""
  service fastcgi "$fpm_port" morv.dev/fastcgi
} >"$dir/objects.yaml"
kubectl apply -f "$dir/objects.yaml" >/dev/null

NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$gateway_cpus" "$build/morv_k8s/bin/morv-gateway" \
  --address-pool 127.0.0.1 --ensure-class morv --cert-dir "$dir/certs" \
  --health-probe-bind-address 127.0.0.1:0 --metrics-bind-address "127.0.0.1:$metrics" \
  --data-plane-threads 1 >"$dir/gateway.log" 2>&1 &
gateway=$!
pids+=("$gateway")
wait_port "$front" "$gateway"
for host in http fastcgi; do
  until curl -fs -o /dev/null -H "Host: $host" "http://127.0.0.1:$front/hello.php"; do
    kill -0 "$gateway"
    sleep 0.1
  done
done
# run NAME PORT HOST: one wrk run; prints "rps latency".
run() {
  local out
  out=$(taskset -c "$load_cpus" wrk -t1 -c"$conns" -d"${secs}s" -H "Host: $3" \
    "http://127.0.0.1:$2/hello.php")
  printf '%s %s\n' "$(rps <<<"$out")" "$(awk '/Latency/ {print $2}' <<<"$out")"
}
run direct "$http_port" localhost >/dev/null # warm-up
echo "== $workers PHP processes on cores $php_cpus, gateway (1 data-plane thread) on core" \
  "$gateway_cpus, wrk -c$conns on core $load_cpus, $secs s each ($build)"
read -r direct_rps direct_lat <<<"$(run direct "$http_port" localhost)"
read -r http_rps http_lat <<<"$(run http "$front" http)"
read -r fcgi_rps fcgi_lat <<<"$(run fastcgi "$front" fastcgi)"
cost() { awk -v r="$1" -v d="$direct_rps" 'BEGIN {printf "%.0f", 1e6 / r - 1e6 / d}'; }
printf '  %-8s %10s req/s  mean %s\n' direct "$direct_rps" "$direct_lat"
printf '  %-8s %10s req/s  mean %s  gateway cost %s us/request\n' http "$http_rps" "$http_lat" \
  "$(cost "$http_rps")"
printf '  %-8s %10s req/s  mean %s  gateway cost %s us/request\n' fastcgi "$fcgi_rps" "$fcgi_lat" \
  "$(cost "$fcgi_rps")"
kill "$gateway"
wait "$gateway" 2>/dev/null || true

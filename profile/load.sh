#!/usr/bin/env bash
# The training load: starts morv-train on free loopback ports, sends it a number of requests in
# each of the ways clients use the gateway most (HTTP/1.1 kept alive, plain and over TLS, on 64
# connections; h2 over TLS, 64 streams at once), fails unless every one was answered with a 200,
# then stops it with SIGTERM and fails unless it exits cleanly (an instrumented build writes its
# counts then). The loads are counted, not timed, so that a slow build or a busy machine only
# makes them last longer.
#   profile/load.sh MORV_TRAIN [requests per load (40000)]
set -euo pipefail
bin=${1:?usage: load.sh MORV_TRAIN [requests per load]}
count=${2:-40000}
# free_port, wait_port and the scratch folder of the load scripts.
. "$(dirname "$0")/../bench/yardstick.sh"
scratch
read -r port tls_port backend_port < <(free_port 3 | paste -sd' ')
NO_COLOR=1 SPDLOG_LEVEL=warn "$bin" "$port" "$tls_port" "$backend_port" >"$dir/train.log" 2>&1 &
server=$!
pids+=("$server")
wait_port "$port" "$server" && wait_port "$tls_port" "$server" ||
  { cat "$dir/train.log" >&2; echo "morv-train did not start" >&2; exit 1; }

load() { # label h2load-arguments...
  local label=$1 out
  shift
  out=$(h2load -t2 -n "$count" "$@" 2>&1)
  if ! grep -q "^requests: $count total, $count started, $count done, $count succeeded, 0 failed" <<<"$out" ||
    ! grep -q "^status codes: $count 2xx" <<<"$out"; then
    echo "training load $label failed:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "$label: $(awk '/^finished in/ {print $4}' <<<"$out") requests/s"
}
load "HTTP/1.1" --h1 -c64 "http://127.0.0.1:$port/"
load "HTTP/1.1 over TLS" --h1 -c64 "https://127.0.0.1:$tls_port/"
load "h2 over TLS" -c16 -m4 "https://127.0.0.1:$tls_port/"

kill -TERM "$server"
status=0
wait "$server" || status=$?
pids=()
if [ "$status" != 0 ]; then
  cat "$dir/train.log" >&2
  echo "morv-train exited with status $status" >&2
  exit 1
fi

#!/usr/bin/env bash
# The training load: starts morv-train on free loopback ports, loads it the ways clients use the
# gateway most (HTTP/1.1 kept alive, plain and over TLS, 64 connections; h2 over TLS, 64 streams
# at once), fails when any answer is not a 200, then stops it with SIGTERM and fails unless it
# exits cleanly (an instrumented build writes its counts then).
#   profile/load.sh MORV_TRAIN [seconds per load (3)]
set -euo pipefail
bin=${1:?usage: load.sh MORV_TRAIN [seconds per load]}
secs=${2:-3}
# free_port, wait_port and the scratch folder of the load scripts.
. "$(dirname "$0")/../bench/yardstick.sh"
scratch
read -r port tls_port backend_port < <(free_port 3 | paste -sd' ')
NO_COLOR=1 SPDLOG_LEVEL=warn "$bin" "$port" "$tls_port" "$backend_port" >"$dir/train.log" 2>&1 &
server=$!
pids+=("$server")
wait_port "$port" "$server" && wait_port "$tls_port" "$server" ||
  { cat "$dir/train.log" >&2; echo "morv-train did not start" >&2; exit 1; }

wrk_load() { # url
  local out
  out=$(wrk -t2 -c64 -d"${secs}s" "$1" 2>&1)
  if grep -q 'Non-2xx\|Socket errors' <<<"$out" || ! grep -q '^Requests/sec' <<<"$out"; then
    echo "training load on $1 failed:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "$1: $(rps <<<"$out") requests/s"
}
wrk_load "http://127.0.0.1:$port/"
wrk_load "https://127.0.0.1:$tls_port/"
out=$(h2load -t2 -c16 -m4 -D "$secs" "https://127.0.0.1:$tls_port/" 2>&1)
done_line=$(grep '^requests:' <<<"$out" || true)
if ! grep -q ' 0 failed, 0 errored' <<<"$done_line" || ! grep -q 'status codes: [1-9][0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out"; then
  echo "h2 training load failed:" >&2
  echo "$out" >&2
  exit 1
fi
echo "h2: $(awk '/^finished in/ {print $4}' <<<"$out") requests/s"

kill -TERM "$server"
status=0
wait "$server" || status=$?
pids=()
if [ "$status" != 0 ]; then
  cat "$dir/train.log" >&2
  echo "morv-train exited with status $status" >&2
  exit 1
fi

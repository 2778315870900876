#!/usr/bin/env bash
# What one HTTPS request proxied to plain HTTP/1.1 costs in user-space instructions, morv and
# HAProxy side by side, under valgrind's callgrind, by library.
#
#   bench/tls_costs.sh [build dir (build/release)] [h1|h2 (h2)]
#
# A load of N requests also pays for the TLS handshakes of its connections, several million
# instructions each, which would be a large share of a short run's figure. Each proxy is therefore
# measured twice, over FEW (10000) and MANY (40000) requests on the same number of connections,
# and the difference is divided by the difference of the counts: the handshakes cancel out.
# Clients: `h2load --h1 -c64 -t2` (h1) or `h2load -c16 -m4 -t2` (h2) on LOAD_CORES (4,5); proxy on
# SERVER_CORE (2), the yardstick backend on BACKEND_CORE (3). HAProxy is only the load-test peer.
# CALLGRIND_KEEP=<folder> keeps the profiles (<proxy>.<count>.cg.<pid>).
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
mode=${2:-h2}
few=${FEW:-10000}
many=${MANY:-40000}
server_core=${SERVER_CORE:-2}
backend_core=${BACKEND_CORE:-3}
load_cores=${LOAD_CORES:-4,5}
need_packages haproxy nghttp2-client valgrind
[ -x "$build/bench/bench_proxy_serve" ] || { echo "missing $build/bench/bench_proxy_serve" >&2; exit 2; }
case $mode in
  h1) load_args=(--h1 -c64 -t2) ;;
  h2) load_args=(-c16 -m4 -t2) ;;
  *) echo "mode is h1 or h2" >&2; exit 2 ;;
esac

scratch
build_yardstick "$dir"
self_signed "$dir"
{ read -r p_backend; read -r p_plain; read -r p_tls; } < <(free_port 3)
haproxy_proxy "$p_backend" "127.0.0.1:$p_tls" ssl crt "$dir/both.pem" alpn h2,http/1.1 \
  >"$dir/haproxy.cfg"

taskset -c "$backend_core" "$dir/yardstick" "$p_backend" >"$dir/backend.log" 2>&1 &
pids+=($!)
wait_port "$p_backend" "$!" || { cat "$dir/backend.log" >&2; exit 1; }

load() { # requests
  taskset -c "$load_cores" h2load "${load_args[@]}" -n "$1" "https://127.0.0.1:$p_tls/" >"$dir/load.out"
  grep -q "$1 succeeded" "$dir/load.out" || { echo "h2load failed:" >&2; cat "$dir/load.out" >&2; exit 1; }
}

# Instructions of one run of `count` requests, after a warm-up whose counts are zeroed.
measure() { # name count
  local name=$1 count=$2 out="$dir/$1.$2.cg"
  local -a proxy
  if [ "$name" = haproxy-proxy ]; then
    proxy=(haproxy -f "$dir/haproxy.cfg" -db)
  else
    proxy=("$build/bench/bench_proxy_serve" "$p_plain" "$p_backend" 64 "$p_tls" "$dir/cert.pem"
      "$dir/key.pem")
  fi
  NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$server_core" valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
    "${proxy[@]}" >"$dir/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$p_tls" "$pid" || { cat "$dir/$name.log" >&2; exit 1; }
  load 5000
  callgrind_control -z "$pid" >/dev/null 2>&1
  load "$count"
  callgrind_control -d "$pid" >/dev/null 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -n "${CALLGRIND_KEEP:-}" ]; then cp "$out".* "$CALLGRIND_KEEP/"; fi
}

# The part of each object's count that grows with the requests: (MANY - FEW) / (MANY - FEW).
per_request() { # name
  /usr/bin/python3 - "$dir/$1.$few.cg" "$dir/$1.$many.cg" "$few" "$many" "$1" <<'PY'
import collections, glob, re, sys
def by_object(prefix):
    names, cost, ob, skip = {}, collections.Counter(), None, False
    for path in glob.glob(prefix + ".*"):
        for line in open(path):
            m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3).rsplit("/", 1)[-1]
                if m.group(1) == "ob":
                    ob = names.get(m.group(2), m.group(2))
                continue
            if line.startswith("calls="):
                skip = True
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                if skip:
                    skip = False
                    continue
                parts = line.split()
                if len(parts) > 1 and ob:
                    cost[ob] += int(parts[1])
    return cost
few, many = by_object(sys.argv[1]), by_object(sys.argv[2])
n = int(sys.argv[4]) - int(sys.argv[3])
each = {o: (many[o] - few[o]) / n for o in set(few) | set(many)}
print(f"{sys.argv[5]}: {sum(each.values()) / 1000:.1f}k user-space instructions per request")
for o, v in sorted(each.items(), key=lambda kv: -kv[1]):
    if v >= 50:
        print(f"    {v / 1000:6.1f}k  {o}")
PY
}

echo "== HTTPS ($mode) proxied to plain HTTP/1.1, per request ($many - $few requests)"
for t in haproxy-proxy morv-proxy; do
  measure "$t" "$few"
  measure "$t" "$many"
  per_request "$t"
done

#!/usr/bin/env bash
# What one proxied HTTP/1.1 keep-alive request costs, side by side with HAProxy: counts that do
# not need a quiet machine, because they are taken per process and divided by an exact number of
# requests.
#
#   bench/proxy_costs.sh [build dir (build/release)] [requests (200000)]
#
# Both proxies run with one thread on SERVER_CORE (2) in front of the same one-thread yardstick
# backend on BACKEND_CORE (3); `h2load --h1 -n <requests> -c64 -t2` on LOAD_CORES (4,5) sends an
# exact number of keep-alive requests over 64 connections (the shape of peers.sh's `wrk -c64`).
# For each proxy and for the backend behind it, `perf stat -p` counts, per request:
#   cpu-us     task-clock (user + system time on the CPU), in microseconds
#   cs         context switches (the proxy sleeping in epoll_wait, then woken)
#   syscalls   every system call, then the main ones by name
#   eagain     reads that found nothing (recvfrom/read/recvmsg returning EAGAIN)
# STRACE=1 adds a sample of STRACE_REQUESTS (3000) requests traced with `strace -f -yy`, whose
# reads and writes are split into the client side and the upstream side by the peer's port.
# COUNT=0 skips the perf counts. CALLGRIND=1 adds the user-space instructions per request (valgrind's callgrind, counters zeroed
# after a warm-up, CALLGRIND_REQUESTS (20000) requests; CALLGRIND_KEEP=<folder> keeps the profile).
# TARGETS ("haproxy-proxy morv-proxy") picks the proxies. HAProxy is only the load-test peer. Needs perf with tracepoints (root), h2load, haproxy.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
requests=${2:-200000}
server_core=${SERVER_CORE:-2}
backend_core=${BACKEND_CORE:-3}
load_cores=${LOAD_CORES:-4,5}
need_packages haproxy nghttp2-client linux-perf
[ "${STRACE:-0}" = 1 ] && need_packages strace
[ "${CALLGRIND:-0}" = 1 ] && need_packages valgrind
[ -x "$build/bench/bench_proxy_serve" ] || { echo "missing $build/bench/bench_proxy_serve" >&2; exit 2; }

scratch
build_yardstick "$dir"
{ read -r p_backend; read -r p_hap; read -r p_morv; } < <(free_port 3)
haproxy_proxy "$p_backend" "127.0.0.1:$p_hap" >"$dir/haproxy.cfg"

taskset -c "$backend_core" "$dir/yardstick" "$p_backend" >"$dir/backend.log" 2>&1 &
pids+=($!)
backend_pid=$!
wait_port "$p_backend" "$backend_pid"

# Starts the proxy named, under `wrap` (a command prefix, may be empty); sets proxy_pid.
start_proxy() { # name wrap...
  local name=$1
  shift
  case $name in
    haproxy-proxy)
      taskset -c "$server_core" "$@" haproxy -f "$dir/haproxy.cfg" -db >"$dir/$name.log" 2>&1 &
      port=$p_hap ;;
    morv-proxy)
      NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$server_core" "$@" "$build/bench/bench_proxy_serve" \
        "$p_morv" "$p_backend" 64 >"$dir/$name.log" 2>&1 &
      port=$p_morv ;;
  esac
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 600); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/" && return 0
    kill -0 "$proxy_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name does not answer:" >&2
  cat "$dir/$name.log" >&2
  exit 1
}
stop_proxy() { kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; }
load() { # requests
  local out
  out=$(taskset -c "$load_cores" h2load --h1 -n "$1" -c64 -t2 "http://127.0.0.1:$port/" 2>&1)
  grep -q "^requests: $1 total, $1 started, $1 done, $1 succeeded" <<<"$out" ||
    { echo "load failed:" >&2; echo "$out" >&2; exit 1; }
}

names=(read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait epoll_ctl
  setsockopt getsockopt accept4 close connect ioctl timerfd_settime)
events="task-clock,context-switches,raw_syscalls:sys_enter"
for s in "${names[@]}"; do events+=",syscalls:sys_enter_$s"; done

# perf stat of the proxy and the backend over one run of `requests` requests.
count() { # name
  local name=$1
  start_proxy "$name"
  load 20000 # warm: pool filled, buffers grown
  perf stat -x, -o "$dir/$name.proxy.csv" -e "$events" \
    -e 'syscalls:sys_exit_recvfrom' --filter 'ret == -11' \
    -e 'syscalls:sys_exit_read' --filter 'ret == -11' \
    -e 'syscalls:sys_exit_recvmsg' --filter 'ret == -11' -p "$proxy_pid" &
  local p1=$!
  perf stat -x, -o "$dir/$name.backend.csv" -e "$events" -p "$backend_pid" &
  local p2=$!
  sleep 1
  load "$requests"
  kill -INT "$p1" "$p2"
  wait "$p1" "$p2" || true
  stop_proxy
}

report() { # name
  /usr/bin/python3 - "$dir/$1.proxy.csv" "$dir/$1.backend.csv" "$requests" "$1" <<'PY'
import sys
def read(path):
    out, exits = {}, 0
    for line in open(path):
        f = line.strip().split(",")
        if len(f) < 3 or line.startswith("#"):
            continue
        try:
            v = float(f[0])
        except ValueError:
            continue
        ev = f[2]
        if ev.startswith("syscalls:sys_exit_"):
            exits += v
        else:
            out[ev] = v
    return out, exits
n = float(sys.argv[3])
for side, path in (("proxy", sys.argv[1]), ("backend", sys.argv[2])):
    c, eagain = read(path)
    cpu = c.get("task-clock", 0) * 1e3 / n  # msec -> usec
    line = f"{sys.argv[4]:14s} {side:8s} cpu-us {cpu:6.2f}  cs {c.get('context-switches',0)/n:5.3f}  syscalls {c.get('raw_syscalls:sys_enter',0)/n:5.2f}"
    if side == "proxy":
        line += f"  eagain {eagain/n:5.3f}"
    parts = []
    for ev, v in sorted(c.items()):
        if ev.startswith("syscalls:sys_enter_") and v > 0:
            parts.append(f"{ev[len('syscalls:sys_enter_'):]} {v/n:.3f}")
    print(line)
    print(" " * 24 + "  ".join(parts))
PY
}

# strace of a small sample, reads and writes split by side.
sides() { # name
  local name=$1 n=${STRACE_REQUESTS:-3000}
  start_proxy "$name"
  load 20000
  strace -f -yy -qq -o "$dir/$name.strace" -p "$proxy_pid" &
  local st=$!
  sleep 1
  load "$n"
  sleep 0.5
  kill -INT "$st"
  wait "$st" || true
  stop_proxy
  /usr/bin/python3 - "$dir/$name.strace" "$n" "$p_backend" "$name" <<'PY'
import collections, re, sys
path, n, backend, name = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
count = collections.Counter()
events = 0
waits = 0
for line in open(path):
    m = re.match(r"(?:\d+\s+)?(\w+)\((.*)", line)
    if not m:
        continue
    call, rest = m.groups()
    if call in ("epoll_wait", "epoll_pwait"):
        r = re.search(r"\)\s+=\s+(\d+)", line)
        if r:
            waits += 1
            events += int(r.group(1))
        continue
    fd = re.match(r"\d+<TCP:\[[^\]]*->127\.0\.0\.1:(\d+)\]>", rest)
    side = "none"
    if fd:
        side = "upstream" if fd.group(1) == backend else "client"
    eagain = "EAGAIN" in line
    count[(side, call + (" EAGAIN" if eagain else ""))] += 1
print(f"{name}: epoll_wait {waits/n:.3f}/request, {events/max(waits,1):.1f} events per return")
for (side, call), v in sorted(count.items()):
    print(f"  {side:9s} {call:24s} {v/n:.3f}")
PY
}

callgrind() { # name
  local name=$1 n=${CALLGRIND_REQUESTS:-20000}
  start_proxy "$name" valgrind --tool=callgrind --callgrind-out-file="$dir/$name.cg.%p"
  load 5000
  callgrind_control -z "$proxy_pid" >/dev/null
  load "$n"
  callgrind_control -d "$proxy_pid" >/dev/null
  sleep 1
  local ir
  ir=$(cat "$dir/$name".cg.* | awk '/^summary:/{s=$2} END{print s}')
  stop_proxy
  echo "$name: $(( ir / n )) user-space instructions per request (callgrind, $n requests)"
  # CALLGRIND_KEEP=<folder> keeps the profile for callgrind_annotate.
  [ -n "${CALLGRIND_KEEP:-}" ] && cp "$dir/$name".cg.* "$CALLGRIND_KEEP/"
  rm -f "$dir/$name".cg.*
}

echo "== per request, $requests requests, h2load --h1 -c64 -t2; proxy on core $server_core, backend on core $backend_core"
read -r -a targets <<<"${TARGETS:-haproxy-proxy morv-proxy}"
if [ "${COUNT:-1}" = 1 ]; then
  for t in "${targets[@]}"; do count "$t"; done
  for t in "${targets[@]}"; do report "$t"; done
fi
if [ "${STRACE:-0}" = 1 ]; then
  echo "== strace -f -yy sample (the trace slows the proxy, so it batches more per wakeup than untraced)"
  for t in "${targets[@]}"; do sides "$t"; done
fi
if [ "${CALLGRIND:-0}" = 1 ]; then
  for t in "${targets[@]}"; do callgrind "$t"; done
fi

#!/usr/bin/env bash
# Idle and slow clients against a side load: the data plane (bench_dataplane, `return 200`) holds
# IDLE connections that send nothing, or that send a request head a byte at a time and never end
# it (slowloris), while side clients each open a new connection and send one request. Every side
# request should be served: with the default budget the idle ones fit, and with a budget smaller
# than their number the oldest of them make room. Prints, for each case, the side requests
# served and failed, their p50 and p99, and how many idle connections the data plane closed.
# Loopback only; bounded in connections and time; not part of CI.
#
#   bench/idle_load.sh [build dir (build/release)] [idle (1500)] [side requests (500)]
#
# Environment: DP_CORE (default 2), LOAD_CORES (4-7), SMALL_BUDGET (1000: the budget of the
# cases that run out of room).
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
idle=${2:-1500}
side=${3:-500}
dp_core=${DP_CORE:-2}
load_cores=${LOAD_CORES:-4-7}
small_budget=${SMALL_BUDGET:-1000}
scratch

if [ ! -x "$build/bench/bench_dataplane" ]; then
  cmake --build "$build" --target bench_dataplane >/dev/null
fi
# The client side holds the idle connections and the side ones in one process.
ulimit -n "$(ulimit -Hn)"

cat >"$dir/clients.py" <<'PY'
import socket, sys, threading, time
port, idle, side, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
held = []
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "slowloris":
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")
    held.append(s)

stop = threading.Event()
def drip():
    # A byte of another header line to each slow connection every second, as slowloris does.
    while not stop.wait(1.0):
        for s in held:
            try:
                s.send(b"x")
            except OSError:
                pass
if mode == "slowloris":
    threading.Thread(target=drip, daemon=True).start()

lat, failed, lock = [], [0], threading.Lock()
def one():
    t = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            got = b""
            while True:
                b = c.recv(65536)
                if not b:
                    break
                got += b
        ok = got.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    with lock:
        if ok:
            lat.append(time.monotonic() - t)
        else:
            failed[0] += 1
def worker(n):
    for _ in range(n):
        one()
workers = [threading.Thread(target=worker, args=(side // 4,)) for _ in range(4)]
for w in workers: w.start()
for w in workers: w.join()
stop.set()
closed = 0
for s in held:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
lat.sort()
pct = lambda p: 1000 * lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
print(f"side served {len(lat)}, failed {failed[0]}, p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms;"
      f" idle closed by the server {closed} of {idle}")
PY

run_case() { # name budget mode
  local port
  port=$(free_port)
  if [ -n "$2" ]; then
    MORV_CONNECTION_BUDGET=$2 NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$dp_core" \
      "$build/bench/bench_dataplane" "$port" 2>"$dir/dp.log" &
  else
    NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$dp_core" \
      "$build/bench/bench_dataplane" "$port" 2>"$dir/dp.log" &
  fi
  local pid=$!
  pids+=("$pid")
  wait_port "$port" "$pid"
  printf '%-40s %s\n' "$1 ($(head -1 "$dir/dp.log")):" \
    "$(taskset -c "$load_cores" /usr/bin/python3 "$dir/clients.py" "$port" "$idle" "$side" "$3")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "== $idle held connections, $side side requests over 4 clients, one data-plane thread"
run_case "idle, default budget" "" idle
run_case "idle, budget $small_budget" "$small_budget" idle
run_case "slowloris, default budget" "" slowloris
run_case "slowloris, budget $small_budget" "$small_budget" slowloris

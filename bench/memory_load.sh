#!/usr/bin/env bash
# Memory per idle kept-alive connection, side by side with HAProxy: the data plane
# (bench_dataplane, `return 200`) and HAProxy with one thread answering 200 by itself, each on
# SERVER_CORE, are given CONNECTIONS connections that each make one request, read the answer and
# then stay open and silent. For every case and server a fresh process is started, warmed up with
# 200 such connections (closed again), and its resident set (VmRSS) read before the CONNECTIONS
# are opened and once they are all answered and idle; the difference over the connections the
# server still holds then (its open sockets, counted before and after: a server may have closed
# some to stay within its own connection limit) is the figure. Cases:
#   http1   plain HTTP/1.1
#   tls     HTTP/1.1 over TLS 1.3 (ECDSA P-256 certificate)
#   h2      h2 over TLS 1.3 (ALPN h2), one stream answered, the connection's SETTINGS acknowledged
#   h2c     the same over plain TCP with prior knowledge: what an HTTP/2 connection holds beside
#           its TLS stream
# CASES picks cases (all four by default). BEFORE names a second build directory whose data plane
# is measured in each round too, between HAProxy and this one, for a before/after comparison on
# the same machine load.
# HAProxy's idle timeouts are raised to 300 s so that it keeps every connection for the
# measurement (the data plane keeps them for its default 75 s).
#
#   bench/memory_load.sh [build dir (build/release)] [connections (9900)] [rounds (1)]
#
# HAProxy sets aside two descriptors per connection it may hold, and refuses to start when the
# descriptor limit is below that: with a hard limit of 20000 it holds 9900 connections at most,
# hence the default count.
# Cores: SERVER_CORE (2), LOAD_CORES (4-7). HAProxy is only the load-test peer; it is installed
# from Debian when missing.
set -euo pipefail
# shellcheck source=bench/yardstick.sh
. "$(dirname "$0")/yardstick.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
conns=${2:-9900}
rounds=${3:-1}
server_core=${SERVER_CORE:-2}
load_cores=${LOAD_CORES:-4-7}
need_packages haproxy
[ -x "$build/bench/bench_dataplane" ] || { echo "missing $build/bench/bench_dataplane" >&2; exit 2; }
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((conns + 1000)) ] ||
  { echo "$conns connections need a descriptor limit above $((conns + 1000))" >&2; exit 2; }

scratch
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test \
  -days 1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
cat "$dir/cert.pem" "$dir/key.pem" >"$dir/both.pem"

cat >"$dir/clients.py" <<'PY'
# clients.py PORT COUNT http1|tls|h2|h2c: opens COUNT connections (200 at a time), one request on
# each, then prints "ready" and holds them until its standard input closes.
import asyncio, ssl, struct, sys

port, count, case = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = None
if case in ("tls", "h2"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"] if case == "h2" else ["http/1.1"])
held = []
failed = 0

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

async def h2_exchange(reader, writer):
    # :method GET, :scheme https (http on h2c), :path /, :authority 127.0.0.1 (literal, indexed
    # name).
    block = (b"\x82\x86" if case == "h2c" else b"\x82\x87") + b"\x84\x41\x09127.0.0.1"
    writer.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, block))
    acked = done = False
    while not (acked and done):
        head = await reader.readexactly(9)
        length = int.from_bytes(head[:3], "big")
        kind, flags, stream = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        await reader.readexactly(length)
        if kind == 4 and not flags & 1:
            writer.write(frame(4, 1, 0))
            acked = True
        if stream == 1 and kind in (0, 1) and flags & 1:
            done = True
    await writer.drain()

async def h1_exchange(reader, writer):
    writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await reader.readexactly(length)

async def one(gate):
    global failed
    async with gate:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
            await (h2_exchange if case in ("h2", "h2c") else h1_exchange)(reader, writer)
            held.append(writer)
        except Exception as e:
            failed += 1
            if failed < 5:
                print("failed:", repr(e), file=sys.stderr)

async def main():
    gate = asyncio.Semaphore(200)
    await asyncio.gather(*(one(gate) for _ in range(count)))
    print(f"ready {len(held)} failed {failed}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
PY

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# The sockets a process holds open: what it kept of the connections the client thinks it holds
# (a server may have closed some to make room, which the silent client has not noticed).
sockets() { find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l; }

# One measurement: a fresh server of kind `server` for `case`; prints the kB per connection.
measure() { # server case
  local server=$1 case=$2 p_plain p_tls pid port from=$build
  [ "$server" = before ] && from=$BEFORE
  { read -r p_plain; read -r p_tls; } < <(free_port 2)
  if [ "$server" = haproxy ]; then
    cat >"$dir/haproxy.cfg" <<CFG
global
    nbthread 1
    ulimit-n $(ulimit -n)
    maxconn $((conns + 50))
defaults
    mode http
    timeout connect 5s
    timeout client 300s
    timeout http-keep-alive 300s
    timeout server 30s
    option http-keep-alive
frontend plain
    bind 127.0.0.1:$p_plain
    bind 127.0.0.1:$p_tls ssl crt $dir/both.pem alpn h2,http/1.1
    http-request return status 200 content-type text/plain string "hello from the data plane\n"
CFG
    taskset -c "$server_core" haproxy -f "$dir/haproxy.cfg" -db >"$dir/server.log" 2>&1 &
  else
    NO_COLOR=1 SPDLOG_LEVEL=warn taskset -c "$server_core" "$from/bench/bench_dataplane" \
      "$p_plain" "$p_tls" "$dir/cert.pem" "$dir/key.pem" >"$dir/server.log" 2>&1 &
  fi
  pid=$!
  pids+=("$pid")
  port=$p_tls
  case $case in http1 | h2c) port=$p_plain ;; esac
  wait_port "$port" "$pid" || { cat "$dir/server.log" >&2; exit 1; }
  taskset -c "$load_cores" /usr/bin/python3 "$dir/clients.py" "$port" 200 "$case" </dev/null >/dev/null
  sleep 1
  local before after socks_before socks_after
  before=$(rss_kb "$pid")
  socks_before=$(sockets "$pid")
  coproc CLIENTS { taskset -c "$load_cores" /usr/bin/python3 "$dir/clients.py" "$port" "$conns" "$case"; }
  local line
  read -r line <&"${CLIENTS[0]}"
  sleep 1
  after=$(rss_kb "$pid")
  socks_after=$(sockets "$pid")
  eval "exec ${CLIENTS[1]}>&-"
  wait "$CLIENTS_PID" 2>/dev/null || true
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  # Divided by the connections the server still holds, which may be fewer than the client's.
  echo "$line $before $after $((socks_after - socks_before))" |
    awk '{printf "%.2f kB/connection (RSS %d -> %d kB, %s held by the server, %s by the client,",
          ($6 - $5) / $7, $5, $6, $7, $2; printf " %s failed)\n", $4}'
}

echo "== $conns idle connections; servers on core $server_core, clients on $load_cores"
echo "load before: $(uptime)"
: >"$dir/results"
for r in $(seq "$rounds"); do
  for case in ${CASES:-http1 tls h2 h2c}; do
    for server in haproxy ${BEFORE:+before} morv; do
      out=$(measure "$server" "$case")
      echo "$case $server $out" >>"$dir/results"
      printf 'round %d  %-5s %-7s %s\n' "$r" "$case" "$server" "$out"
    done
  done
done
echo "load after: $(uptime)"
/usr/bin/python3 - "$dir/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\nmedian kB per idle connection")
for case in ("http1", "tls", "h2", "h2c"):
    m = {s: statistics.median(float(r[2]) for r in rows if r[0] == case and r[1] == s)
         for s in ("haproxy", "before", "morv") if any(r[0] == case and r[1] == s for r in rows)}
    if "haproxy" not in m or "morv" not in m:
        continue
    before = f"  before {m['before']:6.2f}" if "before" in m else ""
    print(f"  {case:5s} haproxy {m['haproxy']:6.2f}{before}  morv {m['morv']:6.2f}  morv/haproxy "
          f"{m['morv'] / m['haproxy']:.2f}")
PY

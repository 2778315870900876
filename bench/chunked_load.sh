#!/bin/bash
# What a chunked request body costs the proxy per chunk: one POST of CHUNKS one-byte chunks
# (1000000), sent as fast as the socket takes them through bench_proxy_serve (one proxy location)
# to a backend that reads the body and answers 200. Prints the proxy's CPU time for the request,
# per chunk (user and system, from /proc), and what the backend received.
#
#   bench/chunked_load.sh [build dir (build/release)]
#
# Cores: BACKEND_CPU (2), PROXY_CPU (3), LOAD_CPUS (4,5).
set -eu
build=${1:-build/release}
chunks=${CHUNKS:-1000000}
backend_cpu=${BACKEND_CPU:-2}
proxy_cpu=${PROXY_CPU:-3}
load_cpus=${LOAD_CPUS:-4,5}

dir=$(mktemp -d)
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
. "$(dirname "$0")/yardstick.sh"

# Reads each request's chunked body to its last chunk, answers with the number of body bytes.
cat >"$dir/sink.py" <<'PY'
import socket, sys, threading
def body_size(body):
    n, at = 0, 0
    while True:
        end = body.index(b'\r\n', at)
        size = int(body[at:end].split(b';')[0], 16)
        if size == 0:
            return n
        n += size
        at = end + 2 + size + 2
def serve(c):
    data = b''
    while True:
        while not data.endswith(b'\r\n0\r\n\r\n'):
            more = c.recv(1 << 20)
            if not more:
                return
            data += more
        answer = str(body_size(data.partition(b'\r\n\r\n')[2])).encode()
        c.sendall(b'HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s' % (len(answer), answer))
        data = b''
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(64)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()
PY
# One POST of n one-byte chunks; prints the answer's status line and body.
cat >"$dir/client.py" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection(('127.0.0.1', port))
c.sendall(b'POST / HTTP/1.1\r\nhost: bench\r\ntransfer-encoding: chunked\r\n\r\n')
batch = b'1\r\na\r\n' * 10000
for _ in range(n // 10000):
    c.sendall(batch)
c.sendall(b'0\r\n\r\n')
answer = b''
while True:
    more = c.recv(65536)
    if not more:
        break
    answer += more
    head, sep, body = answer.partition(b'\r\n\r\n')
    lengths = [int(l.split(b':')[1]) for l in head.split(b'\r\n')
               if l.lower().startswith(b'content-length:')]
    if sep and lengths and len(body) >= lengths[0]:
        break
print(answer.split(b'\r\n')[0].decode(), '- body bytes the backend got:', body.decode())
PY

port=$(free_port)
taskset -c "$backend_cpu" /usr/bin/python3 "$dir/sink.py" "$port" &
backend=$!
pids="$pids $backend"
wait_port "$port" "$backend"

front=$(free_port)
taskset -c "$proxy_cpu" "$build/bench/bench_proxy_serve" "$front" "$port" 4 >"$dir/out" &
proxy=$!
pids="$pids $proxy"
wait_port "$front" "$proxy"

# A warm-up request, then the measured one.
taskset -c "$load_cpus" /usr/bin/python3 "$dir/client.py" "$front" 10000 >/dev/null
before=$(ticks "$proxy")
taskset -c "$load_cpus" /usr/bin/python3 "$dir/client.py" "$front" "$chunks"
# In nanoseconds: the per-request helper's microseconds round a cheap chunk to nothing.
echo "$before $(ticks "$proxy") $chunks" | awk -v hz="$(getconf CLK_TCK)" \
  '{u = ($3 - $1) * 1e9 / hz / $5; s = ($4 - $2) * 1e9 / hz / $5;
    printf "proxy CPU per chunk: %.0f ns (user %.0f, system %.0f)\n", u + s, u, s}'

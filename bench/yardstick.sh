# Sourced by the load scripts (POSIX sh) before they change folder: builds the one-thread
# reference server and hands out free loopback ports.
#
# The reference server's source lives in the folder shared beside the checkout
# (../shared/perf/yardstick.c from the checkout root); YARDSTICK_SRC names another file.
yardstick_mt_src=$(cd "$(dirname "$0")" && pwd)/yardstick_mt.c
yardstick_src=${YARDSTICK_SRC:-${YARDSTICK:-$(cd "$(dirname "$0")/.." && pwd)/../shared/perf/yardstick.c}}

# Compiles the reference server into the folder given; stops the calling script with a clear
# message when the source is not there.
build_yardstick() { # out_dir
  if [ ! -f "$yardstick_src" ]; then
    echo "no reference server source at $yardstick_src: this benchmark measures against it," \
      "so it cannot run here (set YARDSTICK_SRC to the path of yardstick.c)" >&2
    exit 2
  fi
  cc -O2 -o "$1/yardstick" "$yardstick_src"
}

# The same server as `yardstick_mt PORT COPIES`: that many copies of it, one process each, on one
# port (SO_REUSEPORT), for backends and references that need more than one core.
build_yardstick_mt() { # out_dir
  build_yardstick "$1"
  cc -O2 -Dmain=yardstick_main -Dsetsockopt=reuseport_setsockopt -c -o "$1/yardstick.o" \
    "$yardstick_src"
  cc -O2 -o "$1/yardstick_mt" "$yardstick_mt_src" "$1/yardstick.o"
}

# Ports that were free on 127.0.0.1 a moment ago, one a line (default one): the kernel picks
# them, so that runs beside each other, or beside tests, do not collide on fixed numbers.
free_port() { # [count]
  /usr/bin/python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in held))' "${1:-1}"
}

# Returns once something accepts connections on 127.0.0.1:port, or fails when the process given
# has ended first.
wait_port() { # port pid
  until /usr/bin/python3 -c '
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()' "$1" 2>/dev/null; do
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
}

# Installs the Debian packages named that are missing (load generators and peers of the scripts).
need_packages() { # package...
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
    apt-get update -q >/dev/null
    apt-get install -y -q "$p" >/dev/null
  done
}

# A scratch folder in `dir` and the list `pids` of processes started: both go when the script
# exits, however it ends.
scratch() {
  dir=$(mktemp -d)
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"' EXIT
}

# A self-signed RSA certificate for 127.0.0.1 in the folder given: cert.pem, key.pem, and both.pem
# (the two in one file, as HAProxy reads them).
self_signed() { # dir
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
    -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
  cat "$1/cert.pem" "$1/key.pem" >"$1/both.pem"
}

# A HAProxy configuration, on standard output, for a one-thread proxy whose frontend binds as
# `bind_args` say and reuses its connections to the one backend on 127.0.0.1:port.
haproxy_proxy() { # port bind_args...
  haproxy_head
  haproxy_proxy_tail "$@"
}

# The proxying frontend and backend of haproxy_proxy, for a caller that writes its own head.
haproxy_proxy_tail() { # port bind_args...
  local backend=$1
  shift
  cat <<CFG
frontend proxy
    bind $*
    default_backend be
backend be
    http-reuse always
    server s1 127.0.0.1:$backend
CFG
}

# The head of a HAProxy configuration for a peer of `threads` threads (default one) that keeps
# connections alive; the caller appends its frontend and backend.
haproxy_head() { # [threads]
  cat <<CFG
global
    nbthread ${1:-1}
    maxconn 8000
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    option http-keep-alive
CFG
}

# Figures of a wrk run read from its output on standard input, and the CPU time a process spent.
rps() { awk '/^Requests\/sec/ {print $2}'; }
requests() { awk '/ requests in / {print $1}'; }
# User and system CPU time of a process, in clock ticks.
ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }
# Microseconds of CPU per request: before ticks, after ticks, request count.
per_request() {
  echo "$1 $2 $3" | awk -v hz="$(getconf CLK_TCK)" \
    '{u = ($3 - $1) * 1e6 / hz / $5; s = ($4 - $2) * 1e6 / hz / $5;
      printf "%.1f us (user %.1f, system %.1f)", u + s, u, s}'
}
p99() { awk '$1 == "99%" {print $2}'; }

# Builds the gRPC echo backend (bench/grpc_echo.cpp, in the folder given) as $dir/echo and writes
# the bodies h2load sends: $dir/unary, one gRPC message of 32 bytes, and $dir/stream, 100 of them.
grpc_echo_and_bodies() {
  g++ -O2 -std=c++2b -o "$dir/echo" "$1/grpc_echo.cpp" -lnghttp2
  /usr/bin/python3 - "$dir" <<'PY'
import sys
message = b"\0" + (32).to_bytes(4, "big") + b"m" * 32
open(sys.argv[1] + "/unary", "wb").write(message)
open(sys.argv[1] + "/stream", "wb").write(message * 100)
PY
}

#!/usr/bin/env python3
"""Keep-alive HTTPS clients whose TLS handshakes straddle configuration changes, for
bench/swap_load.sh.

Each client connects over TCP at a random moment (0 to 1 s after it started or lost its last
connection, so that connections begin at any point between changes), waits 0 to 300 ms before its
ClientHello, then sends "GET /" every 100 ms on the connection for as long as the server keeps it
(a "connection: close" answer, or the server closing the connection between two exchanges, makes
it connect again). A request is lost when the connection fails or ends after it was sent and
before its answer was complete.

    straddle_clients.py <port> <clients> <seconds>

Prints "requests N lost M handshake-failures H".
"""
import random
import socket
import ssl
import sys
import threading
import time

port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.set_alpn_protocols(["http/1.1"])
lock = threading.Lock()
totals = {"requests": 0, "lost": 0, "handshakes": 0}


def count(key):
    with lock:
        totals[key] += 1


def read_answer(conn):
    """The answer's head; its body is read by its content-length. None when the connection ended
    before the answer was complete."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            return None
        body += piece
    return head.lower()


def client(end):
    while time.monotonic() < end:
        time.sleep(random.uniform(0, 1))
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=40)
        except OSError:
            count("handshakes")
            time.sleep(0.05)
            continue
        time.sleep(random.uniform(0, 0.3))
        try:
            conn = context.wrap_socket(raw)
        except OSError:
            count("handshakes")
            raw.close()
            continue
        with conn:
            while time.monotonic() < end:
                try:
                    conn.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                except OSError:
                    # Nothing of it reached a server that had closed the connection.
                    break
                count("requests")
                try:
                    head = read_answer(conn)
                except OSError:
                    head = None
                if head is None:
                    count("lost")
                    break
                if b"\r\nconnection: close" in head:
                    break
                time.sleep(0.1)


end = time.monotonic() + seconds
threads = [threading.Thread(target=client, args=(end,)) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"requests {totals['requests']} lost {totals['lost']} "
      f"handshake-failures {totals['handshakes']}")

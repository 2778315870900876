#!/usr/bin/python3
"""A scripted DNS server for tests, on 127.0.0.1 over UDP and TCP.

It binds one port number for both transports (chosen by the system) and prints
"PORT <n>" once both are listening. Tests script it through standard input, one
command per line, each starting with an id that the reply line repeats:

  <id> answer <name> <ttl> [A <addr>]... [AAAA <addr>]...   records for the name
  <id> rcode <name> <FORMERR|SERVFAIL|NXDOMAIN|NOTIMP|REFUSED>
  <id> silent <name>          never answer queries for the name
  <id> truncate <name>        over UDP answer with the TC bit and no records
  <id> hold <name>            keep queries for the name unanswered until released
  <id> release <name>         answer the held queries, and later ones at once
  <id> count <name> [<type>]  replies "R<id> <n>": queries seen for the name
                              (of that type: A, AAAA), over either transport

Every command is acknowledged with a line "R<id> ..." once it applies. Names
that were never scripted get NXDOMAIN. A name without records of the asked type
gets NOERROR with an empty answer. Names match without case and trailing dot.
"""

import socket
import struct
import sys
import threading

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSRecord

lock = threading.Lock()
names = {}  # name -> {"ttl", "a", "aaaa", "rcode", "silent", "truncate"}
counts = {}  # (name, qtype text) -> queries seen
held = {}  # name -> [(query bytes, over TCP, send)] while the name is held


def key(name):
    return str(name).rstrip(".").lower()


def entry(name):
    return names.setdefault(
        key(name),
        {"ttl": 0, "a": [], "aaaa": [], "rcode": None, "silent": False, "truncate": False},
    )


def handle(data, over_tcp, send):
    """Counts one query and answers it through send(bytes), or holds it."""
    try:
        request = DNSRecord.parse(data)
    except Exception:
        return
    if request.questions:
        name = key(request.questions[0].qname)
        qtype = QTYPE.get(request.questions[0].qtype)
        with lock:
            counts[(name, qtype)] = counts.get((name, qtype), 0) + 1
            if name in held:
                held[name].append((data, over_tcp, send))
                return
    reply(request, over_tcp, send)


def reply(request, over_tcp, send):
    out = respond(request, over_tcp)
    if out is not None:
        send(out)


def respond(request, over_tcp):
    """The reply bytes for one query, or None to stay silent."""
    out = request.reply()
    if not request.questions:
        out.header.rcode = RCODE.FORMERR
        return out.pack()
    q = request.questions[0]
    name = key(q.qname)
    qtype = QTYPE.get(q.qtype)
    with lock:
        e = names.get(name)
        e = dict(e) if e is not None else None
    if e is None:
        out.header.rcode = RCODE.NXDOMAIN
        return out.pack()
    if e["silent"]:
        return None
    if e["rcode"] is not None:
        out.header.rcode = getattr(RCODE, e["rcode"])
        return out.pack()
    if e["truncate"] and not over_tcp:
        out.header.tc = 1
        return out.pack()
    if qtype == "A":
        for addr in e["a"]:
            out.add_answer(RR(q.qname, QTYPE.A, rdata=A(addr), ttl=e["ttl"]))
    elif qtype == "AAAA":
        for addr in e["aaaa"]:
            out.add_answer(RR(q.qname, QTYPE.AAAA, rdata=AAAA(addr), ttl=e["ttl"]))
    return out.pack()


def serve_udp(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        handle(data, False, lambda out, peer=peer: sock.sendto(out, peer))


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def serve_tcp_conn(conn):
    with conn:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                return
            data = read_exact(conn, struct.unpack("!H", head)[0])
            if data is None:
                return
            handle(data, True, lambda out: conn.sendall(struct.pack("!H", len(out)) + out))


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_conn, args=(conn,), daemon=True).start()


def bind_both():
    # Take a UDP port from the system, then the same number over TCP; another
    # process may hold that TCP port, so try again with a fresh one.
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", port))
        except OSError:
            udp.close()
            tcp.close()
            continue
        tcp.listen(16)
        return udp, tcp, port
    raise SystemExit("no port free for both UDP and TCP")


def command(words):
    op = words[0]
    if op == "answer":
        name, ttl, rest = words[1], int(words[2]), words[3:]
        a, aaaa = [], []
        for kind, addr in zip(rest[0::2], rest[1::2]):
            (a if kind == "A" else aaaa).append(addr)
        with lock:
            names[key(name)] = {
                "ttl": ttl, "a": a, "aaaa": aaaa,
                "rcode": None, "silent": False, "truncate": False,
            }
        return "ok"
    if op == "rcode":
        with lock:
            entry(words[1])["rcode"] = words[2]
        return "ok"
    if op == "silent":
        with lock:
            entry(words[1])["silent"] = True
        return "ok"
    if op == "truncate":
        with lock:
            entry(words[1])["truncate"] = True
        return "ok"
    if op == "hold":
        with lock:
            held.setdefault(key(words[1]), [])
        return "ok"
    if op == "release":
        with lock:
            queries = held.pop(key(words[1]), [])
        for data, over_tcp, send in queries:
            reply(DNSRecord.parse(data), over_tcp, send)
        return "ok"
    if op == "count":
        name = key(words[1])
        with lock:
            if len(words) > 2:
                return str(counts.get((name, words[2]), 0))
            return str(sum(n for (k, _), n in counts.items() if k == name))
    return "error unknown command"


def main():
    udp, tcp, port = bind_both()
    threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
    print(f"PORT {port}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) < 2:
            continue
        try:
            result = command(words[1:])
        except Exception as e:  # a malformed command is the test's mistake: say so
            result = f"error {e}"
        print(f"R{words[0]} {result}", flush=True)


if __name__ == "__main__":
    main()

#pragma once
// A scripted TLS backend for the gateway's TLS relay tests, run with Python.

#include <string_view>

namespace morv_testing {

// A TLS server named argv[1] with the certificate argv[2] and key argv[3]: answers each line of
// a connection with its name, the server name the client asked for, and the line.
constexpr std::string_view kSniEchoBackend = R"PY(
import socket, ssl, sys, threading
name, cert, key = sys.argv[1:4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
def remember(sock, server_name, context):
    sock.sni = server_name
ctx.sni_callback = remember
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print("port", srv.getsockname()[1], flush=True)
def serve(conn):
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        for line in s.makefile("rb"):
            s.sendall(("%s sni=%s %s\n" % (name, getattr(s, "sni", None), line.decode().strip())).encode())
        s.close()
    except OSError:
        conn.close()
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

}  // namespace morv_testing

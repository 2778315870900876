"""gRPC peers for the tests and the benchmark, on grpcio with raw byte messages (no protobuf).

  grpc_peer.py serve NAME [CERT KEY [CLIENT_CA]]
      A server on 127.0.0.1 (h2c; TLS with the certificate chain CERT and its KEY when given, and
      then requiring a client certificate issued under CLIENT_CA when that is given) that prints
      "port <n>" once it serves. Whatever the service,
      the method (last path segment) chooses the behaviour:
        Echo    (and any method not named below) unary: "NAME <path> <x-* request metadata,
                k=v sorted, comma separated>"; sends the initial metadata x-backend: NAME
        Count   server streaming: the request is a number n; n replies "NAME <i>"
        Sum     client streaming: "NAME <messages> <bytes>"
        Chat    bidirectional: each message echoed as it comes
        Hang    unary: never answers; prints "ended <path>" once the call is over
        Drip    server streaming: one reply "NAME first", then as Hang
        Fail    server streaming: the request names a status code (DEADLINE_EXCEEDED, ...);
                one reply "NAME first", then the call ends with that code and "failed on purpose"
        Pause   server streaming: the request is a number of seconds s; replies "NAME first",
                then "NAME second" s seconds later
      Every call prints "call <path>" when it arrives.

  grpc_peer.py client PORT
      Reads one command per line of standard input (JSON) and prints "result <id> <JSON>":
        {"id": 1, "kind": "unary|server|client|bidi", "method": "/pkg.Svc/Echo",
         "authority": "host", "metadata": [["k", "v"]], "messages": ["..."],
         "count": n (bidi: n interleaved messages), "size": bytes (bidi: each message padded
         to that length), "timeout": seconds (null: the call has no deadline),
         "cancel_after": k (server streaming: cancel after k replies), "progress": true
         (print "reply <id> <message>" as each reply arrives), "port": another port than
         PORT, "ca": a CA file (TLS, for the authority's name)}
      The result: {"code": "OK", "details": "...", "replies": [...], "initial": [[k, v]]};
      a bidi call gives "replies" as a count and "in_order" instead.

  grpc_peer.py bench PORT CALLS CONCURRENCY
      Unary Echo calls, CONCURRENCY at a time: prints "calls <n> seconds <s> failed <f>".
  grpc_peer.py bench-bidi PORT MESSAGES
      One bidi stream of MESSAGES interleaved messages: prints "messages <n> seconds <s>".
"""
import json
import os
import sys
import threading
import time
from concurrent import futures

import grpc

NAME = ''
LOG_LOCK = threading.Lock()


def log(*args):
    # Calls end on threads of their own, often at the same moment (a backend that dies ends every
    # call it held), and print() writes each argument and the newline apart: one thread's words
    # could land inside another's line, where a reader that looks for lines by their start never
    # finds either. Each line goes out whole, one at a time.
    line = (' '.join(str(a) for a in args) + '\n').encode()
    with LOG_LOCK:
        while line:
            line = line[os.write(1, line):]


def meta_text(context):
    pairs = sorted((k, v) for k, v in context.invocation_metadata() if k.startswith('x-'))
    return ','.join(f'{k}={v}' for k, v in pairs)


def watch_end(context, path):
    """Prints "ended <path>" once the call is over, whatever the handler is doing then: the
    server may never resume a streaming handler whose call was cancelled while a reply was
    being sent, so the handler itself cannot be the one to say it."""
    ended = threading.Event()
    # A call that is already over when the callback is added never calls it.
    if not context.add_callback(ended.set):
        ended.set()

    def report():
        ended.wait(120)
        log('ended', path)
    threading.Thread(target=report, daemon=True).start()
    return ended


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        path = details.method
        log('call', path)
        verb = path.rsplit('/', 1)[-1]
        if verb not in ('Count', 'Sum', 'Chat', 'Hang', 'Drip', 'Pause', 'Fail'):
            def echo(request, context):
                context.send_initial_metadata((('x-backend', NAME),))
                return f'{NAME} {path} {meta_text(context)}'.encode()
            return grpc.unary_unary_rpc_method_handler(echo)
        if verb == 'Count':
            def count(request, context):
                for i in range(int(request.decode() or '0')):
                    yield f'{NAME} {i}'.encode()
            return grpc.unary_stream_rpc_method_handler(count)
        if verb == 'Sum':
            def total(requests, context):
                n = size = 0
                for r in requests:
                    n += 1
                    size += len(r)
                return f'{NAME} {n} {size}'.encode()
            return grpc.stream_unary_rpc_method_handler(total)
        if verb == 'Chat':
            def chat(requests, context):
                for r in requests:
                    yield r
            return grpc.stream_stream_rpc_method_handler(chat)
        if verb == 'Hang':
            def hang(request, context):
                watch_end(context, path).wait(120)
                return b''
            return grpc.unary_unary_rpc_method_handler(hang)
        if verb == 'Pause':
            def pause(request, context):
                yield f'{NAME} first'.encode()
                time.sleep(float(request.decode() or '0'))
                yield f'{NAME} second'.encode()
            return grpc.unary_stream_rpc_method_handler(pause)
        if verb == 'Drip':
            def drip(request, context):
                ended = watch_end(context, path)
                yield f'{NAME} first'.encode()
                ended.wait(120)
            return grpc.unary_stream_rpc_method_handler(drip)
        if verb == 'Fail':
            def fail(request, context):
                yield f'{NAME} first'.encode()
                context.abort(grpc.StatusCode[request.decode()], 'failed on purpose')
            return grpc.unary_stream_rpc_method_handler(fail)


def serve(name, tls):
    global NAME
    NAME = name
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
    server.add_generic_rpc_handlers((Handler(),))
    if tls:
        files = [open(path, 'rb').read() for path in tls]
        client_ca = files[2] if len(files) > 2 else None
        creds = grpc.ssl_server_credentials([(files[1], files[0])], root_certificates=client_ca,
                                            require_client_auth=client_ca is not None)
        port = server.add_secure_port('127.0.0.1:0', creds)
    else:
        port = server.add_insecure_port('127.0.0.1:0')
    server.start()
    log('port', port)
    server.wait_for_termination()


class Client:
    def __init__(self, port):
        self.port = port
        self.channels = {}

    def channel(self, authority, port, ca):
        key = (authority, port, ca)
        if key not in self.channels:
            options = [('grpc.default_authority', authority)] if authority else []
            target = f'127.0.0.1:{port}'
            if ca:
                # TLS with the test CA; the server name is the authority's.
                with open(ca, 'rb') as f:
                    creds = grpc.ssl_channel_credentials(root_certificates=f.read())
                options.append(('grpc.ssl_target_name_override', authority))
                self.channels[key] = grpc.secure_channel(target, creds, options)
            else:
                self.channels[key] = grpc.insecure_channel(target, options)
        return self.channels[key]

    def run(self, cmd):
        ch = self.channel(cmd.get('authority', ''), cmd.get('port', self.port), cmd.get('ca', ''))
        kind = cmd.get('kind', 'unary')
        method = cmd['method']
        meta = [tuple(p) for p in cmd.get('metadata', [])]
        timeout = cmd.get('timeout', 20)
        messages = [m.encode() for m in cmd.get('messages', [''])]
        out = {'code': 'OK', 'details': '', 'replies': [], 'initial': []}
        call = None
        try:
            if kind == 'unary':
                reply, call = ch.unary_unary(method).with_call(
                    messages[0], timeout=timeout, metadata=meta)
                out['replies'].append(reply.decode())
            elif kind == 'client':
                reply, call = ch.stream_unary(method).with_call(
                    iter(messages), timeout=timeout, metadata=meta)
                out['replies'].append(reply.decode())
            elif kind == 'server':
                call = ch.unary_stream(method)(messages[0], timeout=timeout, metadata=meta)
                for reply in call:
                    out['replies'].append(reply.decode())
                    if cmd.get('progress'):
                        log('reply', cmd['id'], reply.decode())
                    if len(out['replies']) == cmd.get('cancel_after', -1):
                        call.cancel()
            else:
                out.update(self.bidi(ch, method, cmd.get('count', 1), timeout, meta,
                                     cmd.get('size', 0)))
            out['initial'] = [list(p) for p in (call.initial_metadata() or [])] if call else []
        except grpc.RpcError as e:
            out['code'] = e.code().name
            out['details'] = e.details() or ''
            try:
                out['initial'] = [list(p) for p in (e.initial_metadata() or [])]
            except Exception:
                pass
        return out

    @staticmethod
    def bidi(ch, method, count, timeout, meta, size=0):
        # Interleaved: each message goes out once the echo of the one before it is back.
        turn = threading.Semaphore(1)

        def message(i):
            return f'm{i}'.encode().ljust(size, b'.')

        def messages():
            for i in range(count):
                turn.acquire()
                yield message(i)

        call = ch.stream_stream(method)(messages(), timeout=timeout, metadata=meta)
        got = 0
        in_order = True
        for reply in call:
            in_order = in_order and reply == message(got)
            got += 1
            turn.release()
        return {'replies': got, 'in_order': in_order}


def client(port):
    c = Client(port)
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)

        def one(cmd=cmd):
            log('result', cmd['id'], json.dumps(c.run(cmd)))
        # Calls run side by side: a hanging one does not hold up the next command.
        threading.Thread(target=one, daemon=True).start()


def bench(port, calls, concurrency):
    ch = grpc.insecure_channel(f'127.0.0.1:{port}')
    echo = ch.unary_unary('/bench.Svc/Echo')
    failed = [0]
    left = [calls]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                echo(b'x', timeout=20)
            except grpc.RpcError:
                with lock:
                    failed[0] += 1

    echo(b'warm', timeout=20)
    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    log('calls', calls, 'seconds', round(time.monotonic() - start, 3), 'failed', failed[0])


def bench_bidi(port, count):
    ch = grpc.insecure_channel(f'127.0.0.1:{port}')
    start = time.monotonic()
    out = Client.bidi(ch, '/bench.Svc/Chat', count, 600, [])
    log('messages', out['replies'], 'seconds', round(time.monotonic() - start, 3),
        'in_order', out['in_order'])


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'serve':
        serve(sys.argv[2], sys.argv[3:])
    elif mode == 'client':
        client(int(sys.argv[2]))
    elif mode == 'bench':
        bench(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif mode == 'bench-bidi':
        bench_bidi(int(sys.argv[2]), int(sys.argv[3]))

"""gRPC load for bench/grpc_stream_load.sh, with Python's grpcio (bytes in and out, no protobuf).

  grpc_load.py serve                      a server of bench.Echo: Chat answers each message of a
                                          bidirectional stream at once, Unary echoes; prints
                                          "port <n>"
  grpc_load.py stream PORT SECS WINDOW    messages per second on one bidirectional stream, with
                                          at most WINDOW messages unanswered
  grpc_load.py unary PORT SECS INFLIGHT   unary calls per second over one channel, INFLIGHT at once
"""
import queue
import sys
import threading
import time
from concurrent import futures

import grpc

OPTIONS = [('grpc.enable_http_proxy', 0)]


def serve():
    def chat(requests, context):
        for m in requests:
            yield m

    handlers = {
        'Chat': grpc.stream_stream_rpc_method_handler(chat),
        'Unary': grpc.unary_unary_rpc_method_handler(lambda m, context: m),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler('bench.Echo', handlers),))
    print('port', server.add_insecure_port('127.0.0.1:0'), flush=True)
    server.start()
    server.wait_for_termination()


def stream(port, secs, window):
    channel = grpc.insecure_channel('127.0.0.1:' + port, options=OPTIONS)
    outgoing = queue.Queue()

    def requests():
        while True:
            m = outgoing.get()
            if m is None:
                return
            yield m

    payload = b'x' * 32
    call = channel.stream_stream('/bench.Echo/Chat')(requests(), timeout=secs + 30)
    for _ in range(window):
        outgoing.put(payload)
    got = 0
    start = time.monotonic()
    end = start + secs
    for _ in call:
        got += 1
        if time.monotonic() >= end:
            break
        outgoing.put(payload)
    elapsed = time.monotonic() - start
    outgoing.put(None)
    call.cancel()
    print(f'{got / elapsed:.0f} messages/s on one stream ({got} in {elapsed:.1f} s, window {window})')


def unary(port, secs, inflight):
    channel = grpc.insecure_channel('127.0.0.1:' + port, options=OPTIONS)
    call = channel.unary_unary('/bench.Echo/Unary')
    lock = threading.Lock()
    done = threading.Event()
    state = {'calls': 0, 'failed': 0}
    end = time.monotonic() + secs

    def issue():
        call.future(b'x' * 32, timeout=30).add_done_callback(finished)

    def finished(f):
        with lock:
            if f.exception() is None:
                state['calls'] += 1
            else:
                state['failed'] += 1
        if time.monotonic() < end:
            issue()
        else:
            done.set()

    start = time.monotonic()
    for _ in range(inflight):
        issue()
    done.wait(secs + 30)
    elapsed = time.monotonic() - start
    print(f"{state['calls'] / elapsed:.0f} unary calls/s ({inflight} in flight, "
          f"{state['failed']} failed)")


if __name__ == '__main__':
    if sys.argv[1] == 'serve':
        serve()
    elif sys.argv[1] == 'stream':
        stream(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
    else:
        unary(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))

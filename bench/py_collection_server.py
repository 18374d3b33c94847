#!/usr/bin/python3
"""A straightforward Python collection server, the yardstick of collection_bench.

It speaks the collection protocol the way a plain Python program would: one
thread per connection (socketserver.ThreadingUnixStreamServer), receives of up
to 1 MiB, each receive stripped, decoded as UTF-8 and classified as a whole;
trace texts are cut at every "operation" and each record is appended, under a
lock, to a collections.deque(maxlen=100) that drops its oldest entry when full.
A consumer thread empties the deque every 10 ms, as collection_bench's
consumer of the agent's pool does.

    py_collection_server.py SOCKET_PATH

Control over standard input/output, one line each:
    "stats"  -> "FILED POPPED OPEN_CONNECTIONS ACCEPTED LAST_END"
                (LAST_END: time.monotonic() when the last connection ended)
    "quit" or end of input -> the stats line, then exit.
"""
import collections
import socketserver
import sys
import threading
import time

RECV_SIZE = 1 << 20
CAPACITY = 100

pool = collections.deque(maxlen=CAPACITY)
pool_lock = threading.Lock()
statuses = []
deadlocks = []
counts_lock = threading.Lock()
filed = 0
popped = 0
open_connections = 0
accepted = 0
last_end = 0.0
stopping = threading.Event()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        global filed, open_connections, accepted, last_end
        with counts_lock:
            open_connections += 1
            accepted += 1
        try:
            while True:
                data = self.request.recv(RECV_SIZE)
                text = data.strip()
                if not text:
                    return
                try:
                    text = text.decode("utf-8")
                except UnicodeDecodeError:
                    return
                if text.startswith("{"):
                    with pool_lock:
                        statuses.append(text)
                elif "operation" in text:
                    for piece in text.strip().split("operation"):
                        if piece:
                            with pool_lock:
                                pool.append("operation" + piece)
                                filed += 1
                elif "deadlock" in text:
                    for piece in text.strip().split("deadlock"):
                        if piece:
                            with pool_lock:
                                deadlocks.append(piece)
                else:
                    with pool_lock:
                        statuses.append(text)
        finally:
            with counts_lock:
                open_connections -= 1
                last_end = time.monotonic()


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def consume():
    global popped
    while not stopping.is_set():
        while True:
            with pool_lock:
                item = pool.popleft() if pool else None
            if item is None:
                break
            popped += 1
        time.sleep(0.01)


def stats_line():
    with pool_lock, counts_lock:
        return f"{filed} {popped} {open_connections} {accepted} {last_end:.9f}"


def main():
    server = Server(sys.argv[1], Handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     daemon=True).start()
    threading.Thread(target=consume, daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "stats":
            print(stats_line(), flush=True)
        elif line.strip() == "quit":
            break
    stopping.set()
    server.shutdown()
    server.server_close()
    print(stats_line(), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Corvel test server: the remote end the agent reports to, for tests.

Serves HTTPS with mutual TLS (clients must show a certificate signed by --ca)
and writes one JSON line per event to the --record file:

  {"kind": "rpc", ...}        an XML-RPC call posted to /RPC2
  {"kind": "rest", ...}       a JSON post to any other path
  {"kind": "other", ...}      a request with a method other than POST
  {"kind": "refused", ...}    a connection closed at once (--refuse-handshake)
  {"kind": "tls_error", ...}  a connection whose TLS handshake failed

Every record carries "conn_id", a number given to each accepted connection
in turn (1, 2, ...), so calls sharing one connection share one conn_id, and
"session_reused": whether the connection resumed an earlier TLS session.

Usage:
  corvel_server.py --cert server.pem --key server.key --ca ca.pem
                   --record FILE [--host 127.0.0.1] [--port 0]
                   [--port-file FILE] [--answer true|false|fault|http500]
                   [--stall SECONDS] [--refuse-handshake]
                   [--reject-first N] [--reject-all]
                   [--client-cert required|optional]

Once listening it writes the port to --port-file (atomically) and prints
"ready PORT". SIGTERM and SIGINT make it exit with status 0.
"""

import argparse
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import xmlrpc.client

RPC_PATH = "/RPC2"
RPC_METHOD = "corvel"
HANDSHAKE_TIMEOUT = 10.0
IDLE_TIMEOUT = 60.0
MAX_BODY = 64 * 1024 * 1024


class Recorder:
    """Appends JSON lines to a file, one whole line per write."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")

    def write(self, record):
        line = json.dumps(record, ensure_ascii=False, sort_keys=True) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


def subject_of(tls_socket):
    """The peer certificate's subject as {"CN": ..., "O": ...}, or None."""
    try:
        cert = tls_socket.getpeercert()
    except (ValueError, OSError):
        return None
    if not cert:
        return None
    subject = {}
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            name = {"commonName": "CN", "organizationName": "O",
                    "organizationalUnitName": "OU", "countryName": "C"}.get(key, key)
            subject[name] = value
    return subject


def parse_json(text):
    if not isinstance(text, str):
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    server_version = "CorvelTest/1.0"
    sys_version = ""

    def __init__(self, request, client_address, server, conn_id):
        self.conn_id = conn_id
        super().__init__(request, client_address, server)

    def log_message(self, format, *args):  # noqa: A002 - base class name
        pass

    # -- reading -----------------------------------------------------------

    def _read_chunked(self):
        body = bytearray()
        while True:
            size_line = self.rfile.readline(1024)
            if not size_line:
                raise ValueError("connection closed inside a chunked body")
            size = int(size_line.split(b";", 1)[0].strip(), 16)
            if size == 0:
                break
            body += self.rfile.read(size)
            self.rfile.readline(1024)  # the CRLF after the chunk
            if len(body) > MAX_BODY:
                raise ValueError("body too large")
        while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
            pass  # trailers
        return bytes(body)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length = int(self.headers.get("Content-Length", "0"))
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(length)

    # -- answering ---------------------------------------------------------

    def _reply(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def _base_record(self, kind, raw):
        return {
            "kind": kind,
            "conn_id": self.conn_id,
            "path": self.path,
            "raw": raw,
            "content_type": self.headers.get("Content-Type"),
            "headers": {k: v for k, v in self.headers.items()},
            "peer_cert_subject": subject_of(self.connection),
            "session_reused": bool(getattr(self.connection, "session_reused", False)),
        }

    def _stall(self):
        """Waits --stall seconds; False when the server is stopping meanwhile,
        in which case the connection is dropped without an answer."""
        if self.server.options.stall > 0 and self.server.stopping.wait(self.server.options.stall):
            self.close_connection = True
            return False
        return not self.server.stopping.is_set()

    # -- methods -----------------------------------------------------------

    def do_POST(self):  # noqa: N802 - base class naming
        try:
            body = self._read_body()
        except ValueError as err:
            self.close_connection = True
            self._reply(400, f"bad request: {err}\n".encode())
            return
        raw = body.decode("utf-8", errors="replace")
        if self.path.split("?", 1)[0] == RPC_PATH:
            self._rpc(raw)
        else:
            self._rest(raw)

    def _rpc(self, raw):
        record = self._base_record("rpc", raw=None)
        record.update(method=None, params=None, func=None, data=None)
        error = None
        try:
            params, method = xmlrpc.client.loads(raw)
            params = list(params)
            record.update(method=method, params=params)
            if params:
                record["func"] = params[0]
            if len(params) > 1:
                record["raw"] = params[1]
                record["data"] = parse_json(params[1])
            if method != RPC_METHOD:
                error = f"unknown method {method!r}"
            elif len(params) != 2 or not all(isinstance(p, str) for p in params):
                error = "expected two string parameters"
        except Exception as err:  # malformed XML-RPC of any sort
            record["raw"] = raw
            error = f"malformed call: {err}"
        if error:
            record["error"] = error
        try:
            self.server.recorder.write(record)
        except TypeError:  # params not representable in JSON (e.g. binary)
            record["params"] = repr(record["params"])
            self.server.recorder.write(record)
        if not self._stall():
            return

        answer = self.server.options.answer
        if error:
            self._xml_reply(xmlrpc.client.Fault(2, error))
        elif answer == "http500":
            self._reply(500, b"internal server error\n")
        elif answer == "fault":
            self._xml_reply(xmlrpc.client.Fault(1, "test fault"))
        else:
            self._xml_reply((answer == "true",))

    def _xml_reply(self, value):
        text = xmlrpc.client.dumps(value, methodresponse=True, allow_none=False)
        self._reply(200, text.encode("utf-8"), "text/xml")

    def _rest(self, raw):
        record = self._base_record("rest", raw=raw)
        record["data"] = parse_json(raw)
        number = self.server.next_rest_number()
        record["number"] = number
        self.server.recorder.write(record)
        if not self._stall():
            return

        options = self.server.options
        if options.answer == "http500":
            self._reply(500, b"internal server error\n")
        elif options.reject_all or number <= options.reject_first:
            self._reply(503, b'{"status": "unavailable"}', "application/json")
        else:
            self._reply(200, b'{"status": "ok"}', "application/json")

    def _other(self):
        self.server.recorder.write(
            dict(self._base_record("other", raw=None), method=self.command))
        self.close_connection = True
        self._reply(405, b"method not allowed\n")

    do_GET = do_PUT = do_DELETE = do_PATCH = _other  # noqa: N815


class CorvelServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, options, context, recorder):
        self.options = options
        self.context = context
        self.recorder = recorder
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._conn_count = 0
        self._rest_count = 0
        if ":" in options.host:
            self.address_family = socket.AF_INET6
        super().__init__((options.host, options.port), Handler)

    def next_rest_number(self):
        with self._lock:
            self._rest_count += 1
            return self._rest_count

    def _next_conn_id(self):
        with self._lock:
            self._conn_count += 1
            return self._conn_count

    def process_request(self, request, client_address):
        conn_id = self._next_conn_id()
        if self.options.refuse_handshake:
            # Closed before any TLS byte is exchanged.
            self.recorder.write({"kind": "refused", "conn_id": conn_id})
            self.shutdown_request(request)
            return
        thread = threading.Thread(target=self._serve_connection,
                                  args=(request, client_address, conn_id), daemon=True)
        thread.start()

    def _serve_connection(self, request, client_address, conn_id):
        tls = None
        try:
            request.settimeout(HANDSHAKE_TIMEOUT)
            try:
                tls = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as err:
                self.recorder.write({"kind": "tls_error", "conn_id": conn_id, "error": str(err)})
                return
            tls.settimeout(IDLE_TIMEOUT)
            Handler(tls, client_address, self, conn_id)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            sock = tls if tls is not None else request
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


def make_context(options):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    context.load_verify_locations(cafile=options.ca)
    context.verify_mode = (ssl.CERT_REQUIRED if options.client_cert == "required"
                           else ssl.CERT_OPTIONAL)
    return context


def write_port_file(path, port):
    tmp = f"{path}.tmp.{os.getpid()}"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Corvel test server")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--ca", required=True, help="CA that signs client certificates")
    parser.add_argument("--record", required=True, help="JSON-lines file to append to")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="file that receives the port once listening")
    parser.add_argument("--answer", choices=("true", "false", "fault", "http500"),
                        default="true")
    parser.add_argument("--stall", type=float, default=0.0,
                        help="seconds to wait after recording a call before answering")
    parser.add_argument("--refuse-handshake", action="store_true",
                        help="close every connection at once, without TLS")
    parser.add_argument("--reject-first", type=int, default=0, metavar="N",
                        help="answer 503 to the first N REST posts")
    parser.add_argument("--reject-all", action="store_true",
                        help="answer 503 to every REST post")
    parser.add_argument("--client-cert", choices=("required", "optional"),
                        default="required", help="whether clients must show a certificate")
    return parser.parse_args(argv)


def main(argv=None):
    options = parse_args(argv)
    context = make_context(options)
    recorder = Recorder(options.record)
    server = CorvelServer(options, context, recorder)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                               daemon=True)
    serving.start()

    port = server.server_address[1]
    if options.port_file:
        write_port_file(options.port_file, port)
    print(f"ready {port}", flush=True)

    while not stop.wait(0.5):
        pass
    server.stopping.set()
    server.shutdown()
    server.server_close()
    # The record file stays open: every line is already flushed, and handler
    # threads that are still running may write one more.
    return 0


if __name__ == "__main__":
    sys.exit(main())

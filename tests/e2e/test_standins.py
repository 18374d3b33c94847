"""Tests of the stand-ins the end-to-end tests run against: the test PKI
script, the corvel test server and the key-password library."""

import ctypes
import http.client
import json
import os
import re
import select
import signal
import socket
import ssl
import stat
import subprocess
import sys
import threading
import time
import xmlrpc.client
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STANDINS = REPO / "standins"
MAKE_PKI = STANDINS / "pki" / "make_pki.sh"
SERVER = STANDINS / "corvel_server" / "corvel_server.py"
STAGE_DIR = Path(os.environ.get("AGENT_STAGE_DIR", "/work/main/build/stage"))

sys.path.insert(0, str(SERVER.parent))
from corvel_records import read_records, wait_for  # noqa: E402

REST_PATH = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"


def run(cmd, **kwargs):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True,
                          timeout=20, **kwargs)


def make_pki(outdir, *ip):
    result = run([MAKE_PKI, outdir, *ip])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def san_of(cert):
    text = run(["openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"]).stdout
    return text.splitlines()[1].strip()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    out = tmp_path_factory.mktemp("pki")
    make_pki(out)
    return out


@pytest.fixture(scope="module")
def password(pki):
    return (pki / "velkor/client_passwd/key_password").read_text()


# -- make_pki.sh ----------------------------------------------------------

def test_make_pki_lays_out_keys_and_certificates(pki, password, tmp_path):
    velkor = pki / "velkor"
    pw_file = velkor / "client_passwd/key_password"
    assert re.fullmatch(r"[A-Za-z0-9]{64}", password)
    assert pw_file.stat().st_size == 64
    assert stat.S_IMODE(pw_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(pw_file.parent.stat().st_mode) == 0o700
    assert (velkor / "debugger_ca.pem").read_bytes() == (pki / "ca/ca.pem").read_bytes()

    key = velkor / "client.key"
    assert "ENCRYPTED PRIVATE KEY" in key.read_text()
    wrong = run(["openssl", "pkey", "-in", key, "-passin", "pass:wrong", "-pubout"])
    assert wrong.returncode != 0
    right = run(["openssl", "pkey", "-in", key, "-passin", f"file:{pw_file}", "-pubout"])
    assert right.returncode == 0, right.stderr
    plain = run(["openssl", "pkey", "-in", velkor / "client_plain.key", "-pubout"])
    cert = run(["openssl", "x509", "-in", velkor / "debugger_client.pem", "-noout", "-pubkey"])
    assert right.stdout == plain.stdout == cert.stdout

    for cert, purpose in [(velkor / "debugger_client.pem", "sslclient"),
                          (pki / "server/server.pem", "sslserver"),
                          (pki / "server/server.pem", "sslclient"),
                          (pki / "server/wrongip.pem", "sslserver")]:
        verify = run(["openssl", "verify", "-CAfile", pki / "ca/ca.pem",
                      "-purpose", purpose, cert])
        assert verify.returncode == 0, verify.stdout + verify.stderr
    verify = run(["openssl", "verify", "-CAfile", pki / "ca/ca.pem",
                  "-purpose", "sslserver", velkor / "debugger_client.pem"])
    assert verify.returncode != 0
    assert san_of(pki / "server/server.pem") == "IP Address:127.0.0.1"
    assert san_of(pki / "server/wrongip.pem") == "IP Address:127.0.0.2"

    # Another run: the address given, a fresh password.
    make_pki(tmp_path, "10.1.2.3")
    assert san_of(tmp_path / "server/server.pem") == "IP Address:10.1.2.3"
    assert (tmp_path / "velkor/client_passwd/key_password").read_text() != password


# -- corvel_server.py -----------------------------------------------------

class Server:
    def __init__(self, proc, port, record, stderr_path):
        self.proc, self.port, self.record, self.stderr_path = proc, port, record, stderr_path

    def records(self, kind=None):
        return [r for r in read_records(self.record) if kind is None or r["kind"] == kind]


@pytest.fixture
def corvel(pki, tmp_path):
    """Starts corvel_server.py with extra arguments; kills it afterwards."""
    servers = []

    def start(*args, cert="server"):
        n = len(servers)
        record, port_file = tmp_path / f"record{n}.jsonl", tmp_path / f"port{n}"
        stderr_path = tmp_path / f"stderr{n}"
        with open(stderr_path, "w") as err:
            proc = subprocess.Popen(
                [str(SERVER), "--cert", pki / f"server/{cert}.pem",
                 "--key", pki / f"server/{cert}.key", "--ca", pki / "ca/ca.pem",
                 "--record", record, "--port-file", port_file, *args],
                stdout=subprocess.PIPE, stderr=err, text=True)
        server = Server(proc, None, record, stderr_path)
        servers.append(server)
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        assert ready, "server did not start"
        line = proc.stdout.readline()
        assert re.fullmatch(r"ready \d+\n", line), (line, stderr_path.read_text())
        server.port = int(line.split()[1])
        assert port_file.read_text().strip() == str(server.port)
        return server

    yield start
    for server in servers:
        if server.proc.poll() is None:
            server.proc.kill()
        server.proc.wait(timeout=10)
        server.proc.stdout.close()
        assert "Traceback" not in server.stderr_path.read_text()


@pytest.fixture(scope="module")
def client_ctx(pki, password):
    ctx = ssl.create_default_context(cafile=str(pki / "ca/ca.pem"))
    ctx.load_cert_chain(str(pki / "velkor/debugger_client.pem"),
                        str(pki / "velkor/client.key"), password=password)
    return ctx


def proxy(server, ctx):
    return xmlrpc.client.ServerProxy(f"https://127.0.0.1:{server.port}/RPC2", context=ctx)


@pytest.mark.parametrize("answer", ["true", "false"])
def test_rpc_call_is_recorded_and_answered(corvel, client_ctx, answer):
    server = corvel("--answer", answer)
    first = proxy(server, client_ctx)
    payload = '{"rank": 3, "pid": 1234}'
    assert first.corvel("rank_info", payload) is (answer == "true")
    assert first.corvel("deadlock", "not json") is (answer == "true")
    assert proxy(server, client_ctx).corvel("group_info", "[]") is (answer == "true")

    one, two, three = server.records("rpc")
    assert one["method"] == "corvel"
    assert one["params"] == ["rank_info", payload]
    assert (one["func"], one["raw"], one["data"]) == ("rank_info", payload,
                                                      {"rank": 3, "pid": 1234})
    assert one["content_type"] == "text/xml"
    assert one["peer_cert_subject"]["CN"] == "debugger client"
    assert (two["func"], two["raw"], two["data"]) == ("deadlock", "not json", None)
    assert (three["func"], three["data"]) == ("group_info", [])
    # Calls through one proxy share its connection; another proxy has its own.
    assert one["conn_id"] == two["conn_id"] != three["conn_id"]


@pytest.mark.parametrize("answer, expected", [
    ("fault", xmlrpc.client.Fault),
    ("http500", xmlrpc.client.ProtocolError),
])
def test_rpc_failure_answers(corvel, client_ctx, answer, expected):
    server = corvel("--answer", answer)
    with pytest.raises(expected) as info:
        proxy(server, client_ctx).corvel("rank_info", "{}")
    if expected is xmlrpc.client.Fault:
        assert (info.value.faultCode, info.value.faultString) == (1, "test fault")
    else:
        assert info.value.errcode == 500
    assert [r["func"] for r in server.records("rpc")] == ["rank_info"]


def test_rpc_with_wrong_method_gets_a_fault(corvel, client_ctx):
    server = corvel()
    with pytest.raises(xmlrpc.client.Fault):
        proxy(server, client_ctx).other("rank_info", "{}")
    (record,) = server.records("rpc")
    assert record["method"] == "other" and "error" in record


def rest_exchange(server, ctx, n):
    """Posts n JSON bodies over one connection; returns (status, body) pairs."""
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=ctx, timeout=10)
    answers = []
    for i in range(n):
        kind = ["rank_info", "group_info", "deadlock"][i % 3]
        conn.request("POST", f"{REST_PATH}{kind}/", body=json.dumps({"i": i}),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        answers.append((response.status, response.read()))
    conn.close()
    return answers


@pytest.mark.parametrize("args, statuses", [
    ([], [200, 200, 200]),
    (["--reject-first", "2"], [503, 503, 200, 200]),
    (["--reject-all"], [503, 503, 503]),
    (["--answer", "http500"], [500, 500]),
])
def test_rest_posts(corvel, client_ctx, args, statuses):
    server = corvel(*args)
    answers = rest_exchange(server, client_ctx, len(statuses))
    assert [status for status, _ in answers] == statuses
    for status, body in answers:
        if status == 200:
            assert json.loads(body) == {"status": "ok"}
    records = server.records("rest")
    assert [r["data"] for r in records] == [{"i": i} for i in range(len(statuses))]
    assert records[0]["path"] == f"{REST_PATH}rank_info/"
    assert records[1]["path"] == f"{REST_PATH}group_info/"
    assert {r["content_type"] for r in records} == {"application/json"}
    assert len({r["conn_id"] for r in records}) == 1


def test_connection_close_is_honoured(corvel, client_ctx):
    server = corvel()
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        with client_ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            body = b'{"x": 1}'
            tls.sendall(b"POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            received = b""
            while chunk := tls.recv(4096):  # ends only when the server closes
                received += chunk
    assert received.startswith(b"HTTP/1.1 200")
    assert received.endswith(b'{"status": "ok"}')


@pytest.mark.parametrize("case", ["no client certificate", "refuse handshake", "wrong ip"])
def test_handshake_failures(corvel, pki, client_ctx, case):
    ctx = client_ctx
    if case == "no client certificate":
        server = corvel()
        ctx = ssl.create_default_context(cafile=str(pki / "ca/ca.pem"))
        expected_kind = "tls_error"
    elif case == "refuse handshake":
        server = corvel("--refuse-handshake")
        expected_kind = "refused"
    else:
        server = corvel(cert="wrongip")
        expected_kind = "tls_error"
    with pytest.raises(OSError):  # ssl.SSLError and ConnectionError included
        proxy(server, ctx).corvel("rank_info", "{}")
    records = wait_for(server.record, lambda rs: rs, timeout=5)
    assert [r["kind"] for r in records] == [expected_kind]
    if case == "wrong ip":
        with pytest.raises(ssl.SSLCertVerificationError):
            proxy(server, ctx).corvel("rank_info", "{}")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_stall_records_first_and_signal_ends_server(corvel, client_ctx, signum):
    server = corvel("--stall", "30")
    outcome = []

    def call():
        try:
            outcome.append(proxy(server, client_ctx).corvel("rank_info", "{}"))
        except Exception as err:  # the server goes away while stalling
            outcome.append(err)

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    wait_for(server.record, lambda rs: any(r["kind"] == "rpc" for r in rs), timeout=5)
    time.sleep(0.2)
    assert caller.is_alive() and outcome == []  # recorded, not yet answered

    # It ends long before the stall of 30 s would.
    server.proc.send_signal(signum)
    assert server.proc.wait(timeout=20) == 0
    caller.join(timeout=5)
    assert len(outcome) == 1 and isinstance(outcome[0], Exception)


def test_concurrent_records_stay_whole(corvel, client_ctx):
    server = corvel()
    big = "x" * 20000
    threads = [threading.Thread(
        target=lambda i=i: proxy(server, client_ctx).corvel(f"f{i}", json.dumps({"pad": big})))
        for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    records = server.records("rpc")
    assert sorted(r["func"] for r in records) == sorted(f"f{i}" for i in range(16))
    assert all(r["data"] == {"pad": big} for r in records)


# -- libnuvark_crypto.so --------------------------------------------------

@pytest.fixture(scope="module")
def get_char():
    lib_path = STAGE_DIR / "libnuvark_crypto.so"
    assert lib_path.is_file(), f"{lib_path} missing: build the project first"
    fn = ctypes.CDLL(str(lib_path)).GetChar
    fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    fn.restype = ctypes.c_int
    return fn


PASSWORD = b"Ab3" * 21 + b"Z"  # 64 bytes


def lay_out(work, content=PASSWORD, mode=0o600, kind="file"):
    work.mkdir()
    target = work / "key_password"
    if kind == "missing":
        return
    if kind == "directory":
        target.mkdir()
        return
    real = work / "real_password" if kind == "symlink" else target
    real.write_bytes(content)
    real.chmod(mode)
    if kind == "symlink":
        target.symlink_to(real)


@pytest.mark.parametrize("setup, buf_len, call_len, expected", [
    pytest.param({}, 64, 64, PASSWORD, id="password"),
    pytest.param({"content": PASSWORD + b"\n"}, 64, 64, PASSWORD, id="newline-beyond-len"),
    pytest.param({"content": b"short\n"}, 10, 10, b"short\0####", id="short-newline"),
    pytest.param({}, 16, 10, PASSWORD[:10] + b"######", id="len-limits-copy"),
    pytest.param({"content": PASSWORD[:63] + b"\n"}, 64, 64, PASSWORD[:63] + b"\0",
                 id="newline-at-len"),
    pytest.param({"mode": 0o400}, 64, 64, PASSWORD, id="mode-0400"),
    pytest.param({"mode": 0o644}, 64, 64, None, id="mode-0644"),
    pytest.param({"mode": 0o640}, 64, 64, None, id="mode-0640"),
    pytest.param({"mode": 0o601}, 64, 64, None, id="mode-0601"),
    pytest.param({"kind": "symlink"}, 64, 64, None, id="symlink"),
    pytest.param({"kind": "missing"}, 64, 64, None, id="missing"),
    pytest.param({"kind": "directory"}, 64, 64, None, id="directory"),
    pytest.param({}, 64, 0, None, id="len-0"),
    pytest.param({}, 64, -1, None, id="len-negative"),
])
def test_get_char(get_char, tmp_path, setup, buf_len, call_len, expected):
    work = tmp_path / "client_passwd"
    lay_out(work, **setup)
    for work_dir in (f"{work}/", str(work)):
        buf = ctypes.create_string_buffer(b"#" * buf_len, buf_len)
        rc = get_char(work_dir.encode(), buf, call_len)
        if expected is None:
            assert rc != 0
            assert buf.raw == b"#" * buf_len  # untouched
        else:
            assert rc == 0
            assert buf.raw == expected


def test_get_char_refuses_null_arguments(get_char, tmp_path):
    lay_out(tmp_path / "w")
    buf = ctypes.create_string_buffer(64)
    assert get_char(None, buf, 64) != 0
    assert get_char(f"{tmp_path}/w/".encode(), None, 64) != 0
    assert get_char(f"{tmp_path}/w/".encode(), buf, 64) == 0  # the control case

"""corvel's listeners and command line without a job: what agents and
people get for bad input, the access token, unreachable ranks, and a restart.
Real `corvel serve` over real mutual TLS with certificates made per session."""
import http.client
import json
import socket
import ssl
import subprocess
import threading
import time
import xmlrpc.client

import pytest

from conftest import CORVEL, wait_until

REST = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"


def client_context(pki, with_cert=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca" / "ca.pem"))
    if with_cert:
        ctx.load_cert_chain(str(pki / "velkor" / "debugger_client.pem"),
                            str(pki / "velkor" / "client_plain.key"))
    return ctx


def post(service, ctx, path, body, method="POST"):
    """(status, body text) of one request on a fresh mutual-TLS connection."""
    conn = http.client.HTTPSConnection("127.0.0.1", service.port, context=ctx, timeout=30)
    try:
        conn.request(method, path, body=body,
                     headers={"Content-Type": "text/xml" if path == "/RPC2" else
                              "application/json"})
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def rank_info(task, *entries):
    return json.dumps({"task_name": task, "rank_info_list": list(entries)})


def entry(rank, port="", status=2, msg="Failed to launch lldbserver", pid=4242):
    return {"port": port, "rank": rank, "pid": pid, "status": status, "msg": msg}


def fault_of(text):
    with pytest.raises(xmlrpc.client.Fault) as e:
        xmlrpc.client.loads(text)
    return e.value.faultCode, e.value.faultString


def test_usage_errors_exit_2(tmp_path):
    cases = [
        [],
        ["frobnicate"],
        ["serve"],
        ["serve", "--state", str(tmp_path / "s")],
        ["serve", "--state", str(tmp_path / "s"), "--tls", str(tmp_path), "--agents", "8443"],
        ["serve", "--state", str(tmp_path / "s"), "--tls", str(tmp_path), "--ui", "x:99999"],
        ["serve", "--state", str(tmp_path / "s"), "--tls", str(tmp_path), "--bogus"],
        ["serve", "--state", str(tmp_path / "s"), "--tls", str(tmp_path), "--hold=yes"],
        ["status"],
        ["status", "--state", str(tmp_path), "a", "b"],
        ["release", "--state", str(tmp_path)],
        ["release", "--state", str(tmp_path), "bad/name"],
    ]
    for args in cases:
        res = subprocess.run([str(CORVEL), *args], capture_output=True, text=True, timeout=30)
        assert res.returncode == 2, (args, res.stderr)
        assert res.stderr.startswith("corvel: ") and "usage: corvel serve" in res.stderr, args
    assert not (tmp_path / "s").exists()


def test_start_up_failures_exit_1_with_one_line(corvel_service, pki, tmp_path):
    running = corvel_service()
    tls = running.tls
    bad_key = tmp_path / "badkey"
    bad_key.mkdir()
    for name in ("server.pem", "client_ca.pem"):
        (bad_key / name).write_bytes((tls / name).read_bytes())
    (bad_key / "server.key").write_bytes((pki / "velkor" / "client_plain.key").read_bytes())
    state = ["--state", str(tmp_path / "state")]
    free = ["--agents", "127.0.0.1:0", "--ui", "127.0.0.1:0"]
    cases = [
        (["serve", *state, "--tls", str(tmp_path / "missing"), *free], "cannot read"),
        (["serve", *state, "--tls", str(bad_key), *free], "key values mismatch"),
        (["serve", *state, "--tls", str(tls), "--agents", f"127.0.0.1:{running.port}",
          "--ui", "127.0.0.1:0"], "cannot listen on 127.0.0.1"),
        (["serve", *state, "--tls", str(tls), "--agents", "127.0.0.1:0",
          "--ui", f"127.0.0.1:{running.ui['port']}"], "cannot listen on 127.0.0.1"),
        (["status", "--state", str(tmp_path / "empty")], "no store"),
        (["release", "--state", str(tmp_path / "empty"), "t"], "not running"),
    ]
    for args, says in cases:
        res = subprocess.run([str(CORVEL), *args], capture_output=True, text=True, timeout=30)
        assert res.returncode == 1, (args, res.stdout, res.stderr)
        lines = res.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("corvel: ") and says in lines[0], (
            args, res.stderr)


def test_bad_input_is_answered_and_keeps_nothing(corvel_service, pki):
    service = corvel_service("--max-body", "4096")
    ctx = client_context(pki)
    too_big = rank_info("t", entry(0, msg="x" * 5000))
    rpc = xmlrpc.client.dumps
    cases = [
        ("/RPC2", "<methodCall><methodName>corvel", (-32700, "malformed XML")),
        ("/RPC2", rpc(("rank_infos", "{}"), "corvel"), (-32602, "unknown function")),
        ("/RPC2", rpc(("rank_info", "{]"), "corvel"), (-32602, "malformed JSON")),
        ("/RPC2", rpc(("rank_info", rank_info("t", entry("0"))), "corvel"),
         (-32602, "rank must be")),
        ("/RPC2", rpc((1, 2), "corvel"), (-32602, "two string parameters")),
        ("/RPC2", rpc(("a", "b"), "system.shutdown"), (-32601, "unknown method")),
        (REST + "rank_info/", rank_info("t", entry(0, status="2")), 400),
        (REST + "rank_info/", "not json", 400),
        (REST + "group_info/", json.dumps({"task_name": "t", "group_info_list": [{"a": 1}]}),
         400),
        (REST + "deadlock/", json.dumps({"rank": "1"}), 400),
        (REST + "rank_info/", too_big, 413),
        ("/RPC2", rpc(("rank_info", too_big), "corvel"), 413),
        (REST + "other/", "[]", 404),
    ]
    for path, body, expected in cases:
        status, text = post(service, ctx, path, body)
        if isinstance(expected, tuple):
            assert status == 200, (path, body[:80], status, text)
            code, message = fault_of(text)
            assert code == expected[0] and expected[1] in message, (body[:80], code, message)
        else:
            assert status == expected, (path, body[:80], status, text)
            assert "error" in json.loads(text), text
    status, _ = post(service, ctx, REST + "deadlock/", "", method="GET")
    assert status == 405
    assert service.api("api/tasks")[1]["tasks"] == []  # nothing half-kept

    # The service still takes good posts, in both forms.
    status, text = post(service, ctx, "/RPC2", rpc(("rank_info", rank_info("t", entry(3))),
                                                    "corvel"))
    assert status == 200 and xmlrpc.client.loads(text)[0] == (True,)
    status, text = post(service, ctx, REST + "rank_info/", rank_info("t", entry(4)))
    assert status == 200, text
    task = service.task("t")
    assert [(r["rank"], r["state"], r["node"]) for r in task["ranks"]] == [
        (3, "failed", "127.0.0.1"), (4, "failed", "127.0.0.1")]


def handshake_refused(service, ctx):
    """True when the service ends the connection in or right after the
    handshake, before any answer (TLS 1.3 reports a refused client
    certificate on the first read)."""
    try:
        status, _ = post(service, ctx, REST + "rank_info/", rank_info("t", entry(9)))
    except (ssl.SSLError, ConnectionError, http.client.RemoteDisconnected):
        return True
    return False


def test_clients_without_the_right_certificate_are_refused(corvel_service, pki, other_pki):
    service = corvel_service()
    assert handshake_refused(service, client_context(pki, with_cert=False))
    foreign = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    foreign.load_verify_locations(str(pki / "ca" / "ca.pem"))
    foreign.load_cert_chain(str(other_pki / "velkor" / "debugger_client.pem"),
                            str(other_pki / "velkor" / "client_plain.key"))
    assert handshake_refused(service, foreign)
    assert service.api("api/tasks")[1]["tasks"] == []
    assert service.log().count("TLS handshake with 127.0.0.1 failed") == 2, service.log()
    assert not handshake_refused(service, client_context(pki))


def test_slow_stalled_and_surplus_clients_are_cut_off(corvel_service, pki):
    service = corvel_service("--timeout", "1", "--max-connections", "4")
    ctx = client_context(pki)

    def closed_within(sock, seconds):
        """True when the service closes the connection (after whatever
        answer it gives) within `seconds`."""
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                if sock.recv(4096) == b"":
                    return True
        except socket.timeout:
            return False
        except (ConnectionError, ssl.SSLError):
            return True
        return False

    # Silent before the handshake, and silent in the middle of a request.
    silent = socket.create_connection(("127.0.0.1", service.port))
    mid = ctx.wrap_socket(socket.create_connection(("127.0.0.1", service.port)),
                          server_hostname="127.0.0.1")
    mid.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<method")
    assert closed_within(silent, 20) and closed_within(mid, 20)
    silent.close()
    mid.close()

    # A client that drips its request byte by byte is cut off at the
    # connection's deadline (six times the timeout), long before it is done.
    drip = ctx.wrap_socket(socket.create_connection(("127.0.0.1", service.port)),
                           server_hostname="127.0.0.1")
    request = b"POST /RPC2 HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: a\r\n" * 200
    cut = False
    started = time.monotonic()
    try:
        for byte in request:
            drip.sendall(bytes([byte]))
            time.sleep(0.05)
    except (ConnectionError, ssl.SSLError, OSError):
        cut = True
    assert cut, "the dripping client was never cut off"
    assert time.monotonic() - started < len(request) * 0.05
    drip.close()

    # More connections than the cap: the surplus is refused, each with its
    # line in the log (a surplus served and timed out would leave none).
    held = [socket.create_connection(("127.0.0.1", service.port)) for _ in range(4)]
    surplus = [socket.create_connection(("127.0.0.1", service.port)) for _ in range(3)]
    assert all(closed_within(s, 20) for s in surplus)
    for s in held + surplus:
        s.close()
    wait_until(lambda: service.log().count("more than 4 connections") == 3, 10,
               what="three refusals logged")
    # Once they are gone the service serves again (each slot comes back when
    # its server thread has seen the client go, a moment after the close).
    def serves():
        try:
            return post(service, ctx, REST + "rank_info/", rank_info("t", entry(1)))[0] == 200
        except (ssl.SSLError, ConnectionError, http.client.RemoteDisconnected):
            return False
    wait_until(serves, 10, what="the service serving again")


def test_the_page_and_api_need_the_token(corvel_service):
    service = corvel_service()
    for path in ("", "app.js", "api/tasks", "api/tasks/t"):
        assert service.api(path, token=False)[0] == 403, path
        assert service.api(path, token=False,
                           headers={"Authorization": "Bearer " + "0" * 48})[0] == 403, path
    assert service.api("api/tasks/t/release", method="POST", token=False)[0] == 403
    assert service.api("api/tasks")[0] == 200
    status, body = service.api("api/tasks/none")
    assert status == 404 and body["error"] == "no such task"
    # The printed URL carries the token and hands the page a cookie for it.
    conn = http.client.HTTPConnection("127.0.0.1", service.ui["port"], timeout=10)
    conn.request("GET", "/?token=" + service.token)
    r = conn.getresponse()
    assert r.status == 200 and b"corvel" in r.read()
    cookie = r.getheader("Set-Cookie")
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    conn.request("GET", "/api/tasks", headers={"Cookie": cookie.split(";")[0]})
    r = conn.getresponse()
    assert r.status == 200 and json.loads(r.read())["tasks"] == []
    assert r.getheader("Referrer-Policy") == "no-referrer"
    conn.close()
    ui_file = service.state / "ui"
    assert ui_file.stat().st_mode & 0o777 == 0o600
    assert service.ui["url"] == service.base_url + "?token=" + service.token
    assert service.ui["url"] in service.out_path.read_text()


def test_an_unreachable_rank_is_shown_with_the_reason(corvel_service, pki):
    service = corvel_service()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there once closed
    status, _ = post(service, client_context(pki), REST + "rank_info/",
                     rank_info("gone", entry(0, port=port, status=1, msg="")))
    assert status == 200
    task = service.wait_task("gone", lambda t: t["ranks"][0]["state"] == "unreachable", 60,
                             what="unreachable rank")
    reason = task["ranks"][0]["reason"]
    assert "3 attempts" in reason and "connect" in reason, reason


def resumable_post(service, ctx, body, session=None):
    """One XML-RPC post on a fresh connection that offers `session`:
    (status line, whether the session was resumed, the session to offer next)."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as tls:
            tls.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                        b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            answer = b""
            while chunk := tls.recv(4096):
                answer += chunk
            return answer.split(b"\r\n", 1)[0].decode(), tls.session_reused, tls.session


def test_returning_agents_resume_their_tls_session(corvel_service, pki):
    service = corvel_service()
    ctx = client_context(pki)
    def body(rank):
        return xmlrpc.client.dumps(("rank_info", rank_info("resumed", entry(rank))),
                                   "corvel").encode()
    session, reused = None, []
    for rank in range(4):
        status, was_reused, session = resumable_post(service, ctx, body(rank), session)
        assert status == "HTTP/1.1 200 OK"
        reused.append(was_reused)
    assert reused == [False, True, True, True]
    # A restarted service knows no earlier session: a full handshake.
    assert service.stop() == 0
    service.start()
    status, was_reused, _ = resumable_post(service, ctx, body(4), session)
    assert (status, was_reused) == ("HTTP/1.1 200 OK", False)
    assert sorted(r["rank"] for r in service.task("resumed")["ranks"]) == list(range(5))


def test_a_restart_keeps_the_tasks(corvel_service, pki):
    service = corvel_service()
    ctx = client_context(pki)
    assert post(service, ctx, REST + "rank_info/", rank_info("kept", entry(0), entry(1)))[0] == 200
    trace = {"operation": "MPI_Send", "rank": "0", "duration_us": "25"}
    assert post(service, ctx, REST + "group_info/",
                json.dumps({"task_name": "kept", "group_info_list": [trace] * 3}))[0] == 200
    assert post(service, ctx, REST + "deadlock/",
                json.dumps([{"rank": "1", "call": "MPI_Recv", "peer": "0"}]))[0] == 200
    before = service.task("kept")
    assert service.stop() == 0
    # While it is down the store is still readable.
    res = service.cli("status")
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[1].split()[:7] == ["kept", "2", "0", "0", "0", "2", "1"]
    service.start()
    after = service.task("kept")
    for key in ("ranks", "deadlocks", "traces", "unranked"):
        assert after[key] == before[key], key
    assert after["traces"]["calls"] == [{"call": "MPI_Send", "count": 3, "total_us": 75,
                                         "mean_us": 25.0}]

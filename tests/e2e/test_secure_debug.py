"""The authenticated debug channel: agents started with --secure-debug keep
their debug servers off the network and relay only mutual-TLS connections
whose peer is the corvel service; `corvel serve --secure-debug` drives the
ranks through it. Real lldb-server, real LLDB, real TLS with certificates
made per session, real mpirun."""
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import time
import xmlrpc.client

import pytest

from conftest import (LLDB_CLIENT, MpirunJob, cli_args, rank_entries, states_of, wait_until)


def listening_ports(pid):
    """TCP ports that process `pid` listens on."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
    return [int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines()
            if f"pid={pid}," in line]


def debug_servers(root):
    """Pids of the debug servers started from this agent root."""
    out = subprocess.run(["pgrep", "-f", f"^{root.path}/lldb-server "], capture_output=True,
                         text=True).stdout
    return [int(p) for p in out.split()]


def tls_attempt(port, cert=None, key=None):
    """What a TLS client gets on the rank's port: None when the agent refuses
    it (in the handshake, or on the first read as TLS 1.3 reports a refused
    client certificate), else the answer to a debug protocol packet."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # only the agent's judgement of us is tested
    if cert:
        ctx.load_cert_chain(str(cert), str(key))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        try:
            with ctx.wrap_socket(raw) as s:
                s.sendall(b"+$qSupported#37")
                return s.recv(4096) or None
        except (ssl.SSLError, ConnectionError):
            return None


def exited_with(status):
    return lambda t: t["ranks"] and all(
        r["state"] == "exited" and r["exit_status"] == status for r in t["ranks"])


def replay(service, pki, func, raw):
    """Posts a report to corvel as the agents do (XML-RPC over mutual TLS)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca/ca.pem"))
    ctx.load_cert_chain(str(pki / "velkor/debugger_client.pem"),
                        str(pki / "velkor/client_plain.key"))
    conn = http.client.HTTPSConnection("127.0.0.1", service.port, context=ctx, timeout=30)
    try:
        conn.request("POST", "/RPC2", xmlrpc.client.dumps((func, raw), "corvel"),
                     {"Content-Type": "text/xml"})
        r = conn.getresponse()
        return r.status, xmlrpc.client.loads(r.read())[0]
    finally:
        conn.close()


def test_strangers_are_refused_and_corvel_then_drives_the_rank(
        corvel, corvel_service, agent_root, run_agent, programs, pki, other_pki, tmp_path):
    # The agent reports to the test server, which never connects to a rank:
    # the strangers below come first, and corvel, told of the rank by a
    # replay of the report, after them.
    recorder = corvel()
    service = corvel_service("--secure-debug")
    root = agent_root()
    done = tmp_path / "done"
    agent = run_agent(cli_args(recorder.port, [str(programs["nap"]), str(done)],
                               "--secure-debug", task="guarded"), root=root)
    [report] = recorder.wait_for(lambda rs: [r for r in rs if r.get("func") == "rank_info"], 30)
    port = report["data"]["rank_info_list"][0]["port"]
    assert 10000 <= port < 10040 and listening_ports(agent.pid) == [port]
    [server] = debug_servers(root)
    assert listening_ports(server) == []  # the debug server itself is off the network

    # A plain debugger client gets no session.
    plain = subprocess.run([LLDB_CLIENT, "-b", "-o", f"gdb-remote 127.0.0.1:{port}"],
                           capture_output=True, text=True, timeout=60)
    assert "error:" in plain.stdout + plain.stderr and "stopped" not in plain.stdout, plain.stdout
    # Neither does a TLS client without a certificate, with one of another CA
    # (for the right address), or with an agent's own certificate (the right
    # CA, but not the service's address).
    assert tls_attempt(port) is None
    assert tls_attempt(port, other_pki / "server/server.pem",
                       other_pki / "server/server.key") is None
    assert tls_attempt(port, pki / "velkor/debugger_client.pem",
                       pki / "velkor/client_plain.key") is None
    assert agent.alive() and debug_servers(root) == [server]

    # corvel connects through the channel, releases the rank and follows it
    # to its end, while a client that never finishes its handshake holds a
    # connection of its own.
    with socket.create_connection(("127.0.0.1", port), timeout=30):
        assert replay(service, pki, "rank_info", report["raw"]) == (200, (True,))
        service.wait_task("guarded", lambda t: states_of(t) == ["running"], 60,
                          what="rank released")
        assert listening_ports(agent.pid) == []  # one session: the port closes behind it

    def refused():
        return re.findall(r"\[WARNING\] .*Refused a debug connection from 127\.0\.0\.1:\d+: "
                          r"(.*)\.$", root.log(0), re.M)
    wait_until(lambda: len(refused()) == 5, 30, what="the silent client refused")
    done.touch()
    service.wait_task("guarded", exited_with(0), 60, what="rank exited")

    log = root.log(0)
    refused = refused()
    assert len(refused) == 5, log
    assert any("the peer does not speak TLS" in r for r in refused), refused  # lldb
    assert any("closed the connection during the TLS handshake" in r for r in refused), refused
    assert any("did not return a certificate" in r for r in refused), refused
    assert any("unable to get local issuer certificate" in r for r in refused), refused
    assert any("IP address mismatch" in r for r in refused), refused
    assert (f"Success to launch lldbserver, cmd: {root.path}/lldb-server g --fd 3 unused:0 -- "
            f"{programs['nap']} {done}.") in log
    assert "Debug session from 127.0.0.1:" in log


def test_attach_mode_through_the_channel(corvel_service, agent_root, run_agent, programs,
                                         tmp_path):
    service = corvel_service("--secure-debug")
    root = agent_root()
    done = tmp_path / "done"
    target = subprocess.Popen([str(programs["nap"]), str(done)])
    try:
        pids = json.dumps({socket.gethostname(): [str(target.pid)]})
        run_agent(cli_args(service.port, [str(programs["nap"])], "--node-pids", pids,
                           "--secure-debug", task="attached"), root=root)
        task = service.wait_task("attached", lambda t: states_of(t) == ["running"], 60,
                                 what="attached rank running")
        assert task["ranks"][0]["pid"] == target.pid
        assert f"lldb-server g --fd 3 unused:0 --attach {target.pid}." in root.log(0)
        done.touch()
        # The attached process ends by itself, seen through the channel.
        service.wait_task("attached", exited_with(0), 60, what="attached rank exited")
        assert target.wait(30) == 0
    finally:
        target.kill()
        target.wait()


def test_four_rank_job_held_then_released(corvel_service, agent_root, mpi_programs, tmp_path):
    service = corvel_service("--secure-debug", "--hold")
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_ring"], tmp_path, "--secure-debug",
                   task="secure_ring") as job:
        service.wait_task("secure_ring", lambda t: states_of(t) == ["held"] * 4, 90,
                          what="four held ranks")
        # Four sessions, and nothing of the job listens on the network.
        servers = debug_servers(root)
        assert len(servers) == 4
        for pid in servers + [int(p) for p in subprocess.run(
                ["pgrep", "-f", f"^{root.agent} "], capture_output=True,
                text=True).stdout.split()]:
            assert listening_ports(pid) == [], pid
        # LLDB's ends of the relays: sockets removed once connected, in a
        # directory of corvel's alone.
        relay = service.state / "relay"
        assert relay.stat().st_mode & 0o777 == 0o700
        assert list(relay.iterdir()) == []

        res = service.cli("release", "secure_ring")
        assert res.returncode == 0 and res.stdout.strip() == "released 4 ranks of secure_ring"
        task = service.wait_task("secure_ring", exited_with(0), 60, what="four ranks exited")
        assert job.proc.wait(60) == 0, (tmp_path / "mpirun.out").read_text()
    assert sorted(r["rank"] for r in task["ranks"]) == [0, 1, 2, 3]
    status, out = service.api("api/tasks/secure_ring/ranks/0/output")
    assert status == 200 and "ring done: token 4" in out["output"]


def test_hang_report_through_the_channel(corvel_service, agent_root, mpi_programs, tmp_path):
    """A 4-rank cycle read through the channel gives the same groups and
    diagnosis as over the plain debug port, and the ranks run on."""
    from test_corvel_hang_report import INTERVAL, SHAPES, hang_report, wait_hung
    service = corvel_service("--secure-debug")
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_hangs"], tmp_path, "--secure-debug",
                   "-t", str(INTERVAL), task="secure_cycle", args=["cycle"]):
        wait_hung(service, "secure_cycle")
        report = hang_report(service, "secure_cycle")
        assert report["verdict"] == "deadlock", report["text"]
        assert report["ranks_read"] == 4, report["text"]
        assert {g["ranks"]: g["path"] for g in report["groups"]} == SHAPES["cycle"]["groups"]
        found = [(f["kind"], f["text"]) for f in report["findings"]]
        assert SHAPES["cycle"]["findings"][0] in found, report["text"]
        service.wait_task("secure_cycle", lambda t: states_of(t) == ["running"] * 4, 10,
                          what="running ranks after the report")
        for pid in debug_servers(root):
            assert listening_ports(pid) == [], pid


@pytest.mark.parametrize("spoil,reason", [
    (lambda root: (root.path / "velkor/debugger_client.pem").write_text("not a certificate\n"),
     "cannot load TLS certificate"),
    (lambda root: os.unlink(root.path / "libdebug_channel.so"), "libdebug_channel.so"),
], ids=["certificate", "module"])
def test_a_rank_whose_tls_material_does_not_load(corvel, agent_root, run_agent, programs,
                                                 spoil, reason):
    server = corvel()
    root = agent_root()
    # The local master loads its report transport's TLS material at its
    # start; once it runs, the material is spoilt for the rank that follows.
    master = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    wait_until(lambda: "Success to launch lldbserver" in root.log(0), 30, what="local master")
    spoil(root)
    run_agent(cli_args(server.port, [str(programs["spin"])], "--secure-debug"), root=root,
              rank=1, local_rank=1)

    def failed(records):
        return [e for e in rank_entries(records) if e.get("rank") == 1]
    [entry] = failed(server.wait_for(failed, 30))
    assert (entry["status"], entry["port"], entry["msg"]) == (
        2, "", "failed to load TLS material for the debug channel")
    errors = [line for line in root.log(1).splitlines() if "[ERROR]" in line]
    assert len(errors) == 1 and "Failed to load TLS material for the debug channel: " in errors[0]
    assert reason in errors[0], errors
    time.sleep(1)
    assert "Success to launch" not in root.log(1) and len(debug_servers(root)) == 1
    assert master.alive()

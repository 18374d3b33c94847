"""A single rank that is its own local master, from start to linger, against
the real lldb-server and the corvel test server over mutual TLS."""
import contextlib
import json
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import (LLDB_CLIENT, cli_args, pids_matching, port_listening, wait_until)


def rank_info(corvel, count=1, timeout=20):
    recs = corvel.wait_for(
        lambda rs: len([r for r in rs if r.get("func") == "rank_info"]) >= count, timeout)
    return [r for r in recs if r.get("func") == "rank_info"]


@contextlib.contextmanager
def listening(host, ports):
    """Holds listening sockets on host at the given ports."""
    held = []
    try:
        for port in ports:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen()
            held.append(s)
        yield
    finally:
        for s in held:
            s.close()


def workload_pids(root):
    """Processes started with this agent root's ROOT_DIR (workloads)."""
    return [p for p in pids_matching(f"ROOT_DIR={root.path}/rank")]


def test_launch_mode_reports_and_rank_is_debuggable(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    rec = rank_info(server)[0]
    assert rec["method"] == "corvel" and rec["path"] == "/RPC2"
    port = rec["data"]["rank_info_list"][0]["port"]
    assert 10000 <= port < 10040  # the first free port of local rank 0's block
    assert rec["raw"] == ('{"task_name": "mpi_task", "rank_info_list": [{"port": %d, '
                          '"rank": 0, "pid": %d, "status": 1, "msg": ""}]}' % (port, agent.pid))
    assert port_listening(port)
    log = root.log(0)
    assert (f"Success to launch lldbserver, cmd: {root.path}/lldb-server g 0.0.0.0:{port} -- "
            f"{programs['spin']}.") in log
    assert "[INFO] [processID:%d] [MainThread] [agent:launch_workload:" % agent.pid in log

    out = subprocess.run(
        [LLDB_CLIENT, "-b", "-o", f"gdb-remote 127.0.0.1:{port}", "-o", "b wait_forever",
         "-o", "continue", "-o", "bt", "-o", "kill"],
        capture_output=True, text=True, timeout=60)
    assert "wait_forever" in out.stdout and "main" in out.stdout, out.stdout + out.stderr
    # The debug server ends with its process; the agent lingers on.
    wait_until(lambda: not port_listening(port), 10, what="debug server end")
    time.sleep(0.5)
    assert agent.alive()
    assert workload_pids(root) == []


def test_attach_mode_attaches_and_reports_the_attached_pid(corvel, agent_root, run_agent,
                                                          programs):
    server = corvel()
    root = agent_root()
    target = subprocess.Popen([str(programs["spin"])])
    try:
        pids = json.dumps({socket.gethostname(): [f"00{target.pid}"]})
        agent = run_agent(cli_args(server.port, [str(programs["spin"])], "--node-pids", pids),
                          root=root)
        rec = rank_info(server)[0]
        entry = rec["data"]["rank_info_list"][0]
        assert (entry["pid"], entry["status"]) == (target.pid, 1)
        assert 10000 <= entry["port"] < 10040
        assert f"--attach 00{target.pid}." in root.log(0)
        assert "Attach mode, node_pids: " in root.log(0)
        # Stopping the agent's debug server never touches the attached process.
        agent.signal(signal.SIGTERM)
        wait_until(lambda: "Recieved signal[15]" in root.log(0), 5, what="signal line")
        wait_until(lambda: not port_listening(entry["port"]), 10, what="debug server end")
        time.sleep(0.5)
        assert target.poll() is None
    finally:
        target.kill()
        target.wait()


COUNTER_SCRIPT = """#!/bin/bash
n=$(cat "{counter}" 2>/dev/null || echo 0); echo $((n+1)) > "{counter}"
echo "$@" >> "{counter}.args"
{body}
"""


@pytest.mark.parametrize("case", [
    # A debug server that ends at once with error output: one attempt only.
    dict(body='echo "bind failed: é" >&2; exit 1', attempts=1, status=2,
         msg="bind failed: \u00e9\n", log='ERROR] [processID:%d] [MainThread] '
         '[agent:launch_workload:'),
    # Ending silently moves on to the next port, where it then runs.
    dict(body='[ "$n" -lt 2 ] && exit 0; exec sleep 60', attempts=3, status=1, port="third",
         log="Success to launch lldbserver"),
], ids=["error-output", "silent-then-runs"])
def test_start_window_outcomes(corvel, agent_root, run_agent, programs, tmp_path, case):
    server = corvel()
    root = agent_root()
    counter = tmp_path / "count"
    root.replace_debug_server(COUNTER_SCRIPT.format(counter=counter, body=case["body"]))
    agent = run_agent(cli_args(server.port, ["/bin/true"]), root=root)
    entry = rank_info(server)[0]["data"]["rank_info_list"][0]
    assert entry["status"] == case["status"]
    tried = [line.split()[1] for line in (tmp_path / "count.args").read_text().splitlines()]
    if case.get("port") == "third":
        assert entry["port"] == int(tried[2].split(":")[1])  # the attempt that kept running
    else:
        assert entry["port"] == ""
    if "msg" in case:
        assert entry["msg"] == case["msg"]
    first = (counter.read_text().splitlines()[0])
    assert int(first) == case["attempts"]
    assert (case["log"] % agent.pid if "%d" in case["log"] else case["log"]) in root.log(0)


# Starts the agent with SIGCHLD ignored, as some process managers leave it.
IGNORING_SIGCHLD = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                    "os.execv(sys.argv[1], sys.argv[1:])")


def test_sigchld_inherited_as_ignored(corvel, agent_root, run_agent, tmp_path):
    server = corvel()
    root = agent_root()
    counter = tmp_path / "count"
    root.replace_debug_server(COUNTER_SCRIPT.format(counter=counter,
                                                    body='echo "bind failed" >&2; exit 1'))
    run_agent(["-c", IGNORING_SIGCHLD, root.agent, *cli_args(server.port, ["/bin/true"])],
              agent="/usr/bin/python3")
    entry = rank_info(server)[0]["data"]["rank_info_list"][0]
    # The debug server's end is seen: a failed start, never a started one.
    assert (entry["status"], entry["port"], entry["msg"]) == (2, "", "bind failed\n")
    assert counter.read_text().splitlines()[0] == "1"


def test_busy_ports_are_skipped(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    with listening("0.0.0.0", (10000, 10001)):
        run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
        entry = rank_info(server)[0]["data"]["rank_info_list"][0]
        assert entry["status"] == 1 and 10002 <= entry["port"] < 10040
        log = root.log(0)
        assert "lldb-server port 10000 is in used, try again." in log
        assert "lldb-server port 10001 is in used, try again." in log


def test_debug_server_missing(corvel, agent_root, run_agent):
    server = corvel()
    root = agent_root()
    (root.path / "lldb-server").unlink()
    run_agent(cli_args(server.port, ["/bin/true"]), root=root)
    entry = rank_info(server)[0]["data"]["rank_info_list"][0]
    assert entry["status"] == 2 and entry["port"] == ""
    assert str(root.path / "lldb-server") in entry["msg"]
    assert "Failed to launch lldbserver: " in root.log(0)
    time.sleep(1)
    assert len(rank_info(server)) == 1


HOST = socket.gethostname()


@pytest.mark.parametrize("node_pids,log,msg", [
    ("{not json", "Failed to decode node_pids: ", None),
    (json.dumps({"other-host": ["1"]}), "Failed to get attach pid: ", None),
    (json.dumps({HOST: []}), "Failed to get attach pid: ", None),
    (json.dumps({HOST: ["0"]}), "Attach pid is invalid: \"0\".", "Attach pid is invalid."),
    (json.dumps({HOST: ["12a"]}), "Attach pid is invalid: ", "Attach pid is invalid."),
    (json.dumps({HOST: [42]}), "Attach pid is invalid: 42.", "Attach pid is invalid."),
    (json.dumps({HOST: ["99999999999999999999"]}), 'Attach pid is invalid: "99999999999999999999".',
     "Attach pid is invalid."),
], ids=["not-json", "host-missing", "index-out-of-range", "zero", "letter", "number", "too-large"])
def test_attach_mode_refusals(corvel, agent_root, run_agent, node_pids, log, msg):
    server = corvel()
    root = agent_root()
    run_agent(cli_args(server.port, ["/bin/true"], "--node-pids", node_pids), root=root)
    entry = rank_info(server)[0]["data"]["rank_info_list"][0]
    assert entry["status"] == 2 and entry["port"] == ""
    if msg:
        assert entry["msg"] == msg
    else:
        assert entry["msg"]
    assert log in root.log(0)
    assert not port_listening(10000)


ENV_DUMP = """#!/bin/bash
{{ echo "ARGS=$*"; env; echo "SIGIGN=$(grep SigIgn /proc/$$/status)"; ls -l /proc/$$/fd; }} > "{out}"
exec sleep 60
"""


@pytest.mark.parametrize("agent_ld,expected_ld,interval", [
    ("/x: /y ::/z", "/y:/z", "15"),
    ("/only", "", ""),
    (None, None, ""),
], ids=["several-entries", "single-entry", "unset"])
def test_debug_server_environment(corvel, agent_root, run_agent, tmp_path, agent_ld, expected_ld,
                                  interval):
    server = corvel()
    root = agent_root()
    dump = tmp_path / "env.txt"
    root.replace_debug_server(ENV_DUMP.format(out=dump))
    extra = {"LD_LIBRARY_PATH": agent_ld} if agent_ld is not None else {}
    args = ["-t", interval] if interval else []
    run_agent(cli_args(server.port, ["/bin/app", "-x"], *args), root=root, extra=extra,
              rank=3, local_rank=0)
    port = rank_info(server)[0]["data"]["rank_info_list"][0]["port"]
    lines = dump.read_text().splitlines()
    env = dict(l.split("=", 1) for l in lines if "=" in l and not l.startswith(("ARGS", "SIGIGN")))
    assert f"ARGS=g 0.0.0.0:{port} -- /bin/app -x" in lines
    assert env["LD_PRELOAD"] == f":{root.path}/libqarvo.so"
    assert env["ROOT_DIR"] == f"{root.path}/rank3"
    assert env["DYLD_INSERT_LIBRARIES"] == "/dev/null"
    assert env["DEADLOCK_INTERVAL"] == interval
    assert env.get("LD_LIBRARY_PATH") == expected_ld
    sigign = int([l for l in lines if l.startswith("SIGIGN=")][0].split()[-1], 16)
    assert not sigign & (1 << (signal.SIGPIPE - 1)), "SIGPIPE must start with its default"
    assert "socket:" not in dump.read_text(), "no descriptor of the agent may leak"


def test_sigterm_kills_debug_server_and_its_workload(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    port = rank_info(server)[0]["data"]["rank_info_list"][0]["port"]
    assert workload_pids(root)
    agent.signal(signal.SIGTERM)
    wait_until(lambda: not port_listening(port), 10, what="debug server end")
    wait_until(lambda: not workload_pids(root), 10, what="workload end")
    log = root.log(0)
    assert "[WARNING]" in log and "Recieved signal[15]" in log
    # The run has ended; the agent lingers and a further signal changes nothing.
    agent.signal(signal.SIGINT)
    wait_until(lambda: "Recieved signal[2]" in root.log(0), 5, what="second signal line")
    time.sleep(0.3)
    assert agent.alive()


def test_detach_leaves_the_workload_running_until_a_signal(corvel, agent_root, run_agent,
                                                          programs):
    # A debugger that detaches ends the debug session cleanly: the debug server
    # exits, but the workload belongs to the job and runs on; the agent waits
    # for it, and a signal to the agent still ends it.
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    port = rank_info(server)[0]["data"]["rank_info_list"][0]["port"]
    out = subprocess.run([LLDB_CLIENT, "-b", "-o", f"gdb-remote 127.0.0.1:{port}",
                          "-o", "process detach"], capture_output=True, text=True, timeout=60)
    assert "detached" in out.stdout, out.stdout + out.stderr
    wait_until(lambda: not port_listening(port), 10, what="debug server end")
    wait_until(lambda: "waiting for the workload it leaves running" in root.log(0), 10,
               what="the agent's wait for the workload")
    [pid] = workload_pids(root)

    def state():
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    time.sleep(1.5)
    assert state() in ("S", "R"), "the workload runs free, neither stopped nor traced"
    assert workload_pids(root) == [pid] and agent.alive()
    agent.signal(signal.SIGTERM)
    wait_until(lambda: not workload_pids(root), 10, what="workload end")
    assert "Recieved signal[15]" in root.log(0)
    time.sleep(0.3)
    assert agent.alive()


def test_debug_server_killed_from_outside_leaves_no_workload(corvel, agent_root, run_agent,
                                                            programs):
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    rank_info(server)
    servers = [p for p in pids_matching(str(root.path / "lldb-server"))]
    for pid in servers:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not workload_pids(root), 10, what="workload end")
    assert agent.alive()


def test_debug_server_failing_after_launch_leaves_no_workload(corvel, agent_root, run_agent,
                                                             programs):
    # Listeners on 127.0.0.2 let the agent's probe of 127.0.0.1 pass, but the
    # debug server's bind on 0.0.0.0 fails after it has launched the workload.
    server = corvel()
    root = agent_root()
    with listening("127.0.0.2", range(10000, 10040)):
        run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
        entry = rank_info(server)[0]["data"]["rank_info_list"][0]
        assert entry["status"] == 2 and entry["msg"]
        wait_until(lambda: not workload_pids(root), 5, what="workload end")


def test_absent_global_rank_sends_one_report(corvel, agent_root, run_agent, tmp_path):
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, ["/bin/true"]), root=root, rank=None)
    rec = rank_info(server)[0]
    assert rec["raw"] == ('{"task_name": "mpi_task", "rank_info_list": [{"port": null, '
                          f'"rank": null, "pid": {agent.pid}, "status": 2, '
                          '"msg": "failed to get global rank"}]}')
    assert not list(root.path.glob("rank*"))
    assert agent.alive()


@pytest.mark.parametrize("rank,local_rank,error", [
    (None, 1, "failed to get global rank: cannot find the local master of local rank 1"),
    # Beyond the 32-bit range a rank counts as absent.
    ("4294967296", 1, "failed to get global rank: cannot find the local master of local rank 1"),
    (3, 5, "failed to find the local master: global rank 3 is below local rank 5"),
], ids=["absent", "beyond-32-bit", "below-local-rank"])
def test_non_master_without_local_master_gives_up(agent_root, run_agent, rank, local_rank,
                                                  error):
    root = agent_root()
    agent = run_agent(cli_args(1, ["/bin/true"]), root=root, rank=rank, local_rank=local_rank,
                      linger=1)
    # Start-up ends at once: no wait for a socket that cannot appear.
    assert agent.wait(15) == 0
    assert agent.stderr() == error + "\n"
    assert not list(root.path.glob("rank*"))


@pytest.mark.parametrize("missing", ["debugger_client.pem", "client.key", "debugger_ca.pem"])
def test_tls_material_missing_is_a_clear_error(agent_root, run_agent, missing):
    root = agent_root()
    (root.path / "velkor" / missing).unlink()
    agent = run_agent(cli_args(1, ["/bin/true"]), root=root)
    wait_until(lambda: agent.stderr(), 5, what="error line")
    assert str(root.path / "velkor" / missing) in agent.stderr()
    assert not list(root.path.glob("rank*"))


def test_missing_rpc_transport_module_is_a_clear_error(agent_root, run_agent):
    root = agent_root()
    module = root.path / "librpc_transport.so"
    module.unlink()
    agent = run_agent(cli_args(1, ["/bin/true"]), root=root)
    wait_until(lambda: agent.stderr(), 5, what="error line")
    assert agent.stderr().startswith(f"Failed to load the RPC transport module {module}: ")
    assert not list(root.path.glob("rank*"))
    assert agent.alive()


def test_wrong_key_password_is_a_clear_error(agent_root, run_agent):
    root = agent_root()
    pw = root.path / "velkor" / "client_passwd" / "key_password"
    pw.write_text("x" * 64)
    pw.chmod(0o600)
    agent = run_agent(cli_args(1, ["/bin/true"]), root=root)
    wait_until(lambda: agent.stderr(), 5, what="error line")
    assert "client.key" in agent.stderr()


def test_server_certificate_for_another_address_is_refused(corvel, agent_root, run_agent,
                                                           programs):
    server = corvel(cert="wrongip")
    root = agent_root()
    run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    wait_until(lambda: "Success to launch lldbserver" in root.log(0), 15, what="launch")
    wait_until(lambda: "[ERROR]" in root.log(0), 10, what="post error")
    assert server.records("rpc") == []

"""A rank's start, from the command line to the linger, against the real
lldb-server and the corvel test server over mutual TLS; mostly a single rank
that is its own local master."""
import contextlib
import json
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (LLDB_CLIENT, cli_args, kill_all_matching, pids_matching, port_listening,
                      rank_entries, wait_until)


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
    """Processes started with this agent root's ROOT_DIR (workloads, and the
    debug servers that launched them)."""
    return [p for p in pids_matching(f"ROOT_DIR={root.path}/rank")]


def servers_and_workloads(root):
    """The root's debug servers, and the workloads apart from them."""
    servers = pids_matching(str(root.path / "lldb-server"))
    return servers, [p for p in workload_pids(root) if p not in servers]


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
    # Two ranks of one host: local rank 0 (the local master, reporting its
    # own status) takes the first pid of the host, local rank 1 the second.
    server = corvel()
    root = agent_root()
    targets = [subprocess.Popen([str(programs["spin"])]) for _ in range(2)]
    try:
        pids = json.dumps({"other-host": ["1", "2"],
                           socket.gethostname(): [f"00{targets[0].pid}", str(targets[1].pid)]})
        args = cli_args(server.port, [str(programs["spin"])], "--node-pids", pids)
        agents = [run_agent(args, root=root, rank=rank, local_rank=rank) for rank in (0, 1)]
        recs = server.wait_for(lambda rs: len(rank_entries(rs)) >= 2, 30)
        entries = {e["rank"]: e for e in rank_entries(recs)}
        assert sorted(entries) == [0, 1]
        for rank in (0, 1):
            entry = entries[rank]
            assert (entry["pid"], entry["status"]) == (targets[rank].pid, 1), entry
            assert 10000 + 40 * rank <= entry["port"] < 10040 + 40 * rank, entry
        assert f"--attach 00{targets[0].pid}." in root.log(0)
        assert f"--attach {targets[1].pid}." in root.log(1)
        assert "Attach mode, node_pids: " in root.log(0)
        # Stopping the agent's debug server never touches the attached process.
        agents[0].signal(signal.SIGTERM)
        wait_until(lambda: "Recieved signal[15]" in root.log(0), 5, what="signal line")
        wait_until(lambda: not port_listening(entries[0]["port"]), 10, what="debug server end")
        time.sleep(0.5)
        assert targets[0].poll() is None
    finally:
        # A process held by a debug server ends only once that lets it go.
        kill_all_matching(str(root.path))
        for target in targets:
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


def dumped_environment(dump):
    """The debug server's arguments and environment, once ENV_DUMP wrote them."""
    wait_until(lambda: dump.exists() and "SIGIGN=" in dump.read_text(), 15,
               what="debug server start")
    lines = dump.read_text().splitlines()
    env = dict(l.split("=", 1) for l in lines if "=" in l and not l.startswith(("ARGS", "SIGIGN")))
    return lines, env


# The file the agent's probe looks for, wherever the loader would find it.
PROBED_RUNTIME = [d / "libstdc++.so.6.0.30" for d in map(Path, (
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib",
    "/usr/lib")) if (d / "libstdc++.so.6.0.30").is_file()]


def test_cxx_runtime_is_preloaded_when_the_system_lacks_it(corvel, agent_root, run_agent,
                                                            tmp_path):
    # In a mount namespace of the agent's own, the system's libstdc++.so.6.0.30
    # is hidden; the agent itself runs on a copy found through LD_LIBRARY_PATH.
    server = corvel()
    root = agent_root()
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    shutil.copy(os.path.realpath("/usr/lib/x86_64-linux-gnu/libstdc++.so.6"),
                runtime / "libstdc++.so.6")
    (root.path / "libstdc++.so").unlink()
    shutil.copy(runtime / "libstdc++.so.6", root.path / "libstdc++.so")  # not a link into /usr
    dump = tmp_path / "env.txt"
    root.replace_debug_server(ENV_DUMP.format(out=dump))
    hide = "".join(f'mount --bind /dev/null "{p}" && ' for p in PROBED_RUNTIME)
    agent = run_agent(["-m", "/bin/sh", "-c", hide + 'exec "$@"', "sh", root.agent,
                       *cli_args(server.port, ["/bin/app"])],
                      agent=shutil.which("unshare"),
                      extra={"LD_LIBRARY_PATH": str(runtime),
                             "LD_PRELOAD": str(runtime / "libstdc++.so.6")})
    lines, env = dumped_environment(dump)
    assert env["LD_PRELOAD"] == (f"{runtime}/libstdc++.so.6:{root.path}/libstdc++.so:"
                                 f"{root.path}/libqarvo.so"), agent.stderr()
    assert env["LD_LIBRARY_PATH"] == ""


@pytest.mark.parametrize("how", ["link-to-executable", "link-to-its-directory"])
def test_agent_root_is_found_through_links(corvel, agent_root, run_agent, tmp_path, how):
    server = corvel()
    root = agent_root()
    dump = tmp_path / "env.txt"
    root.replace_debug_server(ENV_DUMP.format(out=dump))
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "bin").mkdir(parents=True)
    if how == "link-to-executable":
        # A chain: elsewhere/bin/agent -> elsewhere/agent-link -> <root>/bin/agent
        (elsewhere / "agent-link").symlink_to(root.agent)
        (elsewhere / "bin" / "agent").symlink_to(elsewhere / "agent-link")
    else:
        (elsewhere / "bin").rmdir()
        (elsewhere / "bin").symlink_to(root.path / "bin")
    run_agent(cli_args(server.port, ["/bin/app"]), agent=str(elsewhere / "bin" / "agent"),
              rank=4)
    lines, env = dumped_environment(dump)  # the root's own debug server ran
    assert env["ROOT_DIR"] == f"{root.path}/rank4"
    assert env["LD_PRELOAD"] == f":{root.path}/libqarvo.so"
    assert (root.rank_dir(4) / "agent.log").exists()
    assert not list(elsewhere.glob("rank*"))


def test_rank_directory_is_reset_at_every_start(corvel, agent_root, run_agent, tmp_path):
    server = corvel()
    root = agent_root()
    rank_dir = root.rank_dir(0)
    (rank_dir / "old" / "deeper").mkdir(parents=True)
    (rank_dir / "old" / "deeper" / "core").write_text("x")
    (rank_dir / "agent.log").write_text("an earlier run\n")
    outside = tmp_path / "outside"
    outside.write_text("kept")
    (rank_dir / "link").symlink_to(outside)
    rank_dir.chmod(0o755)
    dump = tmp_path / "env.txt"
    root.replace_debug_server(ENV_DUMP.format(out=dump))
    # With no file-creation mask a directory made without care would be 0777.
    command = shlex.join([root.agent, *cli_args(server.port, ["/bin/app"])])
    run_agent(["-c", "umask 0 && exec " + command], agent="/bin/sh")
    dumped_environment(dump)  # the reset comes before the debug server
    assert stat.S_IMODE(rank_dir.stat().st_mode) == 0o700
    assert sorted(p.name for p in rank_dir.iterdir()) == ["agent.log", "server.sock"]
    assert "an earlier run" not in root.log(0)
    assert outside.read_text() == "kept"


def test_sigterm_kills_debug_server_and_its_workload(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root)
    port = rank_info(server)[0]["data"]["rank_info_list"][0]["port"]
    servers, workloads = servers_and_workloads(root)
    assert servers and workloads, "a debug server with its workload runs"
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
    servers, workloads = servers_and_workloads(root)
    assert servers and workloads, "a debug server with its workload runs"
    for pid in servers:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not set(workloads) & set(workload_pids(root)), 10, what="workload end")
    assert agent.alive()


# Preloaded into the debug server: writes the id of every child it forks
# (the workload it launches) to $FORK_LOG, with the forking program.
FORK_LOG_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

pid_t fork(void) {
  pid_t (*real)(void) = (pid_t (*)(void))dlsym(RTLD_NEXT, "fork");
  pid_t pid = real();
  const char* log = getenv("FORK_LOG");
  if (pid > 0 && log) {
    char exe[4096] = "";
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) exe[0] = '\0';
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dprintf(fd, "%d %s\n", (int)pid, exe);
      close(fd);
    }
  }
  return pid;
}
"""


@pytest.fixture(scope="module")
def fork_log_library(tmp_path_factory):
    out = tmp_path_factory.mktemp("fork_log")
    (out / "fork_log.c").write_text(FORK_LOG_SOURCE)
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(out / "libfork_log.so"),
                    str(out / "fork_log.c"), "-ldl"], check=True)
    return out / "libfork_log.so"


def test_debug_server_failing_after_launch_leaves_no_workload(corvel, agent_root, run_agent,
                                                             programs, fork_log_library,
                                                             tmp_path):
    # Listeners on 127.0.0.2 let the agent's probe of 127.0.0.1 pass, but the
    # debug server's bind on 0.0.0.0 fails after it has launched the workload.
    server = corvel()
    root = agent_root()
    forks = tmp_path / "forks"
    with listening("127.0.0.2", range(10000, 10040)):
        run_agent(cli_args(server.port, [str(programs["spin"])]), root=root,
                  extra={"LD_PRELOAD": str(fork_log_library), "FORK_LOG": str(forks)})
        entry = rank_info(server)[0]["data"]["rank_info_list"][0]
        assert entry["status"] == 2 and "Address already in use" in entry["msg"], entry
        forked = forks.read_text() if forks.exists() else ""
        launched = [int(line.split()[0]) for line in forked.splitlines()
                    if line.endswith("/lldb-server")]
        assert launched, "the debug server launched a workload"
        wait_until(lambda: not set(launched) & set(workload_pids(root)), 5, what="workload end")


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

"""The hang report of real 4-rank jobs under mpirun, with the agents, corvel
and the interception library: three hang shapes of our own and the hang
sample, each with its groups and diagnosis; a job that does not hang; ranks
that run on after a report, or stay stopped when asked; and a rank's
console in headless Chromium."""
import json
import re
import time
from pathlib import Path

import pytest

from conftest import MpirunJob, REPO, states_of, wait_until
from test_corvel_page import browser, cells, click, shot  # noqa: F401 (browser: a fixture)

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

PROGRAMS = Path(__file__).parent / "programs"
INTERVAL = 10  # the agents' deadlock interval (-t, at least 10), seconds


def line_of(source, text):
    """The line number (from 1) of the first line of source containing text."""
    lines = Path(source).read_text().splitlines()
    return next(i + 1 for i, line in enumerate(lines) if text in line)


HANGS = PROGRAMS / "mpi_hangs.c"


def main_at(text):
    return f"main mpi_hangs.c:{line_of(HANGS, text)}"


# The last barrier of the file: where every rank meets before it ends.
FINAL_BARRIER = "main mpi_hangs.c:%d" % max(
    i + 1 for i, line in enumerate(HANGS.read_text().splitlines())
    if "MPI_Barrier(MPI_COMM_WORLD);" in line)

SHAPES = {
    "cycle": {
        "groups": {"0-3": [main_at("MPI_Recv(&token"), "MPI_Recv"]},
        "findings": [
            ("cycle", "Rank 0 waits for 1 (MPI_Recv, tag 3), 1 waits for 2 (MPI_Recv, tag 3), 2 "
                      "waits for 3 (MPI_Recv, tag 3), 3 waits for 0 (MPI_Recv, tag 3): none of "
                      "them can go on"),
            ("point_to_point", "Rank 2 waits for rank 3 with tag 3 (MPI_Recv); rank 3 is in "
                               "MPI_Recv from 0 with tag 3"),
        ],
    },
    "tag": {
        "groups": {"0": [main_at("MPI_Recv(big"), "MPI_Recv"],
                   "1": [main_at("MPI_Send(big"), "MPI_Send"],
                   "2-3": [FINAL_BARRIER, "MPI_Barrier"]},
        "findings": [
            ("cycle", "Rank 0 waits for 1 (MPI_Recv, tag 6), 1 waits for 0 (MPI_Send, tag 5): "
                      "none of them can go on"),
            ("collective", "Ranks 2-3 in MPI_Barrier on comm 0; ranks 0-1 never entered it"),
            ("point_to_point", "Rank 0 waits for rank 1 with tag 6 (MPI_Recv); rank 1 is in "
                               "MPI_Send to 0 with tag 5: the tags differ"),
        ],
    },
    "collective": {
        "groups": {"0-1": [main_at("MPI_Barrier(MPI_COMM_WORLD);"), "MPI_Barrier"],
                   "2-3": [main_at("MPI_Allreduce("), "MPI_Allreduce"]},
        "findings": [
            ("cycle", "Rank 0 waits for 2 (MPI_Barrier on comm 0), 2 waits for 0 (MPI_Allreduce "
                      "on comm 0); in all ranks 0-3 wait for one another: none of them can go on"),
            ("collective", "Different collectives on comm 0: ranks 2-3 in MPI_Allreduce, ranks "
                           "0-1 in MPI_Barrier"),
        ],
    },
}


def records_of(task):
    return {d["rank"] for d in task["deadlocks"]}


def hang_report(service, task, *flags):
    res = service.cli("hang-report", task, "--json", *flags, timeout=120)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)


def children(pid):
    out = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(stat.parent.name))
    return out


def rank_pids(task):
    """The application processes of the ranks: the reported pid is the
    agent's, the application runs under the debug server the agent started."""
    pids = {}
    for r in task["ranks"]:
        apps = [app for server in children(r["pid"]) for app in children(server)]
        assert len(apps) == 1, (r, apps)
        pids[r["rank"]] = apps[0]
    return pids


def traced_stop(pid):
    """Whether the process sits in a debugger's stop ("t (tracing stop)")."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("State:"):
            return line.split()[1] == "t"
    return False


def wait_hung(service, task, ranks=(0, 1, 2, 3)):
    """Four running ranks, and a deadlock record from each blocked one."""
    return service.wait_task(task, lambda t: states_of(t) == ["running"] * 4 and
                             set(ranks) <= records_of(t), 60 + INTERVAL,
                             what="running ranks with their deadlock records")


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_hang_shapes_give_their_groups_and_diagnosis(corvel_service, agent_root, mpi_programs,
                                                     tmp_path, shape):
    service = corvel_service()
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_hangs"], tmp_path, "-t", str(INTERVAL),
                   task=shape, args=[shape]):
        task = wait_hung(service, shape)
        report = hang_report(service, shape)
        expected = SHAPES[shape]
        assert report["verdict"] == "deadlock", report["text"]
        assert report["ranks"] == 4 and report["ranks_read"] == 4
        assert {g["ranks"]: g["path"] for g in report["groups"]} == expected["groups"], \
            report["text"]
        found = [(f["kind"], f["text"]) for f in report["findings"]]
        for f in expected["findings"]:
            assert f in found, report["text"]
        assert report["summary"] == "Deadlock: " + report["findings"][0]["text"][0].lower() + \
            report["findings"][0]["text"][1:] + "."
        # The ranks run on (hung as before), not stopped by the report.
        task = service.wait_task(shape, lambda t: states_of(t) == ["running"] * 4, 10,
                                 what="running ranks after the report")
        time.sleep(0.5)
        assert not any(traced_stop(pid) for pid in rank_pids(task).values())


def test_hang_sample_on_the_page_and_in_the_terminal(browser, corvel_service, agent_root,
                                                     mpi_programs, tmp_path):

    service = corvel_service()
    root = agent_root()
    sample = REPO / "samples" / "hang_ring.c"
    with MpirunJob(root, service.port, mpi_programs["hang_ring"], tmp_path, "-t", str(INTERVAL),
                   task="hang"):
        wait_hung(service, "hang")
        browser.get(service.ui["url"] + "#/task/hang")
        wait_until(lambda: len(cells(browser, "running")) == 4, 30, what="the rank map")
        click(browser, "make-report")
        diagnosis = wait_until(lambda: browser.find_elements(By.ID, "diagnosis"), 60,
                               what="the diagnosis")[0]
        assert diagnosis.text.startswith(
            "Deadlock: rank 0 waits for 3 (MPI_Recv, tag 7), 3 waits for 2 (MPI_Recv, tag 8), 2 "
            "waits for 0 (MPI_Barrier on comm 0): none of them can go on."), diagnosis.text
        # The diagnosis comes before the rank map.
        assert diagnosis.location["y"] < browser.find_element(By.ID, "rankmap").location["y"]
        findings = [li.text for li in browser.find_elements(By.CSS_SELECTOR, "#findings li")]
        assert any(f.startswith("Ranks 1-2 in MPI_Barrier on comm 0; ranks 0,3 never entered it")
                   for f in findings), findings
        assert any(f.startswith("Rank 3 waits for rank 2 with tag 8 (MPI_Recv); rank 2 is in "
                                "MPI_Barrier on comm 0") for f in findings), findings
        groups = [li.text for li in browser.find_elements(By.CSS_SELECTOR, "#groups li")]
        recv0 = line_of(sample, "MPI_Recv(&token, 1, MPI_INT, prev, TOKEN_TAG")
        assert f"1-2 main hang_ring.c:{line_of(sample, 'MPI_Barrier(MPI_COMM_WORLD)')} > " \
               "MPI_Barrier" in groups, groups
        assert f"0 main hang_ring.c:{line_of(sample, 'pass_token(rank, size)')} > pass_token " \
               f"hang_ring.c:{recv0} > MPI_Recv" in groups, groups
        # The merged tree: collapsible nodes, each with its rank set; a click on
        # a rank set shows those ranks in the rank map.
        tree = browser.find_element(By.ID, "tree")
        nodes = tree.find_elements(By.TAG_NAME, "details")
        assert len(nodes) >= 3 and all(n.get_attribute("open") is not None for n in nodes)
        barrier = [b for b in tree.find_elements(By.CSS_SELECTOR, "button.rankset")
                   if b.text == "1-2"][0]
        barrier.click()
        wait_until(lambda: browser.execute_script(
            "return Array.from(document.querySelectorAll('#rankmap div.hl'))"
            ".map(e => e.dataset.rank);") == ["1", "2"], 10, what="ranks 1-2 shown in the map")
        assert browser.find_element(By.ID, "picked").text.startswith(
            "Showing ranks 1-2 (2) picked in the hang report.")
        shot(browser, "hang_report")
        first = nodes[0].find_element(By.TAG_NAME, "summary")
        browser.execute_script("arguments[0].scrollIntoView();", first)
        first.find_element(By.CLASS_NAME, "frame").click()
        assert nodes[0].get_attribute("open") is None  # collapsed

        # The terminal shows the same report, made afresh.
        res = service.cli("hang-report", "hang", timeout=120)
        assert res.returncode == 0, res.stderr
        lines = res.stdout.splitlines()
        assert lines[0].startswith("Hang report of hang (4 of 4 ranks read in ")
        assert lines[0].endswith(" s; ranks continued)")
        assert lines[2].startswith("Deadlock: rank 0 waits for 3 (MPI_Recv, tag 7)")
        assert "  ranks 1-2: main hang_ring.c:%d > MPI_Barrier" % line_of(
            sample, "MPI_Barrier(MPI_COMM_WORLD)") in lines
        # The page's API keeps the last report of the task.
        status, last = service.api("api/tasks/hang/hang-report")
        assert status == 200 and last["verdict"] == "deadlock"
        assert service.cli("hang-report", "nosuch").returncode == 1


def console(browser, command):
    """Types a command into the page's console; returns the new output."""
    out = browser.find_element(By.ID, "console-output")
    before = out.text
    box = browser.find_element(By.ID, "console-command")
    box.clear()
    box.send_keys(command, Keys.ENTER)
    wait_until(lambda: browser.find_element(By.ID, "console-command").is_enabled() and
               out.text != before, 30, what=f"the output of {command}")
    return out.text[len(before):]


def test_no_hang_keep_stopped_and_the_console(browser, corvel_service, agent_root, mpi_programs,
                                              tmp_path):

    service = corvel_service()
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_hangs"], tmp_path, "-t", str(INTERVAL),
                   task="busy", args=["none", str(tmp_path)]) as job:
        task = service.wait_task("busy", lambda t: states_of(t) == ["running"] * 4, 60,
                                 what="four running ranks")
        # Reports taken while the ranks start (interrupting LLDB as it loads
        # their libraries) must not leave them stopped: the job ends below.
        for _ in range(3):
            hang_report(service, "busy")
        wait_until(lambda: len(list(tmp_path.glob("ready.*"))) == 4, 60,
                   what="four ranks past MPI_Init")
        pids = rank_pids(task)
        report = hang_report(service, "busy")
        assert report["verdict"] == "no_hang", report["text"]
        assert report["summary"] == "No hang: no rank is in an MPI call (4 outside MPI)."
        work = line_of(HANGS, "work_until(done)")
        for g in report["groups"]:
            assert g["path"][:2] == [f"main mpi_hangs.c:{work}", g["path"][1]]
            assert g["path"][1].startswith("work_until mpi_hangs.c:"), report["text"]
        assert sum(g["count"] for g in report["groups"]) == 4
        # Continued: nobody sits in a debugger stop.
        time.sleep(0.5)
        assert not any(traced_stop(pid) for pid in pids.values())

        # Asked to, the report leaves the ranks stopped.
        report = hang_report(service, "busy", "--keep-stopped")
        assert report["keep_stopped"] is True and report["verdict"] == "no_hang"
        task = service.wait_task("busy", lambda t: states_of(t) == ["stopped"] * 4, 10,
                                 what="four stopped ranks")
        assert {r["reason"] for r in task["ranks"]} == {"interrupted for a hang report"}
        assert all(traced_stop(pid) for pid in pids.values())
        (tmp_path / "done").touch()
        time.sleep(1)
        assert job.proc.poll() is None  # stopped, so the job cannot end

        # Rank 1 looked at through its console on the page.
        browser.get(service.ui["url"] + "#/task/busy")
        wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#rankmap div[data-rank='1']"),
                   30, what="the rank map")
        browser.find_element(By.CSS_SELECTOR, "#rankmap div[data-rank='1']").click()
        assert browser.find_element(By.ID, "console-rank").get_attribute("value") == "1"
        bt = console(browser, "bt")
        assert "work_until" in bt and "main" in bt and "mpi_hangs.c" in bt, bt
        frame = re.search(r"frame #(\d+): .*`work_until", bt).group(1)
        out = console(browser, f"frame select {frame}")
        assert "work_until" in out, out
        out = console(browser, "frame variable")
        assert re.search(r"\(int\) rounds = \d+", out) and "(const char *) path" in out, out
        out = console(browser, "platform shell id")
        assert "is not available in the console" in out and "uid=" not in out, out
        shot(browser, "console")
        out = console(browser, "continue")
        assert "resuming" in out.lower(), out
        # The others through the API, as the page does.
        for rank in (0, 2, 3):
            status, r = service.api(f"api/tasks/busy/ranks/{rank}/console", "POST",
                                    headers={"Content-Type": "application/json"},
                                    data=json.dumps({"command": "continue"}).encode())
            assert status == 200 and r["ok"], r
        assert job.proc.wait(60) == 0, (tmp_path / "mpirun.out").read_text()
        service.wait_task("busy", lambda t: states_of(t) == ["exited"] * 4, 30,
                          what="four exited ranks")
        report = hang_report(service, "busy")
        assert report["verdict"] == "no_hang"
        assert report["summary"] == "No hang: every rank has exited.", report["text"]
        assert [(f["kind"], f["text"]) for f in report["findings"]] == [
            ("exited", "Ranks 0-3 have exited (status 0)")]

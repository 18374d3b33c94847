"""The corvel page in a real headless Chromium: refused without the token;
with it, the live job's rank map and table, updated without a reload as the
ranks are released and exit; the hang sample's deadlock records; a map of 512
ranks. Screenshots are kept in build/e2e-artifacts/ to be looked at."""
import http.client
import json
import shutil
import socket
import ssl
import tempfile
import time

import pytest

from conftest import ARTIFACTS, MpirunJob, wait_until

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

REST = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="corvel-chromium-")
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1280,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER),
                              options=options)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def shot(driver, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(ARTIFACTS / f"corvel_{name}.png"))


def cells(driver, state=None):
    """(rank, state, title) of each cell of the rank map, read in one go (the
    page redraws itself while it is read)."""
    found = driver.execute_script(
        "return Array.from(document.querySelectorAll('#rankmap div[data-rank]'))"
        ".map(e => [e.dataset.rank, e.dataset.state, e.title]);")
    return [c for c in found if state is None or c[1] == state]


def rows(driver, table_id):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#' + arguments[0] + ' tbody tr'))"
        ".map(tr => Array.from(tr.querySelectorAll('td')).map(td => td.textContent));",
        table_id)


def click(driver, element_id):
    """Clicks an element, found afresh if the page redrew it meanwhile."""
    for _ in range(20):
        try:
            driver.find_element(By.ID, element_id).click()
            return
        except StaleElementReferenceException:
            time.sleep(0.1)
    raise AssertionError(f"#{element_id} kept changing under the click")


def test_token_live_updates_filter_and_release(browser, corvel_service, agent_root,
                                               mpi_programs, tmp_path):
    service = corvel_service("--hold")
    browser.get(service.base_url)
    assert "valid access token" in browser.find_element(By.TAG_NAME, "body").text
    shot(browser, "no_token")

    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_ring"], tmp_path, task="ring") as job:
        browser.get(service.ui["url"] + "#/task/ring")
        wait_until(lambda: len(cells(browser, "held")) == 4, 60, interval=0.2,
                   what="four held ranks on the page")
        browser.execute_script("window.notReloaded = true;")
        table = rows(browser, "ranks")
        assert [r[0] for r in table] == ["0", "1", "2", "3"]
        assert all(r[1] == "127.0.0.1" and r[5] == "held" for r in table), table
        shot(browser, "held")

        browser.find_element(By.ID, "filter").send_keys("2")
        wait_until(lambda: [r[0] for r in rows(browser, "ranks")] == ["2"], 10,
                   what="filtered table")
        browser.execute_script("const f = document.getElementById('filter'); f.value = '';"
                               "f.dispatchEvent(new Event('input'));")
        wait_until(lambda: len(rows(browser, "ranks")) == 4, 10, what="unfiltered table")

        click(browser, "release")
        wait_until(lambda: len(cells(browser, "exited")) == 4, 60, interval=0.2,
                   what="four exited ranks on the page")
        assert browser.execute_script("return window.notReloaded === true;")
        assert [r[5:7] for r in rows(browser, "ranks")] == [["exited", "0"]] * 4
        shot(browser, "exited")
        assert job.proc.wait(60) == 0

    browser.get(service.ui["url"])
    wait_until(lambda: browser.find_elements(By.LINK_TEXT, "ring"), 20, what="task list")
    browser.find_element(By.LINK_TEXT, "ring").click()
    wait_until(lambda: len(cells(browser, "exited")) == 4, 20, what="task page from the list")


def test_hang_sample_shows_its_deadlock_records(browser, corvel_service, agent_root,
                                                mpi_programs, tmp_path):
    service = corvel_service()
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["hang_ring"], tmp_path, "-t", "10",
                   task="hang"):
        browser.get(service.ui["url"] + "#/task/hang")
        try:
            wait_until(lambda: len(cells(browser, "running")) == 4, 60, interval=0.2,
                       what="four running ranks")
        except TimeoutError:
            raise AssertionError(json.dumps(service.task("hang"))[:3000]) from None
        wait_until(lambda: browser.find_elements(By.ID, "deadlocks"), 90, interval=0.5,
                   what="deadlock records on the page")
        wait_until(lambda: len(rows(browser, "deadlocks")) >= 4, 30, what="all four records")
        records = rows(browser, "deadlocks")
        # rank 3 waits for rank 2 under the wrong tag; rank 0 for the token's return.
        assert ["3", "MPI_Recv", "2", "8"] in [[r[2], r[3], r[4], r[5]] for r in records], records
        assert ["0", "MPI_Recv", "3", "7"] in [[r[2], r[3], r[4], r[5]] for r in records], records
        assert browser.find_element(By.ID, "deadlock-alert").is_displayed()
        assert len(cells(browser, "running")) == 4  # hung, not stopped
        browser.execute_script("document.getElementById('deadlocks').scrollIntoView();")
        shot(browser, "hang")


def test_a_map_of_512_ranks_stays_compact(browser, corvel_service, pki):
    service = corvel_service()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    entries = [{"port": closed if r % 16 == 0 else "", "rank": r, "pid": 1000 + r,
                "status": 1 if r % 16 == 0 else 2, "msg": "" if r % 16 == 0 else "failed"}
               for r in range(512)]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(str(pki / "ca" / "ca.pem"))
    ctx.load_cert_chain(str(pki / "velkor" / "debugger_client.pem"),
                        str(pki / "velkor" / "client_plain.key"))
    conn = http.client.HTTPSConnection("127.0.0.1", service.port, context=ctx, timeout=30)
    conn.request("POST", REST + "rank_info/",
                 json.dumps({"task_name": "big", "rank_info_list": entries}))
    assert conn.getresponse().status == 200
    conn.close()
    service.wait_task("big", lambda t: t["task"]["states"].get("unreachable") == 32, 120,
                      what="32 unreachable ranks")
    browser.get(service.ui["url"] + "#/task/big")
    wait_until(lambda: len(cells(browser)) == 512, 30, what="512 cells")
    rankmap = browser.find_element(By.ID, "rankmap")
    assert rankmap.size["height"] < 300, rankmap.size  # a compact block, not a long list
    assert len(cells(browser, "failed")) == 480
    assert cells(browser)[37][2].startswith("rank 37: failed")
    shot(browser, "512_ranks")

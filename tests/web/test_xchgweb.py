"""xchgweb in a real browser: Chromium headless driven by chromedriver
through Selenium, against a loaded table, a protocol process and writes
made with xchgsend.  The programs come from the build (environment
XCHGWEB, XCHGLOAD, XCHGSEND, XCHGDUMP, CONSUMER); the browser from
CHROMIUM and CHROMEDRIVER or the PATH.  The screenshot goes to
ARTIFACT_DIR."""
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

TABLE = """\
# protocol 0's input 0..9 goes to protocol 1's output 0..9, and back
0x10 0 0 1 0 10
0x11 1 0 0 16 4
"""
# The consumer example serves protocol 1: ranges 0..3, 4 and 8..9, the last
# supervised for 1000 ms.
POINTS = """\
counter 0 in 0 u32 order=DCBA unit=count desc="the producer's counter"
value   1 out 8 u16 scale=0.1 unit=degC
"""
USER, REALM, PASSWORD = "operator", "xchgweb", "right-horse-battery"


def program(name):
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} is not set (the build's test runner sets it)")
    return path


def browser_paths():
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.fail("Chromium and chromedriver are needed (Debian packages chromium, chromium-driver)")
    return chromium, driver


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Running:
    """A program started for a test, its output collected; stopped by pid."""

    def __init__(self, argv):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.text = ""

    def wait_for(self, pattern, timeout=20):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not re.search(pattern, self.text):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not select.select([fd], [], [], 0)[0]:
                raise AssertionError(f"{self.argv[0]} did not say {pattern!r}; it said:\n{self.text}")
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk and self.proc.poll() is not None:
                    continue
                self.text += chunk.decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=20)
        self.proc.stdout.close()


@pytest.fixture
def system(tmp_path):
    """A loaded table, the consumer serving protocol 1 and xchgweb with a
    points file, on a port of its own."""
    table = tmp_path / "exchange.cfg"
    table.write_text(TABLE)
    points = tmp_path / "points.txt"
    points.write_text(POINTS)
    subprocess.run([program("XCHGLOAD"), "-c", str(table)], check=True, capture_output=True)
    consumer = Running([program("CONSUMER")])
    consumer.wait_for(r"protocol 1 ready")
    port = free_port()
    web = Running([program("XCHGWEB"), "--listen", f"127.0.0.1:{port}", "--points", str(points)])
    web.wait_for(r"serving http://")
    yield {"url": f"http://127.0.0.1:{port}/", "consumer": consumer, "web": web, "port": port}
    web.stop()
    consumer.stop(signal.SIGKILL)


@pytest.fixture
def browser(tmp_path):
    chromium, driver_path = browser_paths()
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,1600"):
        opts.add_argument(flag)
    opts.add_argument(f"--user-data-dir={tempfile.mkdtemp(dir=tmp_path, prefix='chromium-')}")
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=opts)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def until(fn, timeout=20, step=0.005):
    """fn's first true value, looked for every step seconds; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {fn.__doc__ or fn}")
        time.sleep(step)


def page_js(driver, script, *args):
    return driver.execute_script(script, *args)


BYTES_JS = """
const card = document.querySelector(`.protocol[data-protocol="${arguments[0]}"]`);
if (!card) return null;
return Array.from(card.querySelectorAll('.byte')).map(b => [Number(b.dataset.offset), b.textContent]);
"""
CELL_JS = """
const row = document.querySelector(arguments[0]);
const cell = row && row.querySelector(arguments[1]);
return cell ? cell.textContent : null;
"""


def without_times(doc):
    if isinstance(doc, dict):
        return {k: without_times(v) for k, v in doc.items() if k not in ("clock", "age", "expired")}
    if isinstance(doc, list):
        return [without_times(v) for v in doc]
    return doc


def open_live(driver, url):
    driver.get(url)
    until(lambda: driver.find_element("id", "link").text == "live", timeout=30)


def test_page_shows_every_entry_and_range(system, browser):
    open_live(browser, system["url"])
    state = json.loads(urllib.request.urlopen(system["url"] + "api/state", timeout=10).read())
    # The document of xchgdump --json, but for what time changes: the clock,
    # the ages and the expired bytes.
    dump = json.loads(subprocess.run([program("XCHGDUMP"), "--json"], check=True, capture_output=True).stdout)
    assert without_times(state) == without_times(dump)
    entries = [e["entry"] for e in state["table"]["entries"]]
    ranges = {p["protocol"]: [r["id"] for r in p["output_ranges"]] for p in state["protocols"]}
    assert entries == [0, 1] and len(ranges[1]) == 3

    def shown():
        got_entries = page_js(browser, "return Array.from(document.querySelectorAll('tr.entry'))"
                                       ".map(r => Number(r.dataset.entry))")
        got_ranges = {}
        for p in ranges:
            got_ranges[p] = page_js(browser, f"return Array.from(document.querySelectorAll("
                                             f"'.protocol[data-protocol=\"{p}\"] tr.range'))"
                                             f".map(r => Number(r.dataset.range))")
        return got_entries == entries and got_ranges == ranges
    until(shown)
    assert page_js(browser, CELL_JS, '.protocol[data-protocol="1"]', ".liveness") == "listening"
    assert page_js(browser, CELL_JS, '.protocol[data-protocol="0"]', ".liveness") == "not listening"
    browser.save_screenshot(os.path.join(os.environ.get("ARTIFACT_DIR", "."), "xchgweb-page.png"))


def test_written_value_appears_live(system, browser):
    """A write shows on the open page without a reload, within a few of the
    view's 100 ms intervals; how soon it shows is a figure for the bench,
    not for a test on a loaded machine under the sanitizers."""
    open_live(browser, system["url"])
    until(lambda: page_js(browser, BYTES_JS, 1))
    for value in (0x11223344, 0x0a0b0c0d):
        raw = value.to_bytes(4, "little")
        subprocess.run([program("XCHGSEND"), "-p", "0", "0", raw.hex()], check=True, capture_output=True)
        written = time.monotonic()

        def arrived():
            shown = dict(page_js(browser, BYTES_JS, 1) or [])
            point = page_js(browser, CELL_JS, 'tr.point[data-point="counter"]', ".value")
            return [shown.get(k) for k in range(4)] == [f"{b:02x}" for b in raw] and point == str(value)
        until(arrived, timeout=5, step=0.002)
        took = time.monotonic() - written
        assert took < 2.0, f"the page showed the write after {took * 1000:.0f} ms"
        changed = page_js(browser, "return Array.from(document.querySelectorAll("
                                   "'.protocol[data-protocol=\"1\"] .byte.changed')).map(b => Number(b.dataset.offset))")
        assert set(changed) >= {0, 1, 2, 3}
    log = browser.find_element("id", "log").text
    assert re.search(r"protocol 1\s+bytes 0\.\.3\s+0d0c0b0a", log), log


def test_expired_range_shows_as_expired(system, browser):
    open_live(browser, system["url"])
    state = json.loads(urllib.request.urlopen(system["url"] + "api/state", timeout=10).read())
    supervised = [r for r in state["protocols"][1]["output_ranges"] if r["timeout"] == 1000]
    assert len(supervised) == 1
    rid = supervised[0]["id"]
    # Nothing writes bytes 8..9: a second after registration they expire.
    until(lambda: page_js(browser, CELL_JS, f'.protocol[data-protocol="1"] tr.range[data-range="{rid}"]',
                          ".state") or "").startswith("expired")
    assert page_js(browser, f"return document.querySelector('.protocol[data-protocol=\"1\"] "
                            f"tr.range[data-range=\"{rid}\"]').classList.contains('expired')")
    assert page_js(browser, CELL_JS, 'tr.point[data-point="value"]', ".quality").startswith("expired")


def test_killed_owner_shows_as_not_listening(system, browser):
    open_live(browser, system["url"])
    until(lambda: page_js(browser, CELL_JS, '.protocol[data-protocol="1"]', ".liveness") == "listening")
    system["consumer"].stop(signal.SIGKILL)
    until(lambda: page_js(browser, CELL_JS, '.protocol[data-protocol="1"]', ".liveness") == "not listening")


def test_exchange_made_anew_is_said_and_followed(system, browser, tmp_path):
    open_live(browser, system["url"])
    until(lambda: page_js(browser, "return document.querySelectorAll('tr.entry').length") == 2)
    system["consumer"].stop(signal.SIGKILL)
    out = subprocess.run(["ipcs", "-m"], check=True, capture_output=True, text=True).stdout
    for shmid in re.findall(r"^0x[0-9a-f]+\s+(\d+)", out, re.M):
        subprocess.run(["ipcrm", "-m", shmid], check=True)
    until(lambda: "removed" in browser.find_element("id", "notice").text)
    table = tmp_path / "one.cfg"
    table.write_text("0x20 2 0 3 0 4\n")
    subprocess.run([program("XCHGLOAD"), "-c", str(table)], check=True, capture_output=True)
    until(lambda: "made anew" in browser.find_element("id", "notice").text)
    until(lambda: page_js(browser, "return Array.from(document.querySelectorAll('tr.entry td:nth-child(2)'))"
                                   ".map(c => c.textContent).join()") == "0x20")


def test_beyond_loopback_without_credentials_refuses_to_start(tmp_path):
    run = subprocess.run([program("XCHGWEB"), "--listen", f"0.0.0.0:{free_port()}"], capture_output=True,
                         text=True, timeout=20)
    assert run.returncode == 1
    assert "--auth FILE is needed" in run.stderr and "not starting" in run.stderr


def password_file(tmp_path):
    ha1 = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).hexdigest()
    path = tmp_path / "passwords"
    path.write_text(f"{USER}:{REALM}:{ha1}\n")
    path.chmod(0o600)
    return path


def fetch(url, user, password):
    mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
    mgr.add_password(None, url, user, password)
    opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(mgr))
    try:
        with opener.open(url, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def test_credentials_beyond_loopback(tmp_path, browser):
    subprocess.run([program("XCHGLOAD"), "-c", "/dev/null"], check=True, capture_output=True)
    port = free_port()
    web = Running([program("XCHGWEB"), "--listen", f"0.0.0.0:{port}", "--auth", str(password_file(tmp_path))])
    try:
        web.wait_for(r"serving http://")
        url = f"http://127.0.0.1:{port}/api/state"
        assert fetch(url, USER, "wrong-password") == 401
        assert fetch(url, "somebody", PASSWORD) == 401
        with pytest.raises(urllib.error.HTTPError) as none:
            urllib.request.urlopen(url, timeout=10)
        assert none.value.code == 401
        assert fetch(url, USER, PASSWORD) == 200
        # The browser with the right credentials gets the live page.
        open_live(browser, f"http://{USER}:{PASSWORD}@127.0.0.1:{port}/")
    finally:
        web.stop()

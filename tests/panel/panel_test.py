#!/usr/bin/env python3
"""The front panel in a real browser (headless Chromium driven by Selenium).

Runs `tavrel-sim shell --panel 0` with its console on a pipe, opens the URL it
prints and works the board from the page: a relay written by a board program
shows, bytes typed into a serial terminal reach a board program and its answer
shows, holding the reset key restores the database and restarts the board; the
token and origin checks refuse strangers. A screenshot of the panel is kept as
panel.png (at the end) and panel-live.png (with a relay set and a terminal in use) in the test's
working directory (the build tree).

Usage: panel_test.py TAVREL_SIM. Exit 77 (skipped) when Chromium, its driver or
Selenium is missing.
"""
import base64
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

SKIP = 77
SIM = None

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")

ECHO = r"""
import fcntl, os
fd = os.open('/dev/FPGA_Tavrel02', os.O_RDWR)
fcntl.ioctl(fd, 1, bytes([0x00, 0xc2, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00]))  # 115200 8N1
while True:
    b = os.read(fd, 64)
    if not b:
        break
    os.write(fd, b.upper())
"""


class Shell:
    """A real-time shell with a panel, its console on a pipe."""

    def __init__(self, root):
        self.name = "paneltest%d" % os.getpid()
        self.p = subprocess.Popen([SIM, "--name", self.name, "--root", root, "shell", "--panel", "0"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, bufsize=1)
        self.lines = []
        self.url = None
        got = threading.Event()

        def reader():
            for line in self.p.stdout:
                self.lines.append(line)
                if line.startswith("panel: "):
                    self.url = line.split(" ", 1)[1].strip()
                    got.set()
            got.set()
        threading.Thread(target=reader, daemon=True).start()
        if not got.wait(30) or not self.url:
            self.close()
            raise RuntimeError("no panel address; the shell said:\n" + "".join(self.lines))

    def say(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def close(self):
        if self.p.poll() is None:
            try:
                self.say("exit")
                self.p.stdin.close()
                self.p.wait(20)
            except Exception:
                self.p.kill()
                self.p.wait()


@unittest.skipIf(webdriver is None or not CHROMIUM or not DRIVER, "Chromium, chromedriver or Selenium missing")
class PanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrel-panel-")
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(os.path.join(cls.root, "server", "backups"))
        with open(os.path.join(cls.root, "server", "backups", "velm-config.db"), "w") as f:
            f.write("factory settings\n")
        with open(os.path.join(cls.root, "server", "velm-config.db"), "w") as f:
            f.write("user settings\n")
        cls.echo = os.path.join(cls.tmp, "echo.py")
        with open(cls.echo, "w") as f:
            f.write(ECHO)
        cls.shell = Shell(cls.root)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1400,1800",
                  "--user-data-dir=" + os.path.join(cls.tmp, "chrome")):
            opts.add_argument(a)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
        cls.browser = webdriver.Chrome(service=Service(DRIVER), options=opts)
        cls.browser.get(cls.shell.url)
        cls.wait_state("connection", "open")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.save_screenshot(os.path.join(os.getcwd(), "panel.png"))
        finally:
            cls.browser.quit()
            cls.shell.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def state(cls, signal):
        els = cls.browser.find_elements(By.CSS_SELECTOR, '[data-signal="%s"]' % signal)
        return els[0].get_attribute("data-state") if els else None

    @classmethod
    def wait_state(cls, signal, want, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            got = cls.state(signal)
            if (want(got) if callable(want) else got == want):
                return got
            if os.environ.get("PANEL_DEBUG"):
                print(signal, got, cls.state("clock"), cls.state("key"), file=sys.stderr)
            time.sleep(0.05)
        raise AssertionError("%s: data-state %r, wanted %r; the shell said:\n%s" %
                             (signal, cls.state(signal), want, "".join(cls.shell.lines[-30:])))

    def test_1_relay_written_by_a_board_program_shows(self):
        self.shell.say("exec sh -c \"printf '\\\\245' > /dev/FPGA_Tavrel19\"")
        self.wait_state("relay", "165")
        for n in range(8):
            self.assertEqual(self.state("relay%d" % n), "on" if (0xA5 >> n) & 1 else "off", n)
        # A second browser page on the same board sees the same state.
        first = self.browser.current_window_handle
        self.browser.switch_to.new_window("tab")
        try:
            self.browser.get(self.shell.url)
            self.wait_state("relay", "165")
            self.assertEqual(self.state("relay2"), "on")
        finally:
            self.browser.close()
            self.browser.switch_to.window(first)

    def test_2_serial_terminal_reaches_a_board_program_and_shows_its_answer(self):
        self.shell.say("spawn python3 " + self.echo)
        self.wait_state("serial2-settings", "115200 8N1")
        term = self.browser.find_element(By.CSS_SELECTOR, '[data-signal="serial2"]')
        term.click()
        ActionChains(self.browser).send_keys("hello panel").perform()
        end = time.time() + 20
        while time.time() < end and "HELLO PANEL" not in (term.get_attribute("data-received") or ""):
            time.sleep(0.05)
        self.assertIn("HELLO PANEL", term.get_attribute("data-received") or "")
        self.browser.save_screenshot(os.path.join(os.getcwd(), "panel-live.png"))

    def test_3_holding_the_key_restores_the_database_and_restarts_the_board(self):
        key = self.browser.find_element(By.ID, "key")
        before = int(self.state("restarts"))
        ActionChains(self.browser).click_and_hold(key).perform()
        self.wait_state("key", "pressed")
        # The panel shows the time held growing towards the long press; the
        # daemon restores and restarts the board once it is reached.
        longest = 0
        end = time.time() + 30
        while time.time() < end and int(self.state("restarts")) == before:
            longest = max(longest, int(self.state("key-held") or 0))
            time.sleep(0.05)
        ActionChains(self.browser).release(key).perform()
        self.assertGreater(int(self.state("restarts")), before, "no restart after 30 s of holding the key")
        self.assertGreater(longest, 6000)
        with open(os.path.join(self.root, "server", "velm-config.db")) as f:
            self.assertEqual(f.read(), "factory settings\n")

    def test_4_strangers_are_refused(self):
        u = urllib.parse.urlsplit(self.shell.url)
        token = urllib.parse.parse_qs(u.query)["token"][0]

        def get(path, headers=None):
            c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            r.read()
            return r.status
        self.assertEqual(get("/?token=" + token), 200)
        self.assertEqual(get("/"), 403)
        self.assertEqual(get("/?token=" + "0" * len(token)), 403)
        self.assertEqual(get("/?token=" + token, {"Host": "evil.example:%d" % u.port}), 403)

        def upgrade(origin, tok=token):
            s = socket.create_connection((u.hostname, u.port), timeout=10)
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" %
                       (tok, u.netloc, key, origin)).encode())
            try:
                head = s.recv(200)
            except socket.timeout:
                head = b""
            s.close()
            return head.split(b"\r\n", 1)[0]
        self.assertIn(b"101", upgrade("http://" + u.netloc))
        self.assertNotIn(b"101", upgrade("http://evil.example"))
        self.assertNotIn(b"101", upgrade("null"))
        self.assertNotIn(b"101", upgrade("http://" + u.netloc, tok="wrong"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: panel_test.py TAVREL_SIM")
    SIM = sys.argv.pop(1)
    if webdriver is None or not CHROMIUM or not DRIVER:
        print("skipped: Chromium, chromedriver or python3-selenium is not installed")
        sys.exit(SKIP)
    r = unittest.main(exit=False, verbosity=2).result
    sys.exit(0 if r.wasSuccessful() else 1)

#!/usr/bin/python3
"""The web view in a real browser: headless Chromium driven through ChromeDriver.

One demonstration station with its web view runs for the whole class; two accounts (an
operator and a viewer) are added with `kelvor user add` while it runs, as an administrator
would. Usage: web_browser.py KELVOR [CHROMIUM CHROMEDRIVER]
"""
import csv
import io
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

KELVOR = CHROMIUM = CHROMEDRIVER = None
PASSWORDS = {"olga": "operator-pass-2026", "victor": "viewer-pass-2026"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kelvor(*args, stdin=None):
    return subprocess.run([KELVOR, *args], input=stdin, capture_output=True, text=True, timeout=60)


class WebInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="kelvor-browser-")
        cls.data = os.path.join(cls.folder.name, "site")
        cls.web = free_port()
        cls.station = subprocess.Popen(
            [KELVOR, "demo", "--data-dir", cls.data, "--headless", "--port", str(free_port()),
             "--web", f"127.0.0.1:{cls.web}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        said = []
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            line = cls.station.stderr.readline()
            if not line:
                break
            said.append(line)
            if "demo ready" in line:
                break
        if not any("demo ready" in line for line in said):
            cls.station.kill()
            raise RuntimeError("kelvor demo did not get ready:\n" + "".join(said))
        # The rest of its log is not read: a thread keeps the pipe from filling.
        import threading
        threading.Thread(target=cls.station.stderr.read, daemon=True).start()
        for name, role in (("olga", "operator"), ("victor", "viewer")):
            added = kelvor("user", "add", name, "--role", role, "--data-dir", cls.data, stdin=PASSWORDS[name] + "\n")
            if added.returncode != 0:
                raise RuntimeError(f"kelvor user add {name}: {added.stderr}")
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1280,900"):
            options.add_argument(argument)
        options.binary_location = CHROMIUM
        cls.browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.base = f"http://127.0.0.1:{cls.web}"

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.station.terminate()
        cls.station.wait(30)
        cls.folder.cleanup()

    def wait(self, condition, seconds=20, what="the page"):
        try:
            return WebDriverWait(self.browser, seconds, poll_frequency=0.2).until(lambda d: condition())
        except TimeoutException:
            self.fail(f"waited {seconds} s for {what}")

    def log_in(self, name):
        b = self.browser
        b.delete_all_cookies()
        # The station sees accounts added by the command line within seconds.
        deadline = time.monotonic() + 15
        while True:
            b.get(self.base + "/login")
            b.find_element(By.ID, "user").send_keys(name)
            b.find_element(By.ID, "password").send_keys(PASSWORDS[name])
            b.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            if "/login" not in b.current_url or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertNotIn("/login", b.current_url, f"{name} could not log in")
        self.wait(lambda: b.find_element(By.ID, "who").text.startswith(name), what="the session")

    def dtu_rows(self):
        # Read in one go: live events redraw the table at any time.
        table = self.browser.execute_script(
            "return [...document.querySelectorAll('#dtus tr')].map(tr => [...tr.cells].map(td => td.innerText.trim()))")
        return {cells[0]: cells for cells in table}

    def test_1_site_shows_each_dtu_worst_first(self):
        self.log_in("victor")
        self.wait(lambda: len(self.dtu_rows()) >= 4, what="the four DTUs")
        rows = self.dtu_rows()
        self.assertEqual(rows["DTU-S2"][1], "offline")
        self.assertEqual(rows["DTU-S2"][2], "no-data")
        self.wait(lambda: self.dtu_rows()["DTU-N2"][2] == "alarm", seconds=60, what="NORTH-2's alarm")
        order = list(self.dtu_rows())
        self.assertEqual(order[0], "DTU-N2", "the most serious first")

    def test_2_profile_draws_what_the_command_line_prints(self):
        self.log_in("victor")
        self.browser.get(self.base + "/borehole/NORTH-2/P001")
        drawn = self.wait(lambda: self.browser.execute_script("return window.kelvorDrawn || null"),
                          what="the profile")
        printed = kelvor("profile", "--collector", "NORTH-2", "--channel", "P001", "--data-dir", self.data,
                         "--at", drawn["at"])
        self.assertEqual(printed.returncode, 0, printed.stderr)
        rows = list(csv.DictReader(io.StringIO(printed.stdout)))
        expected = {float(r["top_m"]): r["cum_x_mm"] for r in rows}
        self.assertEqual(len(rows), 20)
        for depth, value in zip(drawn["depths"], drawn["cum_x_mm"]):
            if depth not in expected:
                continue
            if expected[depth] == "":
                self.assertIsNone(value, f"at {depth} m")
            else:
                self.assertAlmostEqual(value, float(expected[depth]), places=3, msg=f"at {depth} m")
        self.assertEqual(sum(1 for d in drawn["depths"] if d in expected), 20)

    def test_3_viewer_cannot_acknowledge(self):
        self.log_in("victor")
        self.browser.get(self.base + "/alarms")
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#groups tr.group"), seconds=60,
                  what="the alarm groups")
        self.assertFalse(self.browser.find_element(By.ID, "ack-form").is_displayed())
        status = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/v1/session').then(r => r.json()).then(s =>
              fetch('/api/v1/boreholes/NORTH-2/P001/ack', {method: 'POST', body: '{"comment":"no"}',
                headers: {'X-CSRF-Token': s.csrf, 'Content-Type': 'application/json'}}))
              .then(r => done(r.status));""")
        self.assertEqual(status, 403)

    def test_4_operator_acknowledges_into_the_journal(self):
        self.log_in("olga")
        b = self.browser
        b.get(self.base + "/alarms")

        def north2_box():
            for tr in b.find_elements(By.CSS_SELECTOR, "#groups tr.group"):
                if "NORTH-2" in tr.text:
                    boxes = tr.find_elements(By.CSS_SELECTOR, "input[type=checkbox]")
                    return boxes[0] if boxes else None
            return None

        box = self.wait(north2_box, seconds=60, what="NORTH-2's raised group")
        box.click()
        b.find_element(By.ID, "comment").send_keys("inclinometer casing inspected")
        b.find_element(By.ID, "ack").click()
        self.wait(lambda: "Acknowledged 1 borehole" in b.find_element(By.ID, "status").text, what="the answer")
        journal = kelvor("export", "--journal", "--data-dir", self.data)
        self.assertEqual(journal.returncode, 0, journal.stderr)
        rows = list(csv.DictReader(io.StringIO(journal.stdout)))
        raised = {(r["Level"], r["Quantity"]) for r in rows if r["Event"] == "raise" and r["Collector"] == "NORTH-2"}
        acks = [r for r in rows if r["Event"] == "ack" and r["Collector"] == "NORTH-2"]
        # One acknowledgement per alarm of the borehole in force, each with the operator's words.
        self.assertEqual({(r["Level"], r["Quantity"]) for r in acks}, raised, journal.stdout[-2000:])
        for r in acks:
            self.assertEqual(r["Operator"], "olga")
            self.assertEqual(r["Comment"], "inclinometer casing inspected")

    def test_5_a_new_report_appears_without_reloading(self):
        self.log_in("victor")
        b = self.browser
        self.wait(lambda: "DTU-N1" in self.dtu_rows(), what="the DTUs")
        before = self.dtu_rows()["DTU-N1"][4]
        b.execute_script("window.notReloaded = true")
        # The simulated DTUs report every 10 s.
        self.wait(lambda: self.dtu_rows()["DTU-N1"][4] != before, seconds=30, what="DTU-N1's next report")
        self.assertTrue(b.execute_script("return window.notReloaded === true"))


if __name__ == "__main__":
    KELVOR = os.path.abspath(sys.argv[1])
    CHROMIUM = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/chromium"
    CHROMEDRIVER = sys.argv[3] if len(sys.argv) > 3 else "/usr/bin/chromedriver"
    unittest.main(argv=[sys.argv[0]], verbosity=2)

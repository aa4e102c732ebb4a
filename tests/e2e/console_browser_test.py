"""jyb-cloud's web console in a real browser (headless chromium, Selenium).

A simulated device (jyb-simdev) logs in and reports; the page, opened with the
login URL, lists it, shows the reported values live, and a click on a control
sends a command that the device receives and decrypts. Without the access
token the page and the API refuse. The screenshot is kept as
$JYB_E2E_ARTIFACTS/console.png.
"""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import harness
from harness import HarnessError, Run, start_cloud, wait_until

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

DEVICE_ID = "0a1b2c3d4e5f60718293"
DEVICE_NAME = "Test <i>oven</i>"   # markup if the page took it as HTML
PIN = "PinKey0123456789PinIv01234567890"  # 32 characters: key and IV of the login
KXUP = "KXUP000000000042"

# The device's profile: one data point of each type, with the bounds the
# console offers.
PROFILE = """{"mode":"MODEL","cmd":[
 {"name":"power","id":1,"type":0,"len":1},
 {"name":"temp","id":2,"type":1,"len":1,"min":0,"max":100,"step":1},
 {"name":"mode","id":3,"type":2,"len":1,"options":[0,1,2]},
 {"name":"label","id":4,"type":3,"len":19},
 {"name":"blob","id":5,"type":4,"len":4}
]}
"""

# What the device reports at start: temp 42, power on, and a label that
# would be markup if the page put it in as HTML.
LABEL = "<b>hi</b>"
REPORT = ('2006:{"statusSerials":[{"serialId":"0","statusSerial":['
          '{"statusName":"temp","curStatusValue":"42"},'
          '{"statusName":"power","curStatusValue":"true"},'
          '{"statusName":"label","curStatusValue":"' + LABEL + '"}]}]}')

CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--window-size=1400,1500",
]


def env_path(name: str) -> str:
    p = os.environ.get(name)
    if not p or not os.path.exists(p):
        raise HarnessError(f"{name} must name the program (set by ctest)")
    return p


def http_status(url: str) -> int:
    try:
        with urllib.request.urlopen(url, timeout=harness.bound(10)) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


class ConsoleInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.e2e = Run("console_browser")
        try:
            cls.cloud_bin = env_path("JYB_CLOUD")
            cls.simdev_bin = env_path("JYB_SIMDEV")
            db = cls.e2e.path("cloud.db")
            cls.pin_file = harness.add_device(cls.e2e, cls.cloud_bin, db, DEVICE_ID, PIN, kxup=KXUP,
                                              name=DEVICE_NAME, profile=PROFILE)
            files = cls.e2e.path("files")
            os.makedirs(files)
            cls.module_file = os.path.join(files, "mcu-2.2.bin")
            with open(cls.module_file, "wb") as f:
                f.write(bytes(range(256)) * 300)   # 76 800 bytes: several chunks of progress
            cls.cloud = start_cloud(cls.e2e, cls.cloud_bin, db_path=db, args=["--files", files])
            opts = webdriver.ChromeOptions()
            opts.binary_location = "/usr/bin/chromium"
            for a in CHROMIUM_FLAGS + ["--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-", dir=cls.e2e.dir)]:
                opts.add_argument(a)
            opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            cls.driver.set_page_load_timeout(harness.bound(30))
        except BaseException:
            cls.e2e.failed = True
            cls.e2e.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        finally:
            cls.e2e.close()
        # No secret in any log of the run: the access token only on the one
        # console URL line, the device's PIN nowhere.
        cls.e2e.assert_no_secrets([cls.cloud.token, PIN], allow=harness.CONSOLE_URL_RE)

    # ---- helpers ---------------------------------------------------------
    def find(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def wait_css(self, css, pred=lambda e: e.is_displayed(), timeout=40, what=None):
        """The first element matching css for which pred holds."""
        def look():
            try:
                for e in self.find(css):
                    if pred(e):
                        return e
            except StaleElementReferenceException:
                return None
            return None
        return wait_until(look, timeout, what or f"an element {css}", self.page_text)

    def page_text(self):
        try:
            return "page shows:\n" + self.driver.find_element(By.TAG_NAME, "body").text[:3000]
        except Exception as e:  # the page may be gone
            return f"page unreadable: {e}"

    def text_of(self, css):
        """The text of the first element matching css (read again when the
        page replaced it meanwhile)."""
        def look():
            try:
                els = self.find(css)
                return (els[0].text if els else None,)
            except StaleElementReferenceException:
                return None
        return wait_until(look, 10, f"a stable {css}")[0]

    def click(self, css):
        """Clicks the first element matching css, found again when the page
        replaced it between finding and clicking."""
        def look():
            try:
                els = self.find(css)
                if els and els[0].is_displayed():
                    els[0].click()
                    return True
            except StaleElementReferenceException:
                pass
            return None
        wait_until(look, 40, f"a clickable {css}", self.page_text)

    def values_of(self, css, attr):
        """The attribute of every element matching css, read in one go."""
        def look():
            try:
                return ([e.get_attribute(attr) for e in self.find(css)],)
            except StaleElementReferenceException:
                return None
        return wait_until(look, 10, f"a stable {css}")[0]

    def choose(self, css, value):
        """Picks the option with this value in the select matching css."""
        def look():
            try:
                els = self.find(css)
                if els and value in [o.get_attribute("value") for o in els[0].find_elements(By.TAG_NAME, "option")]:
                    Select(els[0]).select_by_value(value)
                    return True
            except StaleElementReferenceException:
                pass
            return None
        wait_until(look, 40, f"option {value} in {css}", self.page_text)

    def type_into(self, css, text):
        def look():
            try:
                els = self.find(css)
                if els:
                    els[0].clear()
                    els[0].send_keys(text)
                    return True
            except StaleElementReferenceException:
                pass
            return None
        wait_until(look, 40, f"a field {css}", self.page_text)

    def start_device(self, name="simdev", module="mcu=2.1", report=REPORT):
        return self.e2e.start(name, [
            self.simdev_bin, "--login", f"127.0.0.1:{self.cloud.login_port}",
            "--device-id", DEVICE_ID, "--pin-file", self.pin_file,
            "--kxup", KXUP, "--module", module, "--report", report,
        ], stdin=subprocess.PIPE)

    def wait_command(self, dev, name):
        """The 2005 request the device received for data point `name`."""
        def has(o):
            return o.get("code") == 2005 and any(c.get("cmdName") == name for c in o["data"].get("cmd", []))
        req = dev.wait_for_json(has, timeout=40, what=f"a 2005 command for {name}")
        return {c["cmdName"]: c["cmdParam"] for c in req["data"]["cmd"]}

    # ---- tests -----------------------------------------------------------
    def test_1_without_the_token_page_and_api_refuse(self):
        base = self.cloud.base
        wrong = "x" * len(self.cloud.token)
        for path in ("/", "/api/devices", f"/api/devices/{DEVICE_ID}", "/api/events", "/api/files"):
            self.assertEqual(http_status(base + path), 401, path)
            self.assertEqual(http_status(f"{base}{path}?token={wrong}"), 401, path + " with a wrong token")
        api = self.cloud.api(token=None)
        res = api.request("POST", f"/api/devices/{DEVICE_ID}/command", {"set": {"power": True}})
        self.assertEqual(res.status, 401)
        self.assertIn("error", res.json())
        self.assertEqual(api.request("GET", "/api/devices", token=wrong).status, 401)
        # In the browser: the bare address shows no console.
        self.driver.get(base + "/")
        self.assertEqual(self.find("#device-table"), [])

    def test_2_page_lists_the_device_shows_reports_and_sends_commands(self):
        d = self.driver
        d.get_log("browser")   # drop what the refused page above left there
        d.get(self.cloud.url)
        # The token leaves the address bar at once.
        wait_until(lambda: "token=" not in d.current_url, 10, "the token to leave the address bar",
                   lambda: d.current_url.split("?")[0])
        row_css = f'#device-rows tr[data-device="{DEVICE_ID}"]'
        self.wait_css(row_css, lambda e: DEVICE_NAME in e.text and e.find_elements(By.TAG_NAME, "i") == [],
                      what="the registered device in the list, its name as text")
        self.assertEqual(self.find(row_css + " .dot.online"), [], "a device that never logged in shows offline")
        self.click(row_css)
        self.wait_css('#dp-rows tr[data-dp="temp"]', what="the data points of the device")

        # The device logs in and reports while the page is open: the list and
        # the values follow through the event stream, without a reload.
        dev = self.start_device()
        dev.wait_for_json(lambda o: o.get("answer") == 2007, timeout=30, what="the answer to its report")
        self.wait_css(row_css + " .dot.online", what="the device shown online")
        self.wait_css("#live.on", what="the live event stream")
        self.wait_css('#dp-rows tr[data-dp="temp"] td.value', lambda e: e.text == "42", what="temp 42")
        self.wait_css('#dp-rows tr[data-dp="power"] button.dp-switch.on', what="power shown on")
        self.assertEqual(self.text_of("#device-state"), "online")
        self.assertIn("2.1", self.text_of("#device-facts"))   # the module list of its 4010 report

        # A device's text is shown as text, not markup.
        self.wait_css('#dp-rows tr[data-dp="label"] td.value',
                      lambda e: e.text == LABEL and e.find_elements(By.TAG_NAME, "b") == [],
                      what="the label as text, not markup")

        # The console offers one control per type.
        controls = dict(zip(self.values_of("#dp-rows tr", "data-dp"), self.values_of("#dp-rows tr", "data-control")))
        self.assertEqual(controls, {"power": "switch", "temp": "number", "mode": "select",
                                    "label": "text", "blob": "hex"})
        self.assertEqual(self.values_of('tr[data-dp="mode"] select option', "value"), ["0", "1", "2"])

        # A click on the switch: the device receives power off, decrypted.
        dev.mark()
        self.click('#dp-rows tr[data-dp="power"] button.dp-switch')
        self.assertEqual(self.wait_command(dev, "power"), {"power": "0"})

        # A number typed and set.
        self.type_into('#dp-rows tr[data-dp="temp"] input', "77")
        self.click('#dp-rows tr[data-dp="temp"] button.dp-send')
        self.assertEqual(self.wait_command(dev, "temp"), {"temp": "77"})

        # A hex value.
        self.type_into('#dp-rows tr[data-dp="blob"] input', "0A0b")
        self.click('#dp-rows tr[data-dp="blob"] button.dp-send')
        self.assertEqual(self.wait_command(dev, "blob"), {"blob": "0a0b"})

        # The commands appear in the event log, going down.
        self.wait_css("#frame-rows tr.frame.down", lambda e: "2005" in e.text and "blob" in e.text,
                      what="the 2005 command in the event log")
        self.wait_css("#frame-rows tr.frame.up", lambda e: "2006" in e.text and "temp=42" in e.text,
                      what="the 2006 report in the event log")

        # A value the server refuses is shown to the user, and nothing is sent.
        dev.mark()
        self.type_into('#dp-rows tr[data-dp="label"] input', 'say "hi"')
        self.click('#dp-rows tr[data-dp="label"] button.dp-send')
        self.wait_css("#banner", lambda e: e.is_displayed() and "label" in e.text and "400" in e.text,
                      what="the error message")

        # Proof that nothing went out for it: the next command is the first the device sees.
        self.click('#dp-rows tr[data-dp="power"] button.dp-switch')
        got = dev.wait_for_json(lambda o: o.get("code") == 2005, timeout=20, what="the next 2005")
        self.assertEqual([c["cmdName"] for c in got["data"]["cmd"]], ["power"])

        # The log switch with a level, and a status query.
        self.choose("#log-level", "WARN")
        self.click("#log-on")
        got = dev.wait_for_json(lambda o: o.get("code") == 4009, timeout=40, what="the log switch")
        self.assertEqual((got["data"]["switch"][:1], got["data"].get("logLevel")), ("Y", "WARN"))
        self.click("#query")
        dev.wait_for_json(lambda o: o.get("code") == 2003, timeout=40, what="the status query")

        self.save_screenshot("console.png")
        dev.close_stdin()
        self.assertEqual(dev.wait_exit(20), 0)

        # The page made no request that failed and raised no script error.
        self.assertEqual(self.browser_errors(), [])

    def test_3_module_upgrade_offers_registered_modules_and_shows_progress(self):
        row_css = f'#device-rows tr[data-device="{DEVICE_ID}"]'
        self.wait_css(row_css + " .dot:not(.online)", what="the device offline after the last one quit")
        # A command to an offline device is refused, and the page says so.
        self.dismiss_banner()
        self.click('#dp-rows tr[data-dp="power"] button.dp-switch')
        self.wait_css("#banner", lambda e: e.is_displayed() and "409" in e.text, what="the refusal shown")
        self.dismiss_banner()
        dev = self.start_device("simdev-upgrade")
        self.wait_css(row_css + " .dot.online", what="the device online again")
        self.wait_css('#device-view:not([hidden])', what="the device view")

        # Kind module: the choice holds the modules of the device's 4010
        # report, without the module itself.
        self.choose("#up-kind", "module")
        self.wait_css("#up-module-label", what="the module choice")
        self.assertEqual(self.values_of("#up-module option", "value"), ["mcu"])
        self.assertIn("mcu-2.2.bin", self.values_of("#up-file option", "value"))
        self.choose("#up-file", "mcu-2.2.bin")
        self.type_into("#up-version", "2.2")
        dev.mark()
        self.click("#up-start")

        # The device receives the announcement, decrypted.
        req = dev.wait_for_json(lambda o: o.get("code") == 4013, timeout=40, what="the 4013 announcement")
        mods = req["data"]["modules"]
        self.assertEqual([(m["name"], m["version"]) for m in mods], [("mcu", "2.2")])
        with open(self.module_file, "rb") as f:
            content = f.read()
        self.assertEqual(mods[0]["md5"], hashlib.md5(content).hexdigest())

        # Nothing sent yet: the row shows the download waiting.
        self.wait_css("#up-rows tr", lambda e: "mcu" in e.text and "2.2" in e.text and f"0 / {len(content)}" in e.text,
                      what="the download in the list, nothing sent yet")

        # The module downloads the file (here: the test, as its HTTP client);
        # the page follows the bytes sent until the whole file is out.
        url = mods[0]["url"]
        self.assertTrue(url.startswith(self.cloud.base + "/files/"), url)
        with urllib.request.urlopen(url, timeout=harness.bound(20)) as r:
            self.assertEqual(r.read(), content)
        self.wait_css("#up-rows tr progress",
                      lambda e: e.get_attribute("value") == e.get_attribute("max") == str(len(content)),
                      what="the progress bar full")
        self.wait_css("#up-rows tr", lambda e: f"{len(content)} / {len(content)}" in e.text,
                      what="bytes sent of the file")
        self.wait_css("#up-rows tr", lambda e: "running" in e.text, what="the download running")
        dev.close_stdin()
        self.assertEqual(dev.wait_exit(20), 0)

        # The module restarts with the new version and reports the result:
        # the download ends as done and the module list shows the version.
        dev = self.start_device("simdev-upgraded", module="mcu=2.2",
                                report='4014:{"status":"0","moduleName":"mcu","version":"2.2","type":"1"}')
        self.wait_css("#up-rows tr .result-ok", lambda e: e.text == "done", what="the download done")
        self.wait_css("#device-facts", lambda e: "mcu 2.2" in e.text, what="the module's new version")

        # A firmware upgrade next: the list, read again after the call, keeps a row for each download.
        self.choose("#up-kind", "firmware")
        self.wait_css("#up-module-label", lambda e: not e.is_displayed(), what="no module choice for firmware")
        self.choose("#up-file", "mcu-2.2.bin")
        self.type_into("#up-version", "3.0")
        dev.mark()
        self.click("#up-start")
        req = dev.wait_for_json(lambda o: o.get("code") == 4013, timeout=40, what="the firmware announcement")
        self.assertEqual([m["name"] for m in req["data"]["modules"]], ["8710BN"])
        wait_until(lambda: sorted(self.values_of("#up-rows tr", "data-kind")) == ["firmware", "module"], 20,
                   "a row for each download", lambda: repr(self.values_of("#up-rows tr", "data-kind")))
        self.wait_css("#up-rows tr[data-kind=module] .result-ok", lambda e: e.text == "done",
                      what="the module's download still done")
        # A file put in the files folder later is offered once the file choice is opened.
        with open(os.path.join(os.path.dirname(self.module_file), "late-3.1.bin"), "wb") as f:
            f.write(b"late image")
        self.click("#up-file")
        wait_until(lambda: "late-3.1.bin" in self.values_of("#up-file option", "value"), 20,
                   "the file added later in the choice")
        self.driver.find_element(By.TAG_NAME, "body").click()   # the choice closed again
        self.save_screenshot("console-upgrade.png")
        dev.close_stdin()
        self.assertEqual(dev.wait_exit(20), 0)
        self.assertEqual(self.browser_errors(), [])

    def dismiss_banner(self):
        """Closes the message line when one is shown."""
        if self.driver.execute_script("return !document.getElementById('banner').hidden"):
            self.click("#banner-close")
        self.wait_css("#banner", lambda e: not e.is_displayed(), what="the message line closed")

    def browser_errors(self):
        """Script errors and failed requests the browser logged since the last
        call. The browser's own look for /favicon.ico after the bare 401 page
        of the first test is not the console's and may come late."""
        return [e for e in self.driver.get_log("browser")
                if e["level"] == "SEVERE" and "/favicon.ico" not in e["message"]
                and "/command" not in e["message"]]   # the refusals the tests provoke

    def save_screenshot(self, name):
        out = os.path.join(os.environ.get("JYB_E2E_ARTIFACTS", self.e2e.dir), name)
        self.assertTrue(self.driver.save_screenshot(out))
        print(f"screenshot: {out}", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The whole path on loopback with real programs and the module's clock scaled:

fresh module -> 0x64 -> soft-AP provisioning (a wrong key is answered "failed"
first) -> join -> NTP -> login at jyb-cloud -> link -> start reports ->
progress broadcast -> a 2006 report decoded at the cloud with the right values
-> a 2005 command from the cloud's API reaches jyb-mcu as attribute records and
its 2004 answer reaches the cloud -> heartbeats. Then: restart on the same flash
(online again without provisioning), jyb-cloud killed and restarted (back in
service within the login back-off), the MCU line cut and restored (bridging
resumes). No log holds a secret; no log holds a sanitizer report.

The steps run in order and share one run (one provisioning).
"""

import os
import re
import signal
import unittest

import harness
import system
from harness import HarnessError, Run, start_cloud, wait_until
from system import Broadcasts, Device, Module, mcu_command, provision, start_chrony, start_mcu

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROFILE = os.path.join(ROOT, "apps", "sample", "smart-plug.profile.json")
DEVICE_ID = "JYBE2E0000000000000000000000000001"   # 34 characters
PIN = "Pk7Qw2Zr9Lm4Xc8Vb1Nn6Hs3Jd5Gf0Ta"         # 32: key and IV halves of the login
KXUP = "KXE2E00000000001"
ROUTER_PASSWORD = "Rt9-secret-Wq4z"
PROVISIONING_KEY = "9075306140928391"             # the build's setting (default)
WRONG_KEY = "0000111122223333"
SECONDS = 1.0 / system.SCALE                        # one kernel second in real seconds


def dev_path(dev_id: str) -> str:
    return f"/api/devices/{dev_id}"


class MainPath(unittest.TestCase):
    world: Run

    @classmethod
    def setUpClass(cls):
        cls.world = Run("main_path")
        cls.secrets = [PIN, ROUTER_PASSWORD, PROVISIONING_KEY]
        try:
            cls.cloud_bin = system.program("JYB_CLOUD")
            cls.dev = Device(cls.world, DEVICE_ID, PIN, KXUP, ROUTER_PASSWORD)
            cls.db = cls.world.path("cloud.db")
            cls.files = cls.world.path("files")
            os.makedirs(cls.files)
            with open(PROFILE, encoding="utf-8") as f:
                profile_text = f.read()
            cls.dev.pin_file = harness.add_device(cls.world, cls.cloud_bin, cls.db, DEVICE_ID, PIN, kxup=KXUP,
                                                  name="Smart plug", profile=profile_text)
            cls.key_file = system.write_private(cls.world.path("provisioning.key"), PROVISIONING_KEY + "\n")
            cls.wrong_key_file = system.write_private(cls.world.path("wrong.key"), WRONG_KEY + "\n")
            cls.ntp_port = start_chrony(cls.world)
            cls.cloud = start_cloud(cls.world, cls.cloud_bin, args=cls.cloud_args(), db_path=cls.db)
            cls.secrets.append(cls.cloud.token)
            cls.api = cls.cloud.api()
            cls.relay = system.LoginRelay(cls.world, cls.cloud.login_port)
            cls.broadcasts = Broadcasts()
            cls.flash = cls.world.path("flash.img")
            cls.module = Module(cls.world, "module", cls.flash, cls.dev, cls.ntp_port, cls.relay.port)
            cls.mcu = start_mcu(cls.world, "mcu", cls.module.pty, cls.dev, PROFILE)
        except BaseException:
            cls.world.failed = True
            cls.world.close()
            raise

    @classmethod
    def tearDownClass(cls):
        for thing in ("broadcasts", "relay"):
            if hasattr(cls, thing):
                getattr(cls, thing).close()
        cls.world.close()

    # ---- helpers -------------------------------------------------------------------

    @classmethod
    def cloud_args(cls):
        # The cloud's clock runs as fast as the module's, so that their times agree.
        return ["--files", cls.files, "--time-scale", f"{system.SCALE:g}"]

    def history(self, code=None, limit=1000):
        frames = self.api.get(f"{dev_path(DEVICE_ID)}/history?limit={limit}")["frames"]
        return [f for f in frames if code is None or f["code"] == code]

    def wait_history(self, code, pred=lambda f: True, count=1, timeout=20, what=""):
        return wait_until(lambda: (lambda got: got if len(got) >= count else None)(
            [f for f in self.history(code) if pred(f)]), timeout,
            what or f"{count} frame(s) {code} in the cloud's history")

    def datapoint(self, name):
        d = self.api.device(DEVICE_ID)
        for p in d.get("datapoints", []):
            if p["name"] == name:
                return p
        return None

    def wait_value(self, name, value, timeout=20):
        return wait_until(lambda: (lambda p: p if p and p.get("value") == value else None)(self.datapoint(name)),
                          timeout, f"{name}={value!r} in the cloud", lambda: self.why_not(name))

    def why_not(self, name):
        """What the cloud holds, and the frames it dropped (a report refused, say, for its sequence)."""
        drops = [line for p in self.world.procs if p.name.startswith("cloud") for line in p.lines()
                 if " drop " in line]
        return f"{name} in the cloud: {self.datapoint(name)!r}\ncloud drops:\n  " + "\n  ".join(drops[-5:])

    def wait_online(self, timeout):
        """Online, with the firmware's version (it comes with the start reports after the link)."""
        return self.api.wait_device(DEVICE_ID, lambda d: d.get("online") and d.get("fw_version"),
                                    timeout=timeout, what="the device online with its firmware version")

    def profile_loaded(self):
        """The module translates attribute records once the cloud has given it the profile:
        the module reports that it has none, and the cloud offers the registered one."""
        wait_until(lambda: any(u["kind"] == "profile" and u["result"] == 0
                               for u in self.api.get(f"{dev_path(DEVICE_ID)}/upgrades")["downloads"]),
                   60, "the profile upgrade to succeed")

    # ---- the main path -------------------------------------------------------------

    def test_1_fresh_module_is_provisioned_and_serves(self):
        world, mod = self.world, self.module.proc
        # Identity from the MCU, then the request for provisioning.
        self.mcu.wait_for_line(r"<- 0x5D identity set result 0", timeout=10)
        mcu_command(self.mcu, "netcfg")
        self.mcu.wait_for_line(r"<- 0x65 network configuration result 0: started", timeout=10)
        # SmartConfig's minute, then the soft AP: a wrong key first.
        rc, out = provision(world, "provision-wrong-key", self.dev, key_file=self.wrong_key_file,
                            wait=120 * SECONDS + 30)
        self.assertEqual(rc, 1, out)
        self.assertIn("the module answered failed", out)
        rc, out = provision(world, "provision", self.dev, key_file=self.key_file)
        self.assertEqual(rc, 0, out)
        self.assertIn("the module answered ok", out)

        # Join, time, login, link: each seen in the module's console, in order.
        for rx in (r"Joining BSS by SSID " + system.ROUTER_SSID, r"\[NTP\] Get timestamp",
                   r"Login success", r"Link success"):
            mod.wait_for_line(rx, timeout=60)
        d = self.wait_online(timeout=30)
        self.assertEqual(d["fw_version"], "1.0.0")

        # The cloud decrypted the login (with the PIN's halves) and the link, then the start reports.
        login = self.wait_history(1002)[0]
        self.assertEqual(login["dir"], "up")
        self.assertEqual(login["data"].get("devKXUP"), KXUP)
        self.wait_history(1004)
        for code in (1000, 4010, 4000):
            self.wait_history(code, what=f"start report {code}")

        # Progress broadcast on loopback: first sequence 0, this device, up to "online" (step 5).
        # (Other programs on this machine may broadcast too: only this device's messages count.)
        def ours():
            return [m for m in self.broadcasts.messages if m.get("deviceId") == DEVICE_ID]
        msgs = wait_until(lambda: [m for m in ours() if m.get("step") == 5] and ours(), 60,
                          "a progress broadcast with step 5", lambda: repr(self.broadcasts.raw[-5:]))
        self.assertEqual(msgs[0]["sequence"], 0)
        self.assertEqual(list(msgs[0].keys()), ["step", "result", "sequence", "deviceId", "MAC"])
        self.assertEqual(msgs[-1]["result"], 0)
        self.assertRegex(msgs[0]["MAC"], r"^([0-9A-F]{2}:){5}[0-9A-F]{2}$")
        self.assertEqual([m["sequence"] for m in msgs], list(range(len(msgs))))

        # A status report from the MCU, decoded at the cloud with the right values.
        self.profile_loaded()
        mcu_command(self.mcu, "set label kitchen")
        mcu_command(self.mcu, "set schedule 0a0b0c0d")
        mcu_command(self.mcu, "set watts 1234")
        self.wait_value("watts", 1234)
        self.assertEqual(self.datapoint("label")["value"], "kitchen")
        self.assertEqual(self.datapoint("schedule")["value"], "0a0b0c0d")
        self.assertEqual(self.datapoint("power")["value"], False)
        report = self.wait_history(2006, lambda f: '"1234"' in repr(f["data"]) or "1234" in repr(f["data"]))[0]
        serial = report["data"]["statusSerials"][0]
        self.assertEqual(serial["serialId"], "0")
        values = {s["statusName"]: s["curStatusValue"] for s in serial["statusSerial"]}
        self.assertEqual(values, {"power": "false", "watts": "1234", "mode": "0", "label": "kitchen",
                                  "schedule": "0a0b0c0d"})

        # A command from the cloud's API reaches the MCU as attribute records; its 2004 answer reaches the cloud.
        self.mcu.mark()
        seq = self.api.post(f"{dev_path(DEVICE_ID)}/command", {"set": {"power": True, "mode": 2}})["seq"]
        self.mcu.wait_for_line(r"<- 2005 control result 0: serial 0: (power=true mode=2|mode=2 power=true)$",
                               timeout=20)
        self.mcu.wait_for_line(r"-> 2004 control answer result 0", timeout=5)
        wait_until(lambda: [r for r in self.api.get(f"{dev_path(DEVICE_ID)}/requests")["requests"]
                            if r["code"] == 2005 and r["seq"] == seq and r["answered"] and r["result"] == 0],
                   20, "the 2004 answer at the cloud")
        self.wait_value("power", True)
        self.wait_value("mode", 2)

        # Heartbeats keep coming (every 60 kernel seconds, the cloud's default).
        n = len(self.history(1000))
        self.wait_history(1000, count=n + 2, timeout=2 * 60 * SECONDS + 30, what="two more heartbeats")

    def test_2_restart_on_the_same_flash_comes_back_without_provisioning(self):
        self.module.proc.stop()
        self.mcu.stop()
        self.api.wait_device(DEVICE_ID, lambda d: not d["online"], timeout=60, what="the device offline")
        self.__class__.module = Module(self.world, "module-2", self.flash, self.dev, self.ntp_port,
                                       self.relay.port)
        self.__class__.mcu = start_mcu(self.world, "mcu-2", self.module.pty, self.dev, PROFILE)
        self.module.proc.wait_for_line(r"Login success", timeout=60 * SECONDS * 2 + 30)
        self.wait_online(timeout=30)
        text = self.module.proc.text()
        self.assertNotIn("ap start", text)
        self.assertNotIn("Connection_Config: TYPE_AP", text)
        # Reports flow again (the profile stayed in flash).
        mcu_command(self.mcu, "set watts 77")
        self.wait_value("watts", 77)

    def test_3_cloud_restart_is_survived_within_the_back_off(self):
        self.cloud.proc.send_signal(signal.SIGKILL)
        self.cloud.proc.wait_exit(10)
        self.module.proc.mark()
        cloud = start_cloud(self.world, self.cloud_bin, args=self.cloud_args(), name="cloud-2",
                            db_path=self.db, login_port=self.cloud.login_port, link_port=self.cloud.link_port,
                            http_port=self.cloud.http_port)
        self.__class__.cloud = cloud
        self.__class__.api = cloud.api()
        self.secrets.append(cloud.token)
        # The dead link is noticed by unanswered heartbeats (4 x 60 s + 10 s), then a login
        # after its back-off (60 s) and its answer time-out (10 s): about 330 kernel seconds.
        self.module.proc.wait_for_line(r"Link success", timeout=330 * SECONDS + 30)
        self.wait_online(timeout=30)
        mcu_command(self.mcu, "set watts 4321")
        self.wait_value("watts", 4321)

    def test_4_mcu_line_cut_and_restored_resumes_bridging(self):
        self.mcu.stop()
        mcu_command_after = start_mcu(self.world, "mcu-3", self.module.pty, self.dev, PROFILE)
        self.__class__.mcu = mcu_command_after
        mcu_command(self.mcu, "set watts 999")
        self.wait_value("watts", 999)
        self.mcu.mark()
        self.api.post(f"{dev_path(DEVICE_ID)}/command", {"set": {"power": False}})
        self.mcu.wait_for_line(r"<- 2005 control result 0: serial 0: power=false", timeout=20)
        self.wait_value("power", False)

    def test_5_no_log_holds_a_secret_or_a_sanitizer_report(self):
        session = self.relay.session_secrets(PIN)
        self.assertGreaterEqual(len(session), 2 * 3, "a session key and a token for each of the three logins")
        secrets = list(self.secrets) + session
        self.world.assert_no_secrets(secrets, allow=harness.CONSOLE_URL_RE)
        self.assertEqual(system.sanitizer_reports(self.world), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

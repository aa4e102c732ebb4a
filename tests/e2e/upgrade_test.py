"""Every upgrade from jyb-cloud's API against the real programs on loopback,
the module's clock scaled:

one module provisioned by SmartConfig and online, its appliance (jyb-mcu) on a
loopback line that survives the module's restarts; then, each kind with a good
download, a wrong MD5 and connections cut in the middle of the download
(jyb-cloud's upgrade fault hooks):

- profile: a new data point shows in the cloud and a command through it
  reaches the appliance; a wrong or never whole document leaves the old one;
- module ("mcu"): the image kept beside the flash image equals the served file
  byte for byte; a wrong one leaves no file;
- firmware: a wrong or cut image reports its failure and the module comes back
  with its version; a good one ends the process with status 75, it is started
  again with the same arguments (as scripts/run.py does) and reports the new
  version.

No log holds a secret or a sanitizer report. The steps run in order on one
module and share its flash.
"""

import hashlib
import json
import os
import random
import signal
import socket
import subprocess
import unittest

import harness
import system
from harness import HarnessError, Run, start_cloud, wait_until
from system import Device, mcu_command, start_chrony

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROFILE = os.path.join(ROOT, "apps", "sample", "smart-plug.profile.json")
DEVICE_ID = "JYBE2E0000000000000000000000000003"   # 34 characters
PIN = "Ux5Hb2Kq8Wd3Rm7Zt1Cv6Yn4Jp9Fs0Ge"         # 32
KXUP = "KXE2E00000000003"
ROUTER_PASSWORD = "Up7-secret-Lm2x"
SECONDS = 1.0 / system.SCALE                        # one kernel second in real seconds
EXIT_NEW_IMAGE = 75

# The limits of each upgrade, in kernel seconds.
PROFILE_LIMIT, MODULE_LIMIT, FIRMWARE_LIMIT = 120, 300, 600


def profile_v2() -> str:
    """The sample's profile with one more data point, version 2."""
    with open(PROFILE, encoding="utf-8") as f:
        doc = json.load(f)
    doc["version"] = "2"
    doc["cmd"].append({"name": "greeting", "id": 6, "type": 3, "len": 16})
    return json.dumps(doc)


def image(n: int, seed: int) -> bytes:
    return random.Random(seed).randbytes(n)


class Upgrades(unittest.TestCase):
    world: Run

    @classmethod
    def setUpClass(cls):
        cls.world = Run("upgrade")
        try:
            cls.bring_up()
        except BaseException:
            cls.world.failed = True
            cls.world.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    @classmethod
    def bring_up(cls):
        world = cls.world
        cloud_bin = system.program("JYB_CLOUD")
        cls.dev = dev = Device(world, DEVICE_ID, PIN, KXUP, ROUTER_PASSWORD)
        db = world.path("cloud.db")
        cls.files = world.path("files")
        os.makedirs(cls.files)
        with open(PROFILE, encoding="utf-8") as f:
            profile_text = f.read()
        dev.pin_file = harness.add_device(world, cloud_bin, db, DEVICE_ID, PIN, kxup=KXUP, name="Smart plug",
                                          profile=profile_text)
        # The appliance knows the data point the new profile adds.
        cls.mcu_profile = world.path("mcu-profile.json")
        with open(cls.mcu_profile, "w", encoding="utf-8") as f:
            f.write(profile_v2())
        ntp_port = start_chrony(world)
        cls.cloud = start_cloud(world, cloud_bin, db_path=db,
                                args=["--files", cls.files, "--time-scale", f"{system.SCALE:g}", "--upgrade-faults"])
        cls.api = cls.cloud.api()

        # The MCU line: jyb-mcu waits on a loopback port and the module connects to it at each
        # start, so the appliance (and its state) stays while the module restarts.
        line_port = world.port()
        cls.mcu = world.start("mcu", [system.program("JYB_MCU"), "--listen", str(line_port),
                                      "--profile", cls.mcu_profile, "--device-id", DEVICE_ID,
                                      "--pin-file", dev.pin_file, "--kxup", KXUP],
                              stdin=subprocess.PIPE)
        cls.mcu.wait_for_line(r"waiting for the module", timeout=10)
        cls.flash = world.path("flash.img")
        air_port = world.port(socket.SOCK_DGRAM)
        cls.module_argv = [system.program("JYB_MODULE"), "--flash", cls.flash, "--uart", f"tcp:{line_port}",
                           "--time-scale", f"{system.SCALE:g}", "--air", dev.air,
                           "--ntp", f"127.0.0.1:{ntp_port}", "--server", f"127.0.0.1:{cls.cloud.login_port}",
                           "--fw-version", "1.0.0", "--air-frames", f"udp:{air_port}"]
        cls.starts = 0
        cls.start_module()
        cls.mcu.wait_for_line(r"<- 0x5D identity set result 0", timeout=20)

        # Provisioning by SmartConfig (as in the SmartConfig main path): the soft AP takes
        # over if the module's minute runs out first, then the appliance asks again.
        system.provision_by_smartconfig(world, cls.module, cls.mcu, dev, air_port, system.SCALE)
        # Online first, the firmware's version with the start reports that follow the link.
        d = cls.api.wait_device(DEVICE_ID, lambda d: d.get("online") and d.get("fw_version"), timeout=60,
                                what="the device online with its firmware version")
        if d["fw_version"] != "1.0.0":
            raise HarnessError(f"firmware {d['fw_version']!r} before any upgrade")
        # The cloud offers the module the registered profile (version 1) first.
        wait_until(lambda: any(u["kind"] == "profile" and u["result"] == 0 for u in cls.downloads()),
                   60, "the registered profile to be loaded")

    @classmethod
    def start_module(cls):
        """Starts jyb-module with the same arguments each time, as scripts/run.py does."""
        cls.starts += 1
        cls.module = cls.world.start(f"module-{cls.starts}", cls.module_argv)

    @classmethod
    def downloads(cls):
        return cls.api.get(f"/api/devices/{DEVICE_ID}/upgrades")["downloads"]

    # ---- helpers -------------------------------------------------------------------

    def put_file(self, name: str, data: bytes) -> None:
        with open(os.path.join(self.files, name), "wb") as f:
            f.write(data)

    def upgrade(self, body: dict) -> dict:
        return self.api.post(f"/api/devices/{DEVICE_ID}/upgrade", body)

    def result_of(self, download: int, limit_s: float) -> dict:
        """The download once the module's result is in, within the upgrade's own limit
        (kernel seconds) and a margin."""
        def done():
            for u in self.downloads():
                if u["id"] == download and u["result"] is not None:
                    return u
            return None
        return wait_until(done, limit_s * SECONDS + 30, f"the result of download {download}",
                          lambda: self.module.tail(15))

    def device(self) -> dict:
        return self.api.device(DEVICE_ID)

    def online_again(self, what: str) -> dict:
        """The module back online with its start reports after a restart."""
        self.module.wait_for_line(r"Link success", timeout=60)
        return self.api.wait_device(DEVICE_ID, timeout=30, what=what)

    # ---- profile ---------------------------------------------------------------------

    def test_1_profile(self):
        doc = profile_v2().encode()
        self.put_file("plug-v2.json", doc)
        wrong_md5 = hashlib.md5(doc + b" ").hexdigest()
        cases = [
            # what, extra members of the call, expected result, the new profile in use afterwards
            ("wrong MD5", {"md5": wrong_md5}, 71, False),
            ("every request cut after 150 bytes", {"cut_after": 150, "cuts": 1000000}, 62, False),
            ("the first request cut after 150 bytes", {"cut_after": 150}, 0, True),
        ]
        for what, extra, result, taken in cases:
            with self.subTest(what):
                self.module.mark()
                dl = self.upgrade(dict({"kind": "profile", "file": "plug-v2.json", "version": "2"}, **extra))["download"]
                u = self.result_of(dl, PROFILE_LIMIT)
                self.assertEqual(u["result"], result)
                d = self.device()
                names = [p["name"] for p in d["datapoints"]]
                if "cut_after" in extra:
                    self.module.wait_for_line(r"\[Profile\] Download broken", timeout=5)
                if taken:
                    self.assertEqual(d["profile_version"], "2")
                    self.assertIn("greeting", names)
                    self.module.wait_for_line(r"\[Profile\] Upgrade success", timeout=5)
                else:
                    self.assertEqual(d["profile_version"], "1")
                    self.assertNotIn("greeting", names)
                    # The entries written so far gave way to the old profile's bytes in flash.
                    self.module.wait_for_line(r"\[Profile\] Previous profile written back", timeout=5)
                    self.module.wait_for_line(r"\[Profile\] (Upgrade failed: 71|Upgrade timeout!)", timeout=5)

        # A command through the new data point reaches the appliance; its answer and report come back.
        self.mcu.mark()
        self.api.post(f"/api/devices/{DEVICE_ID}/command", {"set": {"greeting": "hello"}})
        self.mcu.wait_for_line(r"<- 2005 control result 0: serial 0: greeting=hello$", timeout=20)
        self.mcu.wait_for_line(r"-> 2004 control answer result 0", timeout=5)
        wait_until(lambda: [p for p in self.device()["datapoints"]
                            if p["name"] == "greeting" and p.get("value") == "hello"],
                   20, "greeting=hello reported back to the cloud")

    # ---- module ----------------------------------------------------------------------

    def test_2_module(self):
        img = image(30000, 1)
        self.put_file("mcu-2.0.bin", img)
        kept = self.flash + ".mcu.bin"
        cases = [
            # what, extra members, expected result, the image kept afterwards
            ("wrong MD5", {"md5": hashlib.md5(img[:-1]).hexdigest()}, 71, False),
            ("every request cut after 10000 bytes", {"cut_after": 10000, "cuts": 1000000}, 62, False),
            ("the first request cut after 10000 bytes", {"cut_after": 10000}, 0, True),
        ]
        for what, extra, result, installed in cases:
            # (the module is told to drop what it got: 71 for a wrong image, 101 for each cut)
            dropped = 101 if "cut_after" in extra else 71
            with self.subTest(what):
                self.module.mark()
                dl = self.upgrade(dict({"kind": "module", "module": "mcu", "file": "mcu-2.0.bin",
                                         "version": "2.0"}, **extra))["download"]
                u = self.result_of(dl, MODULE_LIMIT)
                self.assertEqual(u["result"], result)
                if not installed or "cut_after" in extra:
                    self.module.wait_for_line(rf"\[app\] module mcu: image dropped \(error {dropped}\)", timeout=5)
                if installed:
                    self.module.wait_for_line(r"\[app\] module mcu: image of 30000 bytes good, installed as .*"
                                              r"version 2\.0", timeout=5)
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), img, "the kept image is the served file byte for byte")
                    with open(self.flash + ".mcu.version", encoding="utf-8") as f:
                        self.assertEqual(f.read().strip(), "2.0")
                else:
                    self.assertFalse(os.path.exists(kept), "no image kept")
                    self.assertFalse(os.path.exists(kept + ".part"), "nothing of it left beside the flash")

        # Power lost in the middle of the next image's download (the process killed): the image
        # installed before stays whole with its version, and the next start registers it.
        newer = image(30000, 3)
        self.put_file("mcu-3.0.bin", newer)
        self.module.mark()
        self.upgrade({"kind": "module", "module": "mcu", "file": "mcu-3.0.bin", "version": "3.0",
                      "cut_after": 15000, "cuts": 1000000})
        self.module.wait_for_line(r"\[app\] module mcu: receiving an image of 30000 bytes", timeout=20)
        self.module.send_signal(signal.SIGKILL)
        self.module.wait_exit(timeout=10)
        self.start_module()
        self.module.wait_for_line(r"\[app\] module mcu registered, version 2\.0$", timeout=20)
        self.online_again("the module back after the power cut")
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), img, "the image installed before, whole")
        wait_until(lambda: {"name": "mcu", "version": "2.0"} in self.device()["modules"], 30,
                   "mcu 2.0 in the start report after the cut")

    # ---- firmware --------------------------------------------------------------------

    def test_3_firmware(self):
        img = image(60000, 2)
        self.put_file("fw-2.0.0.bin", img)
        failures = [
            # what, extra members, expected result
            ("wrong MD5", {"md5": hashlib.md5(img + b"x").hexdigest()}, 71),
            ("cut after 20000 bytes", {"cut_after": 20000}, 101),
        ]
        for what, extra, result in failures:
            with self.subTest(what):
                self.module.mark()
                dl = self.upgrade(dict({"kind": "firmware", "file": "fw-2.0.0.bin", "version": "2.0.0"},
                                        **extra))["download"]
                u = self.result_of(dl, FIRMWARE_LIMIT)
                self.assertEqual(u["result"], result)
                # Nothing selected: the firmware restarts itself in the same process and comes back as it was.
                d = self.online_again("the module back after a failed firmware upgrade")
                self.assertTrue(self.module.running(), "no exit: the running firmware started again")
                self.assertEqual(d["fw_version"], "1.0.0")
                if os.path.exists(self.flash + ".boot"):
                    with open(self.flash + ".boot", encoding="utf-8") as f:
                        self.assertIn("selected 0", f.read())

        # The good image: checked, selected, reported, then the process ends with status 75.
        self.module.mark()
        dl = self.upgrade({"kind": "firmware", "file": "fw-2.0.0.bin", "version": "2.0.0"})["download"]
        u = self.result_of(dl, FIRMWARE_LIMIT)
        self.assertEqual(u["result"], 0)
        self.assertEqual(self.module.wait_exit(timeout=60), EXIT_NEW_IMAGE)
        self.module.wait_for_line(rf"chip reset into the new firmware image \({len(img)} bytes\): exit status 75")
        # Started again with the same arguments (--fw-version 1.0.0 included): the new image runs,
        # and its version, not the built one, is what the cloud sees.
        self.start_module()
        self.module.wait_for_line(rf"starting the firmware image the upgrade selected \({len(img)} bytes\)",
                                  timeout=20)
        self.module.wait_for_line(r"\[app\] firmware 2\.0\.0, installed by a firmware upgrade: "
                                  r"--fw-version 1\.0\.0 not applied", timeout=20)
        self.online_again("the module online with the new firmware")
        d = self.api.wait_device(DEVICE_ID, lambda d: d["fw_version"] == "2.0.0", timeout=30,
                                 what="firmware 2.0.0 in the cloud")
        self.assertEqual(d["profile_version"], "2", "the profile stays across the restart")
        # The appliance's line came back with the module: a command still reaches it.
        self.mcu.mark()
        self.api.post(f"/api/devices/{DEVICE_ID}/command", {"set": {"power": True}})
        self.mcu.wait_for_line(r"<- 2005 control result 0: serial 0: power=true$", timeout=20)

    def test_4_no_secret_and_no_sanitizer_report(self):
        self.world.assert_no_secrets([PIN, ROUTER_PASSWORD, self.cloud.token], allow=harness.CONSOLE_URL_RE)
        self.assertEqual(system.sanitizer_reports(self.world), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

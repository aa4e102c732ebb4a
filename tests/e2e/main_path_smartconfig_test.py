"""The main path provisioned by SmartConfig, real programs on loopback and the
module's clock scaled:

fresh module -> the appliance's 0x64 -> the module listens in promiscuous mode
-> jyb-provision smartconfig sends the router's credentials as 802.11 frames
over the host air -> the module stores them and joins the router -> NTP ->
login at jyb-cloud -> link -> online -> the cloud's profile loaded -> a 2006
report from jyb-mcu decoded at the cloud. No log holds a secret (router
password, provisioning key, PIN, console token, session keys and tokens); no
log holds a sanitizer report.
"""

import os
import socket
import unittest

import harness
import system
from harness import Run, start_cloud, wait_until
from system import Device, Module, mcu_command, start_chrony, start_mcu

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROFILE = os.path.join(ROOT, "apps", "sample", "smart-plug.profile.json")
DEVICE_ID = "JYBE2E0000000000000000000000000002"   # 34 characters
PIN = "Qa3Ws8Ed1Rf6Tg0Yh5Uj2Ik7Ol9Pz4Xm"         # 32
KXUP = "KXE2E00000000002"
ROUTER_PASSWORD = "Sm4-secret-Kp8v"
PROVISIONING_KEY = "9075306140928391"             # the build's setting (default)


class MainPathSmartConfig(unittest.TestCase):

    def test_fresh_module_online_by_smartconfig(self):
        world = Run("main_path_smartconfig")
        self.addCleanup(world.close)
        cloud_bin = system.program("JYB_CLOUD")
        dev = Device(world, DEVICE_ID, PIN, KXUP, ROUTER_PASSWORD)
        db = world.path("cloud.db")
        files = world.path("files")
        os.makedirs(files)
        with open(PROFILE, encoding="utf-8") as f:
            profile_text = f.read()
        dev.pin_file = harness.add_device(world, cloud_bin, db, DEVICE_ID, PIN, kxup=KXUP, name="Smart plug",
                                          profile=profile_text)
        ntp_port = start_chrony(world)
        cloud = start_cloud(world, cloud_bin, db_path=db,
                            args=["--files", files, "--time-scale", f"{system.SCALE:g}"])
        relay = system.LoginRelay(world, cloud.login_port)
        self.addCleanup(relay.close)
        api = cloud.api()
        air_port = world.port(socket.SOCK_DGRAM)
        module = Module(world, "module", world.path("flash.img"), dev, ntp_port, relay.port,
                        extra=["--air-frames", f"udp:{air_port}"])
        mod = module.proc
        mcu = start_mcu(world, "mcu", module.pty, dev, PROFILE)
        mcu.wait_for_line(r"<- 0x5D identity set result 0", timeout=10)

        system.provision_by_smartconfig(world, mod, mcu, dev, air_port, system.SCALE)

        # Join, time, login, link: each in the module's console, in order; then online at the cloud.
        for rx in (r"Joining BSS by SSID " + system.ROUTER_SSID, r"\[NTP\] Get timestamp",
                   r"Login success", r"Link success"):
            mod.wait_for_line(rx, timeout=60)
        # The version comes with the start reports that follow the link.
        d = api.wait_device(DEVICE_ID, lambda d: d.get("online") and d.get("fw_version"), timeout=30,
                            what="the device online with its firmware version")
        self.assertEqual(d["fw_version"], "1.0.0")
        self.assertNotIn("ERROR: Can't connect to AP", mod.text(), "joined with the right password")

        # The cloud offers the module its profile; then a report reaches the cloud decoded.
        wait_until(lambda: any(u["kind"] == "profile" and u["result"] == 0
                               for u in api.get(f"/api/devices/{DEVICE_ID}/upgrades")["downloads"]),
                   60, "the profile upgrade to succeed")
        mcu_command(mcu, "set watts 2468")

        def watts():
            for p in api.device(DEVICE_ID).get("datapoints", []):
                if p["name"] == "watts" and p.get("value") == 2468:
                    return p
            return None
        wait_until(watts, 20, "watts=2468 in the cloud")
        frames = api.get(f"/api/devices/{DEVICE_ID}/history?limit=1000")["frames"]
        self.assertTrue([f for f in frames if f["code"] == 2006 and "2468" in repr(f["data"])],
                        "the 2006 report in the cloud's history")

        session = relay.session_secrets(PIN)
        self.assertGreaterEqual(len(session), 2, "a session key and a token")
        world.assert_no_secrets([PIN, ROUTER_PASSWORD, PROVISIONING_KEY, cloud.token] + session,
                                allow=harness.CONSOLE_URL_RE)
        self.assertEqual(system.sanitizer_reports(world), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

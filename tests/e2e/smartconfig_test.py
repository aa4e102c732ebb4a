"""SmartConfig through the host air, real programs on loopback:

jyb-module (air scenario: the router on channel 6, frames fed on a UDP port or
replayed from a pcap file) gets the MCU's provisioning request 0x64, listens in
promiscuous mode hopping over the channels; jyb-provision smartconfig sends the
router's credentials as 802.11 frames from a phone to that router. The module
stores them and hands over to the login machine, which joins the router. Both
encodings, plain and QoS frames, protected or not. No log holds the password or
the provisioning key; no log holds a sanitizer report. The pcap file that
jyb-provision writes is read back by Debian's tshark as 802.11 data frames.
"""

import os
import shutil
import subprocess
import termios
import tty
import unittest

import harness
import system
from harness import Run, wait_until
from system import mcu_frame

ROUTER_SSID = "JybE2E-SC"
ROUTER_BSSID = "02:4a:59:00:00:5c"
ROUTER_PASSWORD = "Sc7-secret-Vb2q"
PROVISIONING_KEY = "9075306140928391"  # the build's setting (default)
TSHARK = shutil.which("tshark") or "/usr/bin/tshark"


class SmartConfig(unittest.TestCase):

    def start_world(self, name: str, feed: str):
        run = Run(f"smartconfig_{name}")
        self.addCleanup(run.close)
        air = system.write_private(run.path("air.conf"),
                                   f"ap {ROUTER_SSID} {ROUTER_BSSID} 3 {ROUTER_PASSWORD} 6 -40\n"
                                   "ap Neighbour 02:4a:59:00:00:77 3 other-secret-1 11 -70\n")
        pw = system.write_private(run.path("router.password"), ROUTER_PASSWORD + "\n")
        module = run.start("module", [system.program("JYB_MODULE"), "--flash", run.path("flash.img"),
                                      "--uart", "pty", "--time-scale", f"{system.SCALE:g}", "--air", air,
                                      "--air-frames", feed])
        pty = module.wait_for_line(r"on pty (\S+)", timeout=20, consume=False).group(1)
        return run, module, air, pw, pty

    def request_provisioning(self, module, pty: str):
        fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B921600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        self.mcu_fd = fd
        os.write(fd, mcu_frame(0x64))
        module.wait_for_line(r"gtimer_init ok\.", timeout=20)
        module.wait_for_line(r"FSM_SmartConfig_Init OK", timeout=20, consume=False)

    def expect_provisioned(self, run, module):
        # SmartConfig has a minute of the module's clock. On a machine starved
        # of CPU that minute may pass before the phone's frames got through;
        # the user then asks again, as the test does (at most twice).
        done = rf"\[SC_STATUS_COMPLETE\]ssid={ROUTER_SSID},pwd="
        for attempt in range(3):
            seen = module.wait_for_line(rf"({done})|(eType = 3)", timeout=90)
            if seen.group(1):
                break
            self.assertLess(attempt, 2, "SmartConfig did not complete in three minutes of the module's clock")
            os.write(self.mcu_fd, mcu_frame(0x64))
            module.wait_for_line(r"gtimer_init ok\.", timeout=60)
        module.wait_for_line(rf"Joining BSS by SSID {ROUTER_SSID}\.\.\.", timeout=30, consume=False)
        module.wait_for_line(r"local ip: 127\.", timeout=30, consume=False)
        text = module.text()
        self.assertNotIn("ERROR: Can't connect to AP", text, "joined with the right password")
        run.assert_no_secrets([ROUTER_PASSWORD, PROVISIONING_KEY])
        self.assertEqual(system.sanitizer_reports(run), [])

    def test_udp_feed_every_shape(self):
        shapes = [("multicast", []), ("broadcast", ["--qos"]), ("multicast", ["--qos", "--protected"]),
                  ("broadcast", ["--protected"])]
        for mode, flags in shapes:
            with self.subTest(mode=mode, flags=flags):
                name = mode + "".join(f.replace("--", "_") for f in flags)
                port = harness.free_port(kind=__import__("socket").SOCK_DGRAM)
                run, module, air, pw, pty = self.start_world(name, f"udp:{port}")
                self.request_provisioning(module, pty)
                phone = run.start("provision", [system.program("JYB_PROVISION"), "smartconfig", "--ssid", ROUTER_SSID,
                                                "--password-file", pw, "--air", air, "--mode", mode, "--rounds",
                                                "400", "--interval-us", "2000", "--udp", str(port)] + flags)
                self.expect_provisioned(run, module)
                phone.stop()
                run.close()

    def test_pcap_replay_and_tshark(self):
        pcap_dir = Run("smartconfig_pcap_file")
        self.addCleanup(pcap_dir.close)
        pw = system.write_private(pcap_dir.path("router.password"), ROUTER_PASSWORD + "\n")
        pcap = pcap_dir.path("broadcast.pcap")
        p = pcap_dir.start("provision", [system.program("JYB_PROVISION"), "smartconfig", "--ssid", ROUTER_SSID,
                                         "--password-file", pw, "--bssid", ROUTER_BSSID, "--mode", "broadcast",
                                         "--qos", "--rounds", "40", "--interval-us", "2000", "--pcap", pcap])
        self.assertEqual(p.wait_exit(timeout=30), 0, p.text())
        out = subprocess.run([TSHARK, "-r", pcap, "-T", "fields", "-e", "wlan.fc.type", "-e", "wlan.fc.subtype",
                              "-e", "wlan.bssid", "-e", "wlan.da", "-e", "udp.length"],
                             capture_output=True, text=True, timeout=120, check=True).stdout.splitlines()
        self.assertEqual(len(out), 40 * 56)  # 4 head, 4 magic, 8 groups of 6 per round
        first = out[0].split("\t")
        self.assertEqual(first[:4], ["2", "8", ROUTER_BSSID, "ff:ff:ff:ff:ff:ff"])
        self.assertEqual(first[4], str(8 + 1), "UDP payload of the first head frame: 1 byte")

        run, module, _air, _pw, pty = self.start_world("pcap", f"pcap:{pcap}")
        self.request_provisioning(module, pty)
        self.expect_provisioned(run, module)


if __name__ == "__main__":
    unittest.main(verbosity=2)

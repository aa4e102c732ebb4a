#!/usr/bin/python3
"""Bridge benchmark: how fast the module carries frames between the MCU and
the cloud, on the real clock (figures, not assertions).

    bench/bridge.py [--build build/host] [--rounds 1000] [--rate-seconds 10]

The benchmark is the MCU itself on the module's pty (its own frame code), and
watches jyb-cloud's event stream:
- up:   MCU writes a 2006 status report -> the frame decoded at jyb-cloud (SSE event);
- down: a 2005 command posted to the API -> the device frame read on the pty;
p50/p99 over the round trips, then the sustained report rate against the
UART's limit (921600 baud 8N1 = 92 160 B/s).

The module is provisioned once with its clock scaled, then restarted on the same
flash image with the real clock (time scale 1) for the measurements.
"""

from __future__ import annotations

import argparse
import os
import queue
import shutil
import statistics
import sys
import termios
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import system  # noqa: E402
from harness import Run, start_cloud, wait_until  # noqa: E402
from system import mcu_frame  # noqa: E402

PROFILE = os.path.join(ROOT, "apps", "sample", "smart-plug.profile.json")
DEVICE_ID = "JYBBENCH00000000000000000000000001"
PIN = "Bn4Vc7Xz1Lk8Jh2Gf5Ds9Pa3Qw6Er0Ty"
KXUP = "KXBENCH000000001"
UART_LIMIT = 921600 // 10  # bytes per second: 10 bits per byte on the line


def status_report(watts: int) -> bytes:
    # serial 0: power (bool), watts (2 bytes), mode (enum)
    recs = bytes([1, 0, 1, 1]) + bytes([2, 1, 2]) + watts.to_bytes(2, "big") + bytes([3, 2, 1, 0])
    return mcu_frame(2006, b"\x00\x00" + recs)


class Line:
    """The MCU's end of the pty: raw, with a reader thread collecting frames."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        attrs = termios.tcgetattr(self.fd)
        attrs[0] = attrs[1] = attrs[3] = 0
        attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
        attrs[4] = attrs[5] = termios.B921600
        attrs[6][termios.VMIN] = 1
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        termios.tcflush(self.fd, termios.TCIFLUSH)
        self.frames: "queue.Queue[tuple[float, int, bytes]]" = queue.Queue()
        self._buf = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            now = time.monotonic()
            self._buf += chunk
            while True:
                at = self._buf.find(b"\x5a")
                if at < 0:
                    self._buf = b""
                    break
                self._buf = self._buf[at:]
                if len(self._buf) < 3:
                    break
                n = int.from_bytes(self._buf[1:3], "big") + 1
                if n < 8 or n > 1032:
                    self._buf = self._buf[1:]
                    continue
                if len(self._buf) < n:
                    break
                f, self._buf = self._buf[:n], self._buf[n:]
                if system.crc16_x25(f[1:-2]) != int.from_bytes(f[-2:], "big"):
                    continue
                code = int.from_bytes(f[4:6], "big")
                if code == 2005:  # the appliance answers at once, as jyb-mcu does
                    self.write(mcu_frame(2004))
                self.frames.put((now, code, f[6:-2]))

    def write(self, data: bytes) -> None:
        os.write(self.fd, data)

    def next_watts(self, watts: int, timeout: float):
        """The 2005 command that sets watts to `watts` (earlier ones are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.next(2005, deadline - time.monotonic())
            if got is None:
                return None
            data = got[1]
            at = 2  # 00, serial id, then records: id, type, length, value
            while at + 3 <= len(data):
                n = data[at + 2]
                if data[at] == 2 and int.from_bytes(data[at + 3:at + 3 + n], "big") == watts:
                    return got
                at += 3 + n

    def next(self, code: int, timeout: float):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                t, c, d = self.frames.get(timeout=left)
            except queue.Empty:
                return None
            if c == code:
                return t, d


def watts_of(inner) -> str:
    """The reported value of watts in a decoded 2006, or ""."""
    try:
        for group in inner["statusSerials"]:
            for item in group["statusSerial"]:
                if item["statusName"] == "watts":
                    return item["curStatusValue"]
    except (KeyError, TypeError):
        pass
    return ""


class Events:
    """jyb-cloud's event stream read in a thread; 2006 arrivals with their watts."""

    def __init__(self, api):
        self.stream = api.events(timeout=3600)
        self.reports: "queue.Queue[tuple[float, str]]" = queue.Queue()
        self.count_2006 = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            for name, data in self.stream:
                if name == "frame" and isinstance(data, dict) and data.get("code") == 2006 and data.get("dir") == "up":
                    self.count_2006 += 1
                    self.reports.put((time.monotonic(), watts_of(data.get("data"))))
        except Exception:
            return

    def wait_watts(self, watts: int, timeout: float):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                t, got = self.reports.get(timeout=left)
            except queue.Empty:
                return None
            if got == str(watts):
                return t


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--rate-seconds", type=float, default=10.0)
    args = ap.parse_args()
    apps = os.path.join(args.build, "apps")
    for var, name in (("JYB_CLOUD", "jyb-cloud"), ("JYB_MODULE", "jyb-module"), ("JYB_MCU", "jyb-mcu"),
                      ("JYB_PROVISION", "jyb-provision")):
        os.environ.setdefault(var, os.path.join(apps, name, name))
    os.environ.setdefault("JYB_E2E_ARTIFACTS", os.path.join(args.build, "bench-artifacts"))

    with Run("bench_bridge") as run:
        dev = system.Device(run, DEVICE_ID, PIN, KXUP, "Bench-router-pw1")
        db = run.path("cloud.db")
        files = run.path("files")
        os.makedirs(files)
        shutil.copyfile(PROFILE, os.path.join(files, "plug.json"))
        with open(PROFILE, encoding="utf-8") as f:
            dev.pin_file = harness.add_device(run, None, db, DEVICE_ID, PIN, kxup=KXUP, profile=f.read())
        ntp = system.start_chrony(run)
        cloud = start_cloud(run, args=["--files", files], db_path=db)
        api = cloud.api()

        # Provisioning on a scaled clock, once.
        mod = system.Module(run, "module-setup", run.path("flash.img"), dev, ntp, cloud.login_port, scale=10)
        mcu = system.start_mcu(run, "mcu-setup", mod.pty, dev, PROFILE)
        system.mcu_command(mcu, "netcfg")
        rc, out = system.provision(run, "provision", dev, wait=60)
        if rc != 0:
            print(out)
            return 1
        api.wait_device(DEVICE_ID, timeout=60)
        api.post(f"/api/devices/{DEVICE_ID}/upgrade", {"kind": "profile", "file": "plug.json", "version": "1"})
        wait_until(lambda: any(u["kind"] == "profile" and u["result"] == 0
                               for u in api.get(f"/api/devices/{DEVICE_ID}/upgrades")["downloads"]),
                   60, "the profile upgrade")
        mcu.stop()
        mod.proc.stop()
        api.wait_device(DEVICE_ID, lambda d: not d["online"], timeout=60, what="offline")

        # The measurements: real clock, the benchmark as the MCU.
        mod = system.Module(run, "module", run.path("flash.img"), dev, ntp, cloud.login_port, scale=1)
        line = Line(mod.pty)
        api.wait_device(DEVICE_ID, timeout=60)
        events = Events(api)
        time.sleep(0.5)  # let the start reports and the event stream settle before measuring

        up, down, lost = [], [], 0
        for i in range(args.rounds):
            watts = 1000 + i % 60000
            t0 = time.monotonic()
            line.write(status_report(watts))
            t1 = events.wait_watts(watts, 5)
            if t1 is None:
                lost += 1
            else:
                up.append((t1 - t0) * 1000)
            target = 1 + (i * 7) % 60000
            t0 = time.monotonic()
            seq = api.post(f"/api/devices/{DEVICE_ID}/command", {"set": {"watts": target}})["seq"]
            got = line.next_watts(target, 5)
            if got is None:
                lost += 1
            else:
                down.append((got[0] - t0) * 1000)
            # The cloud takes one command of a code at a time: the next waits for this one's answer.
            wait_until(lambda: any(r["code"] == 2005 and r["seq"] == seq and r["answered"]
                                   for r in api.get(f"/api/devices/{DEVICE_ID}/requests")["requests"]),
                       10, "the 2004 answer at the cloud")

        print(f"bridge on the real clock, {args.rounds} round trips ({lost} lost):")
        for name, xs in (("MCU 2006 -> frame at jyb-cloud", up), ("cloud 2005 -> frame at the MCU", down)):
            if xs:
                print(f"  {name:34s} p50 {statistics.median(xs):6.1f} ms  p99 {pct(xs, 99):6.1f} ms  "
                      f"max {max(xs):6.1f} ms")

        # Sustained report rate: the MCU writes reports at a fixed pace; count what reaches the cloud.
        size = len(status_report(0))
        print(f"sustained status reports ({size}-byte frames; the UART carries {UART_LIMIT} B/s = "
              f"{UART_LIMIT // size} such frames/s):")
        for rate in (10, 20, 40, 100):
            before = events.count_2006
            period = 1.0 / rate
            start = time.monotonic()
            sent = 0
            while time.monotonic() - start < args.rate_seconds:
                line.write(status_report(2000 + sent % 1000))
                sent += 1
                next_at = start + sent * period
                delay = next_at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            # Whatever is still in flight arrives within a few loop passes.
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and events.count_2006 - before < sent:
                time.sleep(0.05)
            got = events.count_2006 - before
            secs = args.rate_seconds
            print(f"  offered {rate:4d}/s: {got / secs:6.1f} reports/s reached the cloud "
                  f"({got}/{sent}, {got * size / secs:7.0f} B/s = {100.0 * got * size / secs / UART_LIMIT:5.2f}% "
                  f"of the UART)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Soak run of the whole system on loopback: jyb-module (the firmware on the
host port), jyb-cloud and jyb-mcu, for hours of the module's scaled clock.

    bench/soak.py [--hours 24] [--scale 50] [--seed N] [--build build/host]

The device is provisioned once by SmartConfig (module and cloud at x10), then
module and cloud start again on the same flash and database at --scale. While
the clock runs:

- the appliance reports every few seconds; each report carries a label of its
  own (`set label rN`), so the cloud's stored reports can be told apart;
- the cloud's API sends control commands at random intervals;
- disturbances take turns: the cloud drops the device's link (its API's
  disconnect call), jyb-cloud is killed and started again on the same
  database and ports, jyb-mcu cuts its serial line for a while, jyb-mcu is
  stopped (SIGSTOP) for a while;
- jyb-mcu writes line noise and damaged frames between its frames.

Every time is in seconds of the module's clock ("scaled"); one scaled second
lasts 1/scale real seconds. At quiet points (everything sent has settled) the
module's heap line (`--heap-log`) is sampled. At the end the run checks and
prints: the heap's steady level in the first and last quarter and its peak;
every command answered (or refused while offline); no report lost that was
sent while the device was online and undisturbed; every process alive (but
the cloud's deliberate restarts), no sanitizer report, the device online; and
the figures (reconnects, frames each way, commands, reports, times). Exit
status 0 when every check holds, 1 otherwise.

Every socket is on 127.0.0.1. The run folder (logs, flash, database) is
<build>/soak/<name>, or $JYB_E2E_ARTIFACTS/<name> under ctest.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import signal
import socket
import sqlite3
import statistics
import sys
import time
import urllib.error
from typing import Optional

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
import system  # noqa: E402
from harness import HarnessError, Run, start_cloud, wait_until  # noqa: E402
from system import Device, Module, mcu_command, start_chrony, start_mcu  # noqa: E402

PROFILE = os.path.join(ROOT, "apps", "sample", "smart-plug.profile.json")
DEVICE_ID = "JYBSOAK000000000000000000000000001"   # 34 characters
PIN = "Ws5Ed8Rf1Tg4Yh7Uj0Ik3Ol6Pz9Xm2Qa"         # 32
KXUP = "KXSOAK0000000001"
ROUTER_PASSWORD = "Sk3-secret-Lm7n"
PROVISIONING_KEY = "9075306140928391"             # the build's setting (default)
PROVISION_SCALE = 10.0                             # SmartConfig's minute needs real time
HEAP_RE = re.compile(r"\[app\] heap: (\d+) bytes in use in (\d+) blocks, peak (\d+), (\d+) allocations, (\d+) failed")
DISTURBANCES = ("disconnect", "cloud-restart", "uart-cut", "mcu-stop")


class Tail:
    """New complete lines of a growing log file, read from where the last call stopped."""

    def __init__(self, path: str):
        self.path = path
        self.offset = 0
        self.rest = b""

    def skip_to_end(self) -> None:
        self.offset = os.path.getsize(self.path)
        self.rest = b""

    def lines(self) -> list[str]:
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        data = self.rest + data
        parts = data.split(b"\n")
        self.rest = parts.pop()
        return [p.decode("utf-8", "replace").rstrip("\r") for p in parts]


class Soak:
    def __init__(self, a: argparse.Namespace):
        self.a = a
        self.rng = random.Random(a.seed)
        self.scale = a.scale
        self.duration = a.hours * 3600.0
        self.failures: list[str] = []
        self.notes: list[str] = []
        # Reports: label -> (scaled time sent, counted)
        self.reports: dict[str, tuple[float, bool]] = {}
        self.report_no = 0
        self.seen_labels: set[str] = set()
        self.seen_frame_id = 0
        # Commands: seq -> {"t", "counted", "answered", "result"} for the current session
        self.commands: list[dict] = []
        self.cmd_refused = 0
        self.cmd_busy = 0
        self.unexpected = 0
        self.noise = {k: 0 for k in ("garbage", "badcrc", "badlen", "split")}
        self.disturbances = {k: 0 for k in DISTURBANCES}
        self.heap: list[tuple[float, int, int, int, int, int]] = []
        self.cloud_no = 1
        self.links = 0
        self.state = "stable"
        self.disturbance: Optional[dict] = None
        self.lost_reports: list[str] = []
        self.recoveries: list[float] = []

    # ---- clocks -----------------------------------------------------------------

    def now(self) -> float:
        """Scaled seconds since the soak phase started."""
        return (time.monotonic() - self.t0) * self.scale

    def real(self, scaled: float) -> float:
        return scaled / self.scale

    # ---- start-up -----------------------------------------------------------------

    def start(self) -> None:
        self.world = Run(self.a.name, root=self.a.out)
        w = self.world
        self.cloud_bin = system.program("JYB_CLOUD")
        self.dev = Device(w, DEVICE_ID, PIN, KXUP, ROUTER_PASSWORD)
        self.db = w.path("cloud.db")
        with open(PROFILE, encoding="utf-8") as f:
            profile_text = f.read()
        self.dev.pin_file = harness.add_device(w, self.cloud_bin, self.db, DEVICE_ID, PIN, kxup=KXUP,
                                               name="Smart plug", profile=profile_text)
        self.ntp_port = start_chrony(w)
        self.flash = w.path("flash.img")
        self.provision()
        # The soak proper: module and cloud again, at the soak's scale, on the same flash and database.
        self.cloud = self.start_cloud_at(self.scale)
        self.api = self.cloud.api()
        self.module = Module(w, "module", self.flash, self.dev, self.ntp_port, self.cloud.login_port,
                             scale=self.scale, extra=["--heap-log", f"{self.a.heap_every:g}"])
        self.mod_tail = Tail(self.module.proc.log_path)
        self.mcu = self.start_appliance("mcu", self.module.pty)
        self.mcu_tail = Tail(self.mcu.log_path)
        self.module.proc.wait_for_line(r"Link success", timeout=60 + self.real(400))
        self.api.wait_device(DEVICE_ID, timeout=30)
        self.links = 1
        self.t0 = time.monotonic()
        self.real_start = self.t0

    def start_appliance(self, name: str, pty: str):
        """jyb-mcu on the module's line, its frames spaced by --frame-gap."""
        d = self.dev
        argv = [system.program("JYB_MCU"), "--tty", pty, "--profile", PROFILE, "--device-id", d.id,
                "--pin-file", d.pin_file, "--kxup", d.kxup, "--frame-gap", f"{self.a.frame_gap:g}"]
        import subprocess
        proc = self.world.start(name, argv, stdin=subprocess.PIPE)
        proc.wait_for_line(r"line up", timeout=10, consume=False)
        return proc

    def start_cloud_at(self, scale: float, **ports) -> harness.Cloud:
        name = "cloud" if self.cloud_no == 1 else f"cloud-{self.cloud_no}"
        self.cloud_no += 1
        return start_cloud(self.world, self.cloud_bin, name=name,
                           args=["--time-scale", f"{scale:g}", "--grace", f"{self.a.grace:g}"],
                           db_path=self.db, **ports)

    def provision(self) -> None:
        """SmartConfig at x10 (the phone app sends in real time), online, the profile loaded."""
        w = self.world
        cloud = self.start_cloud_at(PROVISION_SCALE)
        api = cloud.api()
        air_port = w.port(socket.SOCK_DGRAM)
        module = Module(w, "module-provision", self.flash, self.dev, self.ntp_port, cloud.login_port,
                        scale=PROVISION_SCALE, extra=["--air-frames", f"udp:{air_port}"])
        mod = module.proc
        mcu = start_mcu(w, "mcu-provision", module.pty, self.dev, PROFILE)
        mcu.wait_for_line(r"<- 0x5D identity set result 0", timeout=10)
        system.provision_by_smartconfig(w, mod, mcu, self.dev, air_port, PROVISION_SCALE)
        mod.wait_for_line(r"Link success", timeout=60)
        api.wait_device(DEVICE_ID, timeout=30)
        wait_until(lambda: any(u["kind"] == "profile" and u["result"] == 0
                               for u in api.get(f"/api/devices/{DEVICE_ID}/upgrades")["downloads"]),
                   60, "the profile upgrade to succeed")
        # The flash now holds the credentials and the profile.
        mcu.stop()
        mod.stop()
        cloud.proc.stop()

    # ---- the appliance and the cloud's API ------------------------------------------

    def api_call(self, method: str, path: str, body=None):
        try:
            return self.api.request(method, path, body)
        except (urllib.error.URLError, OSError, ConnectionError):
            return None   # the cloud is restarting

    def send_report(self) -> None:
        self.report_no += 1
        label = f"r{self.report_no}"
        self.reports[label] = (self.now(), self.state == "stable")
        mcu_command(self.mcu, f"set label {label}")

    def send_command(self) -> None:
        body = {"set": {"power": self.rng.random() < 0.5, "mode": self.rng.randrange(3)}}
        res = self.api_call("POST", f"/api/devices/{DEVICE_ID}/command", body)
        if res is None or res.status == 409:
            if res is not None and b"still waits for its answer" in res.body:
                self.cmd_busy += 1
            else:
                self.cmd_refused += 1
            return
        if res.status != 202:
            self.failures.append(f"command refused with HTTP {res.status}: {res.body[:200]!r}")
            return
        self.commands.append({"seq": res.json()["seq"], "t": self.now(), "counted": self.state == "stable",
                              "answered": False, "result": None, "session": self.links})

    def send_noise(self) -> None:
        kind = self.rng.choice(list(self.noise))
        mcu_command(self.mcu, f"noise garbage {self.rng.randrange(1, 200)}" if kind == "garbage" else f"noise {kind}")
        self.noise[kind] += 1

    def poll_cloud(self) -> None:
        """Reports seen and commands answered, from the cloud's API."""
        res = self.api_call("GET", f"/api/devices/{DEVICE_ID}/history?limit=1000")
        if res is not None and res.status == 200:
            for f in res.json()["frames"]:
                if f["id"] <= self.seen_frame_id:
                    break
                if f["code"] == 2006 and f["dir"] == "up":
                    label = report_label(f["data"])
                    if label:
                        self.seen_labels.add(label)
            frames = res.json()["frames"]
            if frames:
                self.seen_frame_id = max(self.seen_frame_id, frames[0]["id"])
        if self.state == "stable":
            res = self.api_call("GET", f"/api/devices/{DEVICE_ID}")
            if res is not None and res.status == 200 and not res.json().get("online"):
                # The link went down by itself: a fault, or a clock scale too high for this machine.
                self.unexpected += 1
                self.failures.append(f"the device went offline without a disturbance at {self.now():.0f} s")
                self.mod_tail.lines()
                self.disturbance = {"kind": "unexpected", "t": self.now()}
                self.state = "disturbed"
        res = self.api_call("GET", f"/api/devices/{DEVICE_ID}/requests")
        if res is not None and res.status == 200:
            answered = {r["seq"]: r["result"] for r in res.json()["requests"] if r["code"] == 2005 and r["answered"]}
            for c in self.commands:
                if not c["answered"] and c["session"] == self.links and c["seq"] in answered:
                    c["answered"], c["result"] = True, answered[c["seq"]]

    def outstanding(self) -> tuple[list[str], list[dict]]:
        reps = [l for l, (t, counted) in self.reports.items() if counted and l not in self.seen_labels]
        cmds = [c for c in self.commands if c["counted"] and not c["answered"] and not c.get("lost")]
        return reps, cmds

    def settle(self, why: str) -> None:
        """Waits until every counted report is stored and every counted command answered;
        what is still missing after the bound is recorded as lost."""
        deadline = time.monotonic() + self.real(30) + 3 * harness.TIME_FACTOR
        while True:
            self.poll_cloud()
            reps, cmds = self.outstanding()
            if not reps and not cmds:
                return
            if time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        for l in reps:
            self.failures.append(f"report {l} sent at {self.reports[l][0]:.0f} s while online, not stored "
                                 f"(settling before {why})")
            self.reports[l] = (self.reports[l][0], False)
            self.lost_reports.append(l)
        for c in cmds:
            c["lost"] = True
            self.failures.append(f"command seq {c['seq']} sent at {c['t']:.0f} s while online, not answered "
                                 f"(settling before {why})")

    # ---- heap at quiet points ---------------------------------------------------------

    def heap_sample(self) -> None:
        self.settle("a heap sample")
        self.mod_tail.lines()  # only lines printed from now on
        deadline = time.monotonic() + self.real(self.a.heap_every * 2 + 5) + 5
        while time.monotonic() < deadline:
            for line in self.mod_tail.lines():
                m = HEAP_RE.search(line)
                if m:
                    self.heap.append((self.now(),) + tuple(int(x) for x in m.groups()))
                    return
            time.sleep(0.02)
        self.failures.append(f"no heap line from the module within its period at {self.now():.0f} s")

    # ---- disturbances -----------------------------------------------------------------

    def disturb(self, kind: str) -> None:
        self.settle(kind)
        self.disturbances[kind] += 1
        d = {"kind": kind, "t": self.now()}
        self.mod_tail.lines()
        self.mcu_tail.lines()
        if kind == "disconnect":
            res = self.api_call("POST", f"/api/devices/{DEVICE_ID}/disconnect", {})
            if res is None or res.status != 200 or res.json().get("closed", 0) < 1:
                self.failures.append(f"the cloud's disconnect call failed: {res and res.status}")
        elif kind == "cloud-restart":
            self.cloud.proc.send_signal(signal.SIGKILL)
            self.cloud.proc.wait_exit(10)
            self.cloud = self.start_cloud_at(self.scale, login_port=self.cloud.login_port,
                                             link_port=self.cloud.link_port, http_port=self.cloud.http_port)
            self.api = self.cloud.api()
        elif kind == "uart-cut":
            secs = self.rng.uniform(5, 60)
            d["until"] = d["t"] + secs
            mcu_command(self.mcu, f"cut {self.real(secs):.3f}")
        elif kind == "mcu-stop":
            secs = self.rng.uniform(5, 60)
            d["until"] = d["t"] + secs
            self.mcu.send_signal(signal.SIGSTOP)
        self.disturbance = d
        self.state = "disturbed"

    def recovered(self) -> bool:
        d = self.disturbance
        kind = d["kind"]
        if kind in ("disconnect", "cloud-restart", "unexpected"):
            for line in self.mod_tail.lines():
                if "Link success" in line:
                    d["linked"] = True
            if not d.get("linked"):
                return False
            res = self.api_call("GET", f"/api/devices/{DEVICE_ID}")
            return res is not None and res.status == 200 and res.json().get("online")
        if kind == "uart-cut":
            for line in self.mcu_tail.lines():
                if "open again" in line:
                    d["reopened"] = True
            return bool(d.get("reopened"))
        if kind == "mcu-stop":
            if self.now() >= d["until"] and not d.get("continued"):
                self.mcu.send_signal(signal.SIGCONT)
                d["continued"] = self.now()
            # The commands piled up in its input are taken at once; give it a moment.
            return bool(d.get("continued")) and self.now() >= d["continued"] + 2
        return True

    # ---- the run ---------------------------------------------------------------------

    def run(self) -> None:
        a = self.a
        nxt = {"report": 0.0, "command": self.rng.expovariate(1 / a.command_every),
               "noise": self.rng.expovariate(1 / a.noise_every), "heap": 30.0,
               "disturb": self.rng.uniform(0.5, 1.5) * a.disturb_every}
        turn = self.rng.randrange(len(DISTURBANCES))
        last_poll = 0.0
        # A disturbance needs this long to be over before the end (heartbeats, back-off, login).
        recovery_room = 500.0
        bound_real = self.real(900) + 60 * harness.TIME_FACTOR
        while True:
            now = self.now()
            if now >= self.duration and self.state == "stable":
                break
            if self.state == "disturbed":
                if self.recovered():
                    self.recoveries.append(now - self.disturbance["t"])
                    if self.disturbance["kind"] in ("disconnect", "cloud-restart", "unexpected"):
                        self.links += 1
                    self.state = "stable"
                    self.disturbance = None
                elif time.monotonic() - self.disturbance.setdefault("real", time.monotonic()) > bound_real:
                    raise HarnessError(f"not back after {self.disturbance['kind']} at "
                                       f"{self.disturbance['t']:.0f} s within {bound_real:.0f} real s")
            if now >= nxt["report"]:
                self.send_report()
                nxt["report"] = now + self.rng.uniform(0.5, 1.5) * a.report_every
            if now >= nxt["command"]:
                self.send_command()
                nxt["command"] = now + self.rng.expovariate(1 / a.command_every)
            if now >= nxt["noise"]:
                if self.state == "stable":
                    self.send_noise()
                nxt["noise"] = now + self.rng.expovariate(1 / a.noise_every)
            if self.state == "stable" and now >= nxt["heap"]:
                self.heap_sample()
                nxt["heap"] = self.now() + a.heap_sample_every
            if self.state == "stable" and now >= nxt["disturb"]:
                if now + recovery_room < self.duration:
                    self.disturb(DISTURBANCES[turn % len(DISTURBANCES)])
                    turn += 1
                nxt["disturb"] = self.now() + self.rng.uniform(0.5, 1.5) * a.disturb_every
            if time.monotonic() - last_poll > 0.25:
                self.poll_cloud()
                last_poll = time.monotonic()
            wake = min(nxt.values())
            time.sleep(max(0.0, min(self.real(wake - self.now()), 0.05)))
        # The end: a last quiet heap sample, everything settled.
        self.heap_sample()
        self.settle("the end")
        self.real_time = time.monotonic() - self.real_start
        self.scaled_time = self.now()

    # ---- checks and figures -----------------------------------------------------------

    def finish(self) -> dict:
        w = self.world
        fig: dict = {}
        # Processes: all alive (chronyd, the module, the current cloud, the appliance).
        for p in (self.module.proc, self.cloud.proc, self.mcu):
            if not p.running():
                self.failures.append(f"{p.name} is not running (exit {p.popen.returncode})")
        res = self.api_call("GET", f"/api/devices/{DEVICE_ID}")
        if res is None or res.status != 200 or not res.json().get("online"):
            self.failures.append("the device is not online at the end")
        self.mcu.mark()
        mcu_command(self.mcu, "stats")
        try:
            m = self.mcu.wait_for_line(r"line: (\d+) frames, (\d+) noise bytes, (\d+) bad CRC, (\d+) bad length",
                                       timeout=10)
            fig["uart_frames_to_mcu"] = int(m.group(1))
            if int(m.group(3)) or int(m.group(4)):
                self.failures.append(f"the appliance received damaged frames: {m.group(0)}")
        except HarnessError as e:
            self.failures.append(str(e).splitlines()[0])
        mcu_lines = self.mcu.lines()
        fig["uart_frames_from_mcu"] = sum(1 for l in mcu_lines if re.search(r" -> \S", l))
        # The cloud's database: every report it stored, frames each way, sessions.
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)
        try:
            stored = set()
            for (data,) in con.execute("SELECT data FROM frames WHERE device=? AND code=2006 AND dir='up'",
                                       (DEVICE_ID,)):
                label = report_label(json.loads(data))
                if label:
                    stored.add(label)
            for d, n in con.execute("SELECT dir, COUNT(*) FROM frames WHERE device=? GROUP BY dir", (DEVICE_ID,)):
                fig[f"cloud_frames_{d}"] = n
            beats = [t for (t,) in con.execute("SELECT time FROM frames WHERE device=? AND code=1000 AND dir='up' "
                                                "ORDER BY id", (DEVICE_ID,))]
            gaps = [b - a for a, b in zip(beats, beats[1:]) if 0 < b - a < 200]
            if gaps:
                fig["heartbeat_period_scaled_s"] = {"median": statistics.median(gaps), "max": max(gaps)}
            fig["cloud_sessions"] = con.execute("SELECT COUNT(*) FROM sessions WHERE device=?",
                                                (DEVICE_ID,)).fetchone()[0]
        finally:
            con.close()
        # The cloud keeps the newest frames of a device only: what the soak saw while it ran counts too.
        stored |= self.seen_labels
        counted = [l for l, (t, c) in self.reports.items() if c]
        lost = [l for l in counted if l not in stored]
        for l in lost:
            if l not in self.lost_reports:
                self.failures.append(f"report {l} sent at {self.reports[l][0]:.0f} s while online, not stored")
        fig["reports_sent"] = len(self.reports)
        fig["reports_counted"] = len(counted) + len(self.lost_reports)
        fig["reports_stored"] = len(stored)
        fig["reports_lost"] = len(set(lost) | set(self.lost_reports))
        fig["reports_stored_of_disturbed"] = len([l for l, (t, c) in self.reports.items() if not c and l in stored])
        fig["commands_sent"] = len(self.commands)
        fig["commands_counted"] = sum(1 for c in self.commands if c["counted"])
        fig["commands_answered"] = sum(1 for c in self.commands if c["answered"])
        fig["commands_answered_ok"] = sum(1 for c in self.commands if c["answered"] and c["result"] == 0)
        fig["commands_answered_failed"] = fig["commands_answered"] - fig["commands_answered_ok"]
        fig["commands_lost_counted"] = sum(1 for c in self.commands if c["counted"] and not c["answered"])
        fig["commands_lost_while_disturbed"] = sum(1 for c in self.commands if not c["counted"] and not c["answered"])
        fig["commands_refused_offline"] = self.cmd_refused
        fig["commands_refused_busy"] = self.cmd_busy
        fig["unexpected_link_losses"] = self.unexpected
        mod_text = self.module.proc.text()
        fig["links"] = mod_text.count("Link success")
        fig["reconnects"] = fig["links"] - 1
        fig["disturbances"] = dict(self.disturbances)
        fig["noise"] = dict(self.noise)
        if self.recoveries:
            fig["recovery_scaled_s"] = {"min": round(min(self.recoveries)), "max": round(max(self.recoveries)),
                                        "median": round(statistics.median(self.recoveries))}
        fig["cloud_drops"] = sum(1 for p in w.procs if p.name.startswith("cloud") for l in p.lines() if " drop " in l)
        fig.update(self.heap_figures())
        fig["real_s"] = round(self.real_time, 1)
        fig["scaled_s"] = round(self.scaled_time)
        fig["scaled_h"] = round(self.scaled_time / 3600, 2)
        fig["scale"] = self.scale
        fig["seed"] = self.a.seed
        reports = system.sanitizer_reports(w)
        for r in reports[:10]:
            self.failures.append(f"sanitizer: {r}")
        hits = w.find_secrets([PIN, ROUTER_PASSWORD, PROVISIONING_KEY, self.cloud.token], allow=harness.CONSOLE_URL_RE)
        for h in hits[:10]:
            self.failures.append(f"a secret in a log: {h}")
        fig["failures"] = len(self.failures)
        return fig

    def heap_figures(self) -> dict:
        fig: dict = {"heap_samples": len(self.heap)}
        if len(self.heap) < 8:
            self.failures.append(f"only {len(self.heap)} heap samples at quiet points (at least 8 needed)")
            return fig
        quarter = max(2, len(self.heap) // 4)
        first = [s[1] for s in self.heap[:quarter]]
        last = [s[1] for s in self.heap[-quarter:]]
        fig["heap_first_quarter_bytes"] = {"median": int(statistics.median(first)), "min": min(first),
                                           "max": max(first)}
        fig["heap_last_quarter_bytes"] = {"median": int(statistics.median(last)), "min": min(last), "max": max(last)}
        fig["heap_blocks_first_last"] = [int(statistics.median(s[2] for s in self.heap[:quarter])),
                                         int(statistics.median(s[2] for s in self.heap[-quarter:]))]
        fig["heap_peak_bytes"] = max(s[3] for s in self.heap)
        fig["heap_allocations"] = self.heap[-1][4]
        fig["heap_failed_allocations"] = self.heap[-1][5]
        growth = min(last) - min(first)
        fig["heap_growth_bytes"] = growth
        # The steady level may move by what one queued frame or session text holds; a leak grows
        # with the run's thousands of frames and passes that many times over.
        if growth > self.a.heap_slack:
            self.failures.append(f"heap grew by {growth} bytes between the first and last quarter "
                                 f"(quiet minimum {min(first)} -> {min(last)})")
        if self.heap[-1][5]:
            self.failures.append(f"{self.heap[-1][5]} heap allocations failed")
        return fig


def report_label(data) -> Optional[str]:
    """The label data point of a decoded 2006 report, if it has one."""
    try:
        for serial in data.get("statusSerials", []):
            for s in serial.get("statusSerial", []):
                if s.get("statusName") == "label":
                    return s.get("curStatusValue")
    except AttributeError:
        return None
    return None


def parse_args(argv: Optional[list[str]] = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--hours", type=float, default=24.0, help="scaled duration in hours of the module's clock")
    p.add_argument("--scale", type=float, default=50.0, help="module's and cloud's clock scale")
    p.add_argument("--seed", type=int, default=1, help="seed of every random choice")
    p.add_argument("--build", default=os.path.join(ROOT, "build", "host"), help="build folder with the programs")
    p.add_argument("--out", default=None, help="folder for run folders (default <build>/soak)")
    p.add_argument("--name", default="soak", help="run folder name")
    p.add_argument("--report-every", type=float, default=5.0, help="mean scaled seconds between reports")
    p.add_argument("--command-every", type=float, default=20.0, help="mean scaled seconds between commands")
    p.add_argument("--noise-every", type=float, default=120.0, help="mean scaled seconds between line noises")
    p.add_argument("--disturb-every", type=float, default=1800.0,
                   help="mean scaled seconds of undisturbed running between disturbances")
    p.add_argument("--heap-every", type=float, default=10.0, help="scaled seconds between the module's heap lines")
    p.add_argument("--heap-sample-every", type=float, default=600.0, help="scaled seconds between quiet heap samples")
    p.add_argument("--heap-slack", type=int, default=1024,
                   help="bytes the quiet heap level may rise between the first and last quarter")
    p.add_argument("--grace", type=int, default=60,
                   help="jyb-cloud's --grace: a link silent for the heartbeat period and this long is closed")
    p.add_argument("--frame-gap", type=float, default=5.0,
                   help="real milliseconds at least between two writes of jyb-mcu to the line")
    p.add_argument("--json", default=None, help="also write the figures to this file")
    a = p.parse_args(argv)
    for var, prog in (("JYB_CLOUD", "jyb-cloud"), ("JYB_MODULE", "jyb-module"), ("JYB_MCU", "jyb-mcu"),
                      ("JYB_PROVISION", "jyb-provision")):
        os.environ.setdefault(var, os.path.join(a.build, "apps", prog, prog))
    if a.out is None:
        a.out = os.environ.get("JYB_E2E_ARTIFACTS") or os.path.join(a.build, "soak")
    return a


def soak(a: argparse.Namespace) -> tuple[dict, list[str]]:
    """Runs one soak; returns its figures and the failed checks."""
    s = Soak(a)
    try:
        s.start()
        s.run()
        fig = s.finish()
    except BaseException as e:
        s.world.failed = True
        s.world.close()
        if isinstance(e, HarnessError):
            return {"aborted": str(e)}, s.failures + [f"aborted: {e}"]
        raise
    s.world.close()
    fig["run_folder"] = s.world.dir
    return fig, s.failures


def main() -> int:
    a = parse_args()
    fig, failures = soak(a)
    print(json.dumps(fig, indent=2))
    if a.json:
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump(fig, f, indent=2)
    for f in failures:
        print(f"FAILED: {f}")
    print("soak: " + ("all checks hold" if not failures else f"{len(failures)} check(s) failed"))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())

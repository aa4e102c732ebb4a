#!/usr/bin/python3
"""The whole system on this machine: cloud, NTP server, module, appliance and
phone app on loopback. Started by scripts/run.sh after the build.

Stages are printed as they happen until the device is online; then the
appliance's traffic and the upgrades started from the console are shown, and
lines typed here go to jyb-mcu (set power true, report, alarm, ...). A module
that ends with exit status 75 (its firmware upgrade selected a new image) is
started again with the same arguments; any other end of a process stops
everything. Ctrl-C stops every process started. Logs of each go
to one run folder; the flash image, the cloud's database and the device's
secrets stay in the state folder, so that a second run comes back online
without provisioning.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import string
import subprocess
import sys
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOOPBACK = "127.0.0.1"
SAMPLE = os.path.join(ROOT, "apps", "sample")
PROFILE = os.path.join(SAMPLE, "smart-plug.profile.json")
ROUTER_SSID = "JybHome"
PROFILE_VERSION = "1"
# With the kernel clock 10 times faster than real time, the module's first
# minute of provisioning (SmartConfig, before the soft AP) takes 6 s, and the
# device is online in about 3 s by SmartConfig (about 7 s with --softap).
DEFAULT_SCALE = 10.0
ONLINE_WITHIN = 30.0

# What the module says about upgrades (printed each time): pattern, text with the match's groups.
UPGRADE_LINES = [
    (re.compile(r"\[OTA\] image (\S+) ready"), "firmware upgrade: image {0} downloaded and checked; restart follows"),
    (re.compile(r"\[OTA\] download failed: (-?\d+)"), "firmware upgrade failed ({0}): the module restarts "
                                                      "into the firmware it runs"),
    (re.compile(r"\[OTA\] timeout!"), "firmware upgrade: no image within 10 minutes"),
    (re.compile(r"\[Profile\] Upgrade success"), "profile upgrade: the new profile is in use"),
    (re.compile(r"\[Profile\] Upgrade failed: (\d+)"), "profile upgrade failed ({0}): the old profile stays"),
    (re.compile(r"\[Profile\] Upgrade timeout!"), "profile upgrade: not done within 2 minutes, the old profile stays"),
    (re.compile(r"\[app\] module (\S+): receiving an image of (\d+) bytes"), "module {0}: receiving {1} bytes"),
    (re.compile(r"\[app\] module (\S+): image of (\d+) bytes good, installed as (\S+), version (\S+)"),
     "module {0}: image of {1} bytes installed as {2}, version {3}"),
    (re.compile(r"\[app\] module (\S+): image dropped \(error (\d+)\)"), "module {0}: image dropped (error {1})"),
    (re.compile(r"\[app\] firmware (\S+), installed by a firmware upgrade"), "the module runs firmware {0} "
                                                                             "(installed by the upgrade)"),
]
EXIT_NEW_IMAGE = 75   # jyb-module: restart into a new firmware image; start it again

CONSOLE_URL_RE = re.compile(r"(http://127\.0\.0\.1:\d+/\S*token=\S+)")

# What the module's console says at each stage (first match wins, once each).
STAGES = [
    ("SmartConfig", re.compile(r"FSM_SmartConfig_Init OK"), "module listens for SmartConfig (channels 1 to 13)"),
    ("SmartConfig done", re.compile(r"\[SC_STATUS_COMPLETE\]"), "credentials received by SmartConfig"),
    ("soft AP", re.compile(r"ap start success"), "soft AP up: the phone app may send the router's credentials"),
    ("credentials", re.compile(r"AP: Get SSID and Pwd"), "credentials received by the module"),
    ("router", re.compile(r"Joining BSS by SSID"), "joining the router"),
    ("time", re.compile(r"\[NTP\] Get timestamp"), "time from the NTP server"),
    ("login", re.compile(r"Login success"), "logged in at the cloud"),
    ("link", re.compile(r"Link success"), "link to the cloud established"),
]


def say(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def free_port(kind: int = socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def write_private(path: str, text: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def read_text(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def random_text(n: int, alphabet: str = string.ascii_letters + string.digits) -> str:
    return "".join(secrets.choice(alphabet) for _ in range(n))


class Proc:
    def __init__(self, name: str, argv: list[str], log: str, stdin=subprocess.DEVNULL):
        self.name = name
        self.log = log
        self.out = open(log, "ab")
        # A process group of its own: stopping it takes its children along.
        # A process started again appends to its log: only its new lines are read.
        self.pos = self.out.tell()
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, stdin=stdin,
                                  start_new_session=True, cwd=os.path.dirname(log))

    def running(self) -> bool:
        return self.p.poll() is None

    def new_lines(self) -> list[str]:
        with open(self.log, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        end = data.rfind(b"\n")
        if end < 0:
            return []
        self.pos += end + 1
        return data[:end].decode("utf-8", "replace").splitlines()

    def stop(self) -> None:
        if self.p.stdin:
            try:
                self.p.stdin.close()
            except OSError:
                pass
        if self.running():
            try:
                os.killpg(self.p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.p.pid, signal.SIGKILL)  # whatever is left in the group
        except (ProcessLookupError, PermissionError):
            pass
        self.p.wait()
        self.out.close()


class Stop(Exception):
    pass


class System:
    def __init__(self, args):
        self.args = args
        self.procs: list[Proc] = []
        bindir = os.path.join(args.build, "apps")
        self.bin = {
            "cloud": os.path.join(bindir, "jyb-cloud", "jyb-cloud"),
            "module": os.path.join(bindir, "jyb-module", "jyb-module"),
            "mcu": os.path.join(bindir, "jyb-mcu", "jyb-mcu"),
            "provision": os.path.join(bindir, "jyb-provision", "jyb-provision"),
        }
        self.state = os.path.abspath(args.state)
        os.makedirs(self.state, exist_ok=True)
        os.chmod(self.state, 0o700)
        stamp = time.strftime("%Y%m%d-%H%M%S")
        self.run_dir = os.path.join(self.state, "runs", stamp)
        os.makedirs(self.run_dir, exist_ok=True)
        self.t0 = time.monotonic()

    def elapsed(self) -> str:
        return f"{time.monotonic() - self.t0:5.1f} s"

    def stage(self, text: str) -> None:
        say(f"{self.elapsed()}  {text}")

    def start(self, name: str, argv: list[str], stdin=subprocess.DEVNULL) -> Proc:
        p = Proc(name, argv, os.path.join(self.run_dir, f"{name}.log"), stdin)
        self.procs.append(p)
        return p

    def restart(self, old: Proc) -> Proc:
        """The same program with the same arguments, appending to the same log."""
        old.stop()
        self.procs.remove(old)
        return self.start(old.name, old.p.args)

    def stop_all(self) -> None:
        for p in reversed(self.procs):
            p.stop()
        self.procs.clear()

    def wait_line(self, proc: Proc, rx: re.Pattern, timeout: float, what: str) -> re.Match:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in proc.new_lines():
                m = rx.search(line)
                if m:
                    return m
            if not proc.running():
                raise Stop(f"{proc.name} ended before {what}; see {proc.log}")
            time.sleep(0.05)
        raise Stop(f"no {what} within {timeout:.0f} s; see {proc.log}")

    # ---- the device's identity and the air, made once and kept private ----
    def identity(self) -> dict:
        path = os.path.join(self.state, "device.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                ident = json.load(f)
        else:
            ident = {"device_id": "JYB" + random_text(31, string.ascii_uppercase + string.digits),
                     "kxup": "KX" + random_text(14, string.ascii_uppercase + string.digits)}
            with open(path, "w", encoding="utf-8") as f:
                json.dump(ident, f)
        for name, n in (("device.pin", 32), ("router.password", 20)):
            p = os.path.join(self.state, name)
            if not os.path.exists(p):
                write_private(p, random_text(n) + "\n")
        ident["pin_file"] = os.path.join(self.state, "device.pin")
        ident["password_file"] = os.path.join(self.state, "router.password")
        air = os.path.join(self.state, "air.conf")
        # One router on the air, WPA2, channel 6; the password never leaves private files.
        write_private(air, f"# the simulated air: one router\n"
                           f"ap {ROUTER_SSID} 02:4a:59:00:00:01 3 {read_text(ident['password_file'])} 6 -45\n")
        ident["air"] = air
        return ident

    def start_chrony(self) -> int:
        port = free_port(socket.SOCK_DGRAM)
        d = self.run_dir
        conf = os.path.join(d, "chrony.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"port {port}\nbindaddress {LOOPBACK}\nlocal stratum 8\nallow {LOOPBACK}\n"
                    f"cmdport 0\nbindcmdaddress /\npidfile {d}/chronyd.pid\ndriftfile {d}/chrony.drift\n")
        user = os.environ.get("USER") or "root"
        try:
            import pwd
            user = pwd.getpwuid(os.getuid()).pw_name
        except (ImportError, KeyError):
            pass
        # -x: serve time without touching the system clock; -d: stay in the foreground.
        self.start("chronyd", [self.args.chronyd, "-x", "-d", "-u", user, "-f", conf])
        return port

    def start_cloud(self, ident: dict) -> tuple[str, str, int]:
        db = os.path.join(self.state, "cloud.db")
        files = os.path.join(self.state, "files")
        os.makedirs(files, exist_ok=True)
        shutil.copyfile(PROFILE, os.path.join(files, os.path.basename(PROFILE)))
        marker = os.path.join(self.state, "registered")
        if not os.path.exists(marker):
            argv = [self.bin["cloud"], "device", "add", ident["device_id"], "--db", db,
                    "--pin-file", ident["pin_file"], "--kxup", ident["kxup"], "--name", "Smart plug",
                    "--profile", PROFILE]
            with open(os.path.join(self.run_dir, "device-add.log"), "wb") as log:
                rc = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    timeout=60).returncode
            if rc != 0:
                raise Stop(f"registering the device failed ({rc}); see {self.run_dir}/device-add.log")
            open(marker, "w").close()
            self.stage(f"device {ident['device_id']} registered in the cloud")
        login, link = self.args.login_port or free_port(), self.args.link_port or free_port()
        http = self.args.http_port
        proc = self.start("cloud", [self.bin["cloud"], "serve", "--login", f"{LOOPBACK}:{login}",
                                    "--link", f"{LOOPBACK}:{link}", "--http", f"{LOOPBACK}:{http}",
                                    "--db", db, "--files", files, "--time-scale", f"{self.args.time_scale:g}"])
        try:
            url = self.wait_line(proc, CONSOLE_URL_RE, 30, "console URL from jyb-cloud").group(1)
        except Stop:
            with open(proc.log, encoding="utf-8", errors="replace") as f:
                tail = f.read().strip().splitlines()[-3:]
            raise Stop("jyb-cloud did not start: " + " / ".join(tail) +
                       f" (ports: --http-port {http}, --login-port, --link-port)")
        token = re.search(r"token=([A-Za-z0-9_\-.~%]+)", url).group(1)
        return url, token, login

    def api(self, token: str, path: str, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Authorization": f"Bearer {token}"}
        if data is not None:
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(f"http://{LOOPBACK}:{self.args.http_port}{path}", data=data, headers=headers,
                                     method="POST" if data is not None else "GET")
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return json.loads(r.read().decode())
        except (urllib.error.URLError, OSError, ValueError):
            return None

    def api_device(self, token: str, dev: str):
        return self.api(token, f"/api/devices/{dev}")

    def run(self) -> int:
        a = self.args
        for k, path in self.bin.items():
            if not os.path.exists(path):
                raise Stop(f"{path} is missing: build first (scripts/run.sh does)")
        ident = self.identity()
        self.stage(f"run folder {self.run_dir}")
        ntp_port = self.start_chrony()
        self.stage(f"NTP server (chronyd) on {LOOPBACK}:{ntp_port}")
        url, token, login_port = self.start_cloud(ident)
        self.stage("cloud up; open the console at:")
        print(f"\n    {url}\n", flush=True)

        flash = os.path.join(self.state, "flash.img")
        bound_marker = os.path.join(self.state, "provisioned")
        provision = not a.no_provision and not os.path.exists(bound_marker)
        mcu = None
        mcu_argv = [self.bin["mcu"], "--profile", PROFILE, "--device-id", ident["device_id"],
                    "--pin-file", ident["pin_file"], "--kxup", ident["kxup"], "--report-every", str(a.report_every)]
        if a.tty:
            uart = f"tty:{a.tty}"
        else:
            # The appliance's line is a loopback TCP connection that jyb-mcu waits on and the
            # module makes at each start: when a firmware upgrade restarts the module, the
            # appliance keeps running with its state, as an MCU does beside a module that resets.
            # (A pty is made anew by each start of the module, under another path.)
            line_port = free_port()
            mcu = self.start("mcu", mcu_argv + ["--listen", str(line_port)], stdin=subprocess.PIPE)
            self.wait_line(mcu, re.compile(r"waiting for the module"), 20, "jyb-mcu's line")
            uart = f"tcp:{line_port}"
        argv = [self.bin["module"], "--flash", flash, "--uart", uart,
                "--time-scale", str(a.time_scale), "--air", ident["air"],
                "--ntp", f"{LOOPBACK}:{ntp_port}", "--server", f"{LOOPBACK}:{login_port}",
                "--fw-version", "1.0.0"]
        # The air's frames from the phone app (SmartConfig) arrive on a loopback UDP port.
        air_port = free_port(socket.SOCK_DGRAM)
        if not a.softap:
            argv += ["--air-frames", f"udp:{air_port}"]
        module = self.start("module", argv)
        if a.tty:
            self.stage(f"module started; its UART is {a.tty} (your MCU)")
        else:
            self.wait_line(mcu, re.compile(r"line up"), 20, "the module on jyb-mcu's line")
            self.stage(f"module started (clock x{a.time_scale:g}); its UART is a loopback line to "
                       f"the appliance (jyb-mcu, 127.0.0.1:{line_port}): identity sent")
        module.pos = 0

        prov = None
        # SmartConfig (the default): the phone app starts sending when the module
        # listens, and stops when the module has the credentials. With --softap, or
        # when the SmartConfig minute runs out first, the phone app uses the soft AP.
        softap_argv = [self.bin["provision"], "softap", "--ssid", ROUTER_SSID,
                       "--password-file", ident["password_file"], "--port", "7681", "--wait", "120"]
        sc_argv = [self.bin["provision"], "smartconfig", "--ssid", ROUTER_SSID,
                   "--password-file", ident["password_file"], "--air", ident["air"],
                   "--mode", "multicast", "--rounds", str(a.sc_rounds), "--udp", str(air_port)]
        sc_state = None   # None, "waiting" (for the module to listen), "sending", "done"
        if provision:
            if mcu is not None:
                mcu.p.stdin.write(b"netcfg\n")
                mcu.p.stdin.flush()
                self.stage("appliance asks for provisioning (0x64); SmartConfig first, then the soft AP")
            else:
                self.stage("ask for provisioning from your MCU (frame 0x64)")
            if a.softap:
                self.stage("phone app waits for the soft AP (--softap: SmartConfig's minute runs out first)")
                prov = self.start("provision", softap_argv)
            else:
                sc_state = "waiting"
        else:
            self.stage("no provisioning: the module uses the credentials in its flash")

        seen = set()
        online = False
        profile_pending = False
        # What the appliance does, without the cloud's plain answers (2007 and the like).
        mcu_lines = re.compile(r"(<- (2005|2031|2003)|-> (2004|2006|2008|2010|2032|0x)|<- 0x|refused|unknown|line |usage)")
        stdin_open = True
        restarted = False
        while True:
            for line in module.new_lines():
                for rx, text in UPGRADE_LINES:
                    m = rx.search(line)
                    if m:
                        self.stage(text.format(*m.groups()))
                if restarted and "Link success" in line:
                    restarted = False
                    d = self.api_device(token, ident["device_id"]) or {}
                    self.stage(f"module back in service (the cloud last saw firmware {d.get('fw_version', '?')}; "
                               f"it updates with the start reports)")
                for key, rx, text in STAGES:
                    if key not in seen and rx.search(line):
                        seen.add(key)
                        self.stage(text)
                if sc_state == "waiting" and "FSM_SmartConfig_Init OK" in line:
                    sc_state = "sending"
                    prov = self.start("provision", sc_argv)
                    self.stage("phone app sends the router's credentials by SmartConfig (multicast)")
                elif sc_state == "sending" and "[SC_STATUS_COMPLETE]" in line:
                    sc_state = "done"
                    if prov is not None:
                        prov.stop()
                        prov = None
                    self.stage("phone app stopped: the module has the credentials")
                elif sc_state == "sending" and re.search(r"eType = 3\b", line):
                    # SmartConfig's minute ran out before the credentials got through:
                    # the module brings up its soft AP, and the phone app goes there.
                    sc_state = "done"
                    if prov is not None:
                        prov.stop()
                    self.stage("SmartConfig's minute ran out; the phone app uses the soft AP instead")
                    prov = self.start("provision-softap", softap_argv)
            if prov is not None and not prov.running():
                for line in prov.new_lines():
                    self.stage(f"phone app: {line.strip()}")
                if prov.p.returncode != 0:
                    self.stage(f"provisioning failed; see {prov.log}")
                prov = None
            if profile_pending:
                ups = self.api(token, f"/api/devices/{ident['device_id']}/upgrades") or {}
                done = [u for u in ups.get("downloads", []) if u.get("kind") == "profile" and u.get("result") is not None]
                if done:
                    profile_pending = False
                    self.stage("profile loaded: the module translates the appliance's data points"
                               if done[0]["result"] == 0 else f"profile upgrade failed ({done[0]['result']})")
                elif (self.api_device(token, ident["device_id"]) or {}).get("profile_version") == PROFILE_VERSION:
                    profile_pending = False   # the module had it already: nothing to offer
            if mcu is not None and online:
                for line in mcu.new_lines():
                    if mcu_lines.search(line):
                        print(f"    mcu | {line}", flush=True)
            if not online:
                d = self.api_device(token, ident["device_id"])
                if d and d.get("online") and ("link" in seen or a.tty):
                    online = True
                    open(bound_marker, "w").close()
                    self.stage("online (the console shows the device)")
                    if d.get("profile_version") != PROFILE_VERSION:
                        # The module reports that it has no profile; the cloud answers with the
                        # device's registered one (its "version" is PROFILE_VERSION).
                        self.stage("the cloud offers the module its profile")
                        profile_pending = True
                    if mcu is not None:
                        mcu.new_lines()
                        print("    type appliance commands here: set power true | set watts 120 | report | "
                              "alarm | fault | event mode 2 | status;  Ctrl-C stops everything", flush=True)
                elif time.monotonic() - self.t0 > ONLINE_WITHIN * 4 and "late" not in seen:
                    seen.add("late")
                    self.stage("still not online; the logs are in the run folder")
            if not module.running() and module.p.returncode == EXIT_NEW_IMAGE:
                for line in module.new_lines():
                    for rx, text in UPGRADE_LINES:
                        m = rx.search(line)
                        if m:
                            self.stage(text.format(*m.groups()))
                self.stage(f"the module restarts into the firmware image its upgrade selected (exit status "
                           f"{EXIT_NEW_IMAGE}): starting it again with the same arguments")
                module = self.restart(module)
                restarted = True
            for p in self.procs:
                if p.name in ("cloud", "module", "chronyd", "mcu") and not p.running():
                    raise Stop(f"{p.name} ended with exit status {p.p.returncode}; see {p.log}")
            timeout = 0.1
            if stdin_open and mcu is not None:
                r, _, _ = select.select([sys.stdin], [], [], timeout)
                if r:
                    line = sys.stdin.readline()
                    if not line:
                        stdin_open = False
                    elif line.strip():
                        mcu.p.stdin.write(line.encode())
                        mcu.p.stdin.flush()
            else:
                time.sleep(timeout)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "host"), help="build folder (default build/host)")
    ap.add_argument("--state", default=os.path.join(ROOT, "build", "demo"),
                    help="folder kept between runs: flash image, database, secrets, run folders (default build/demo)")
    ap.add_argument("--fresh", action="store_true", help="forget the state folder first (a new device)")
    ap.add_argument("--tty", help="a real serial line to the MCU (no jyb-mcu is started)")
    ap.add_argument("--no-provision", action="store_true", help="do not provision (the flash holds credentials)")
    ap.add_argument("--softap", action="store_true",
                    help="provision through the soft AP (after SmartConfig's minute) instead of by SmartConfig")
    ap.add_argument("--sc-rounds", type=int, default=4000,
                    help="how many times the phone app sends the SmartConfig encoding at most (default 4000)")
    ap.add_argument("--http-port", type=int, default=8780, help="the console's port (default 8780)")
    ap.add_argument("--login-port", type=int, default=0, help="the cloud's login port (default: a free one)")
    ap.add_argument("--link-port", type=int, default=0, help="the cloud's link port (default: a free one)")
    ap.add_argument("--time-scale", type=float, default=DEFAULT_SCALE,
                    help=f"module clock speed (default {DEFAULT_SCALE:g}: online within {ONLINE_WITHIN:.0f} s)")
    ap.add_argument("--report-every", type=float, default=30.0, help="seconds between the appliance's reports")
    ap.add_argument("--chronyd", default="/usr/sbin/chronyd")
    args = ap.parse_args()
    if args.fresh and os.path.isdir(args.state):
        shutil.rmtree(args.state)

    system = System(args)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    code = 0
    try:
        system.run()
    except KeyboardInterrupt:
        print()
        say("stopping")
    except Stop as e:
        say(f"error: {e}")
        code = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        system.stop_all()
        say(f"every process stopped; logs in {system.run_dir}")
    return code


if __name__ == "__main__":
    sys.exit(main())

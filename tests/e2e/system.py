"""The device side of the end-to-end tests: chronyd, jyb-module, jyb-mcu and
jyb-provision as real processes of a harness Run (loopback only).

Environment (set by tests/e2e/CMakeLists.txt):
    JYB_MODULE, JYB_MCU, JYB_PROVISION  paths of the programs
    JYB_TIME_SCALE                      the module's clock scale (default 10)
"""

from __future__ import annotations

import json
import os
import pwd
import re
import socket
import threading
import time
from typing import Optional

import harness
from harness import HarnessError, Proc, Run, wait_until

CHRONYD = "/usr/sbin/chronyd"
SCALE = float(os.environ.get("JYB_TIME_SCALE", "10") or "10")
# The module sends its progress to 255.255.255.255:58899, which the host port
# maps to loopback; the soft AP's configuration server is on port 7681.
BROADCAST_PORT = 58899
CONFIG_PORT = 7681
ROUTER_SSID = "JybE2E"

# Sanitizer reports in a log mean failure whatever else happened.
SANITIZER_RE = re.compile(r"(ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|"
                          r"ERROR: LeakSanitizer)")


def program(name: str) -> str:
    p = os.environ.get(name)
    if not p or not os.path.exists(p):
        raise HarnessError(f"{name} must name the program (set by ctest)")
    return p


def write_private(path: str, text: str) -> str:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def start_chrony(run: Run, name: str = "chronyd") -> int:
    """chronyd serving its own clock on a free loopback UDP port, without
    touching the system clock; returns the port once it answers."""
    port = run.port(socket.SOCK_DGRAM)
    d = run.path(name)
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "chrony.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"port {port}\nbindaddress 127.0.0.1\nlocal stratum 8\nallow 127.0.0.1\ncmdport 0\n"
                f"bindcmdaddress /\npidfile {d}/chronyd.pid\ndriftfile {d}/chrony.drift\n")
    user = pwd.getpwuid(os.getuid()).pw_name
    run.start(name, [CHRONYD, "-x", "-d", "-u", user, "-f", conf])
    request = b"\x1b" + bytes(47)  # NTPv3 client request

    def answers():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            s.sendto(request, ("127.0.0.1", port))
            try:
                return len(s.recv(512)) >= 48
            except OSError:
                return False

    wait_until(answers, 30, "chronyd to answer NTP requests")
    return port


class Broadcasts:
    """Listens on 127.0.0.1:58899 for the module's progress messages."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", BROADCAST_PORT))
        self.sock.settimeout(0.2)
        self.messages: list[dict] = []
        self.raw: list[bytes] = []
        self._stop = False
        self._t = threading.Thread(target=self._loop, daemon=True)
        self._t.start()

    def _loop(self):
        while not self._stop:
            try:
                data = self.sock.recv(2048)
            except OSError:
                continue
            self.raw.append(data)
            try:
                self.messages.append(json.loads(data.decode()))
            except ValueError:
                pass

    def close(self):
        self._stop = True
        self._t.join()
        self.sock.close()


class Device:
    """The identity and secrets of the device under test, in private files."""

    def __init__(self, run: Run, device_id: str, pin: str, kxup: str, router_password: str):
        self.id = device_id
        self.pin = pin
        self.kxup = kxup
        self.router_password = router_password
        self.password_file = write_private(run.path("router.password"), router_password + "\n")
        self.air = write_private(run.path("air.conf"),
                                 f"# one router\nap {ROUTER_SSID} 02:4a:59:00:00:0e 3 {router_password} 6 -40\n")
        self.pin_file: Optional[str] = None  # written by harness.add_device


class Module:
    """jyb-module with its pty UART; `mcu` is the jyb-mcu on that pty."""

    def __init__(self, run: Run, name: str, flash: str, dev: Device, ntp_port: int, login_port: int,
                 scale: float = SCALE, extra: Optional[list[str]] = None):
        self.run = run
        self.proc = run.start(name, [program("JYB_MODULE"), "--flash", flash, "--uart", "pty",
                                     "--time-scale", f"{scale:g}", "--air", dev.air,
                                     "--ntp", f"127.0.0.1:{ntp_port}", "--server", f"127.0.0.1:{login_port}",
                                     "--fw-version", "1.0.0"] + (extra or []))
        self.pty = self.proc.wait_for_line(r"on pty (\S+)", timeout=20, consume=False).group(1)


def start_mcu(run: Run, name: str, pty: str, dev: Device, profile: str, script: Optional[str] = None,
              report_every: float = 0) -> Proc:
    argv = [program("JYB_MCU"), "--tty", pty, "--profile", profile, "--device-id", dev.id,
            "--pin-file", dev.pin_file, "--kxup", dev.kxup]
    if script:
        argv += ["--script", script]
    if report_every:
        argv += ["--report-every", f"{report_every:g}"]
    import subprocess
    proc = run.start(name, argv, stdin=subprocess.PIPE)
    proc.wait_for_line(r"line up", timeout=10, consume=False)
    return proc


def crc16_x25(data: bytes) -> int:
    """The device frames' CRC (CRC-16/X-25) over `data`."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def mcu_frame(code: int, data: bytes = b"", result: int = 0) -> bytes:
    """A device frame as the MCU writes it on the line: 5A, length, result,
    code, data, CRC over all but the first byte."""
    body = (len(data) + 7).to_bytes(2, "big") + bytes([result]) + code.to_bytes(2, "big") + data
    return b"\x5a" + body + crc16_x25(body).to_bytes(2, "big")


def mcu_command(proc: Proc, line: str) -> None:
    proc.popen.stdin.write((line + "\n").encode())
    proc.popen.stdin.flush()


def provision(run: Run, name: str, dev: Device, key_file: Optional[str] = None, wait: float = 60) -> tuple[int, str]:
    """Runs jyb-provision softap to its end; (exit status, output)."""
    argv = [program("JYB_PROVISION"), "softap", "--ssid", ROUTER_SSID, "--password-file", dev.password_file,
            "--port", str(CONFIG_PORT), "--wait", f"{harness.bound(wait):g}", "--timeout", f"{harness.bound(10):g}"]
    if key_file:
        argv += ["--key-file", key_file]
    p = run.start(name, argv)
    rc = p.wait_exit(timeout=wait + 30)
    return rc, p.text()


def provision_by_smartconfig(run: Run, module: Proc, mcu: Proc, dev: Device, air_port: int, scale: float) -> None:
    """The appliance asks for provisioning and jyb-provision smartconfig sends the
    router's credentials over the host air (UDP port air_port) until the module
    decodes them. The SmartConfig minute is a few real seconds at the module's
    clock scale: on a machine starved of CPU it may pass before the frames got
    through. The soft AP then has its minute (the module refuses a new request
    meanwhile); once that is over, the appliance asks again, at most twice more."""
    minute = 60 / scale + 30
    argv = [program("JYB_PROVISION"), "smartconfig", "--ssid", ROUTER_SSID, "--password-file", dev.password_file,
            "--air", dev.air, "--mode", "multicast", "--rounds", "4000", "--udp", str(air_port)]
    for attempt in range(3):
        mcu_command(mcu, "netcfg")
        mcu.wait_for_line(r"<- 0x65 network configuration result 0: started", timeout=10)
        module.wait_for_line(r"FSM_SmartConfig_Init OK", timeout=20)
        phone = run.start(f"provision-{attempt}", argv)
        seen = module.wait_for_line(r"(\[SC_STATUS_COMPLETE\]ssid=" + ROUTER_SSID + r",)|(eType = 3\b)",
                                    timeout=minute)
        phone.stop()
        if seen.group(1):
            return
        if attempt == 2:
            raise HarnessError("SmartConfig did not complete in three of the module's minutes")
        module.wait_for_line(r"AP NetConfig timeout", timeout=minute)


def sanitizer_reports(run: Run) -> list[str]:
    hits = []
    for path in run.logs():
        with open(path, encoding="utf-8", errors="replace") as f:
            for no, line in enumerate(f, 1):
                if SANITIZER_RE.search(line):
                    hits.append(f"{os.path.relpath(path, run.dir)}:{no}: {line.strip()[:200]}")
    return hits


class LoginRelay:
    """Stands between the module and the cloud's login server on loopback and
    keeps what the server answered, so that a test learns the session keys
    and tokens handed out (to look for them in the logs)."""

    def __init__(self, run: Run, target_port: int):
        self.target_port = target_port
        self.port = run.port()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.answers = b""
        self._lock = threading.Lock()
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                c, _ = self.listener.accept()
            except OSError:
                continue
            try:
                s = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                c.close()
                continue
            threading.Thread(target=self._pump, args=(c, s, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(s, c, True), daemon=True).start()

    def _pump(self, src, dst, keep):
        try:
            while True:
                data = src.recv(4096)
                if not data:
                    break
                if keep:
                    with self._lock:
                        self.answers += data
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self._stop = True
        self.listener.close()

    def session_secrets(self, pin: str) -> list[str]:
        """sessionKey and token of every 1003 login answer seen, decrypted with
        the PIN's halves (OpenSSL's command line: the standard library has no AES)."""
        import base64
        import subprocess
        with self._lock:
            text = self.answers.decode("latin-1")
        out = []
        for m in re.finditer(r"QMZ(\{.*?\})\r\n", text):
            try:
                outer = json.loads(m.group(1))
            except ValueError:
                continue
            if outer.get("code") != 1003:
                continue
            r = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", pin[:16].encode().hex(),
                                "-iv", pin[16:32].encode().hex()],
                               input=base64.b64decode(outer["data"]), capture_output=True)
            if r.returncode != 0:
                raise HarnessError("a login answer did not decrypt with the PIN")
            inner = json.loads(r.stdout.decode())
            out += [inner[k] for k in ("sessionKey", "token") if inner.get(k)]
        return out

"""Shared harness of the end-to-end tests: real processes on loopback.

Python 3 standard library only (run it with /usr/bin/python3, which also has
Debian's Selenium for the browser test).

    from harness import Run, add_device, start_cloud, wait_until, CONSOLE_URL_RE

    with Run("my-test") as run:                 # one folder per run, all logs in it
        db = run.path("cloud.db")
        pin_file = add_device(run, None, db, "dev1", "32 characters of PIN ..........", profile=PROFILE_TEXT)
        cloud = start_cloud(run, db_path=db)    # jyb-cloud serve on free loopback ports
        dev = run.start("simdev", [os.environ["JYB_SIMDEV"], "--login", f"127.0.0.1:{cloud.login_port}",
                                   "--device-id", "dev1", "--pin-file", pin_file], stdin=subprocess.PIPE)
        api = cloud.api()
        api.wait_device("dev1")                 # polls until the API shows it online
        api.post("/api/devices/dev1/command", {"set": {"power": True}})
        req = dev.wait_for_json(lambda o: o.get("code") == 2005)
        run.assert_no_secrets([cloud.token, PIN], allow=CONSOLE_URL_RE)
    # leaving the block stops every process, also on failure

Rules it keeps for every test:
- Only loopback: ports are picked on 127.0.0.1, URLs use 127.0.0.1.
- No fixed sleeps: `wait_until` / `Proc.wait_for_line` poll a condition with a
  bound and fail with what they saw when the bound passes.
- Every process started runs in a process group of its own; `Run.close`
  stops the groups (SIGTERM, then SIGKILL after a bound) so nothing outlives
  the test, whatever way it ends; a process whose test was killed outright
  gets SIGKILL from the kernel (PR_SET_PDEATHSIG).
- Each process writes stdout and stderr to `<run folder>/<name>.log`; the
  folder is `$JYB_E2E_ARTIFACTS/<run name>` (or a temporary folder), so that a
  failed run leaves its logs behind for reading.

Environment variables the ctest registration passes (tests/e2e/CMakeLists.txt):
    JYB_CLOUD         path of jyb-cloud
    JYB_SIMDEV        path of jyb-simdev
    JYB_E2E_ARTIFACTS folder for run folders and artifacts (screenshots)
    JYB_E2E_TIMEOUT   scale factor for every bound (default 1; slower builds such
                      as asan may set 3)
"""

from __future__ import annotations

import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Callable, Iterable, Iterator, Optional

LOOPBACK = "127.0.0.1"

# Every bound of the harness is multiplied by this (slow presets raise it).
TIME_FACTOR = float(os.environ.get("JYB_E2E_TIMEOUT", "1") or "1")

# How often a condition is looked at while waiting for it.
POLL_INTERVAL = 0.02


class HarnessError(AssertionError):
    """A condition was not met within its bound, or a process misbehaved."""


_PR_SET_PDEATHSIG = 1
try:
    _LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:  # pragma: no cover - every Linux has it
    _LIBC = None


def _die_with_the_test() -> None:
    """In the child before exec: SIGKILL when the test process dies, so that
    nothing outlives a test that was killed (ctest's time-out) before its
    clean-up ran."""
    if _LIBC is not None:
        _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def bound(seconds: float) -> float:
    return seconds * TIME_FACTOR


def wait_until(cond: Callable[[], Any], timeout: float, what: str,
               on_fail: Optional[Callable[[], str]] = None) -> Any:
    """Calls `cond` until it returns a true value and returns that value.

    Fails with HarnessError after `timeout` seconds (scaled by
    JYB_E2E_TIMEOUT); `on_fail` may add what was seen to the message.
    Exceptions raised by `cond` propagate at once.
    """
    deadline = time.monotonic() + bound(timeout)
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            extra = on_fail() if on_fail else ""
            raise HarnessError(f"timed out after {bound(timeout):.1f} s waiting for {what}"
                               + (f"\n{extra}" if extra else ""))
        time.sleep(POLL_INTERVAL)


def free_port(host: str = LOOPBACK, kind: int = socket.SOCK_STREAM) -> int:
    """A port the kernel just gave out on `host` and took back."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Proc:
    """One process started by a Run; its output goes to `log_path`."""

    def __init__(self, name: str, argv: list[str], popen: subprocess.Popen, log_path: str):
        self.name = name
        self.argv = argv
        self.popen = popen
        self.log_path = log_path
        self._offset = 0      # where the next wait_for_* starts reading

    @property
    def pid(self) -> int:
        return self.popen.pid

    def running(self) -> bool:
        return self.popen.poll() is None

    def text(self) -> str:
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def lines(self) -> list[str]:
        return self.text().splitlines()

    def tail(self, n: int = 30) -> str:
        return "\n".join(f"  {self.name}| {line}" for line in self.lines()[-n:])

    def mark(self) -> None:
        """Later waits look only at output written after this call."""
        self._offset = len(self.text())

    def _new_lines(self) -> list[tuple[int, str]]:
        # Complete lines after the mark, each with the offset just past it.
        text = self.text()
        out = []
        pos = self._offset
        while True:
            nl = text.find("\n", pos)
            if nl < 0:
                break
            out.append((nl + 1, text[pos:nl].rstrip("\r")))
            pos = nl + 1
        return out

    def wait_for_line(self, pattern: str | re.Pattern, timeout: float = 10.0,
                      consume: bool = True) -> re.Match:
        """Waits for a complete output line matching `pattern` (regex search)
        after the mark and returns the match. With `consume`, the mark moves
        past that line, so that the next wait sees only later output.
        Fails at once when the process has exited without printing it."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern

        def look():
            for end, line in self._new_lines():
                m = rx.search(line)
                if m:
                    if consume:
                        self._offset = end
                    return m
            if not self.running():
                # A last look: the line may have come with the exit.
                for end, line in self._new_lines():
                    m = rx.search(line)
                    if m:
                        if consume:
                            self._offset = end
                        return m
                raise HarnessError(f"{self.name} exited with {self.popen.returncode} before printing "
                                   f"/{rx.pattern}/\n{self.tail()}")
            return None

        return wait_until(look, timeout, f"{self.name} to print /{rx.pattern}/", self.tail)

    def json_lines(self) -> list[dict]:
        """Every output line that is a JSON object (others are skipped)."""
        out = []
        for line in self.lines():
            line = line.strip()
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def wait_for_json(self, pred: Callable[[dict], bool], timeout: float = 10.0,
                      what: str = "a matching JSON line") -> dict:
        """Waits for an output line holding a JSON object for which `pred` is
        true (after the mark; the mark moves past it) and returns the object."""

        def scan():
            for end, line in self._new_lines():
                s = line.strip()
                if not s.startswith("{"):
                    continue
                try:
                    obj = json.loads(s)
                except ValueError:
                    continue
                if isinstance(obj, dict) and pred(obj):
                    self._offset = end
                    return obj
            return None

        def look():
            found = scan()
            if found is None and not self.running():
                found = scan()   # a last look: the line may have come with the exit
                if found is None:
                    raise HarnessError(f"{self.name} exited with {self.popen.returncode} before {what}\n{self.tail()}")
            return found

        return wait_until(look, timeout, f"{self.name}: {what}", self.tail)

    def send_signal(self, sig: int) -> None:
        if self.running():
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass

    def wait_exit(self, timeout: float = 10.0) -> int:
        try:
            return self.popen.wait(timeout=bound(timeout))
        except subprocess.TimeoutExpired:
            raise HarnessError(f"{self.name} still running after {bound(timeout):.1f} s\n{self.tail()}")

    def stop(self, timeout: float = 5.0) -> Optional[int]:
        """SIGTERM to the process group, SIGKILL when it has not ended within
        `timeout`; returns the exit status (negative: killed by that signal)."""
        if self.running():
            self.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=bound(timeout))
            except subprocess.TimeoutExpired:
                self.send_signal(signal.SIGKILL)
                self.popen.wait(timeout=bound(10.0))
        # Children left in the group (a shell's, say) go too.
        try:
            os.killpg(self.popen.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.close_stdin()
        return self.popen.returncode

    def close_stdin(self) -> None:
        """Closes the process's stdin when it was started with stdin=PIPE
        (jyb-simdev, for one, ends when its stdin closes)."""
        if self.popen.stdin and not self.popen.stdin.closed:
            try:
                self.popen.stdin.close()
            except BrokenPipeError:
                pass


class Run:
    """One test run: a folder for logs and artifacts, and the processes.

    Use as a context manager; `close()` stops everything started."""

    def __init__(self, name: str, root: Optional[str] = None, keep: bool = True):
        safe = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        root = root or os.environ.get("JYB_E2E_ARTIFACTS")
        self._temp = None
        if root:
            self.dir = os.path.join(os.path.abspath(root), safe)
            shutil.rmtree(self.dir, ignore_errors=True)
            os.makedirs(self.dir)
        else:
            self._temp = tempfile.mkdtemp(prefix=f"jyb-e2e-{safe}-")
            self.dir = self._temp
        self.keep = keep
        self.procs: list[Proc] = []
        self._ports: set[int] = set()
        self.failed = False

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is not None:
            self.failed = True
        self.close()

    def path(self, *parts: str) -> str:
        """A path inside the run folder."""
        return os.path.join(self.dir, *parts)

    def port(self, kind: int = socket.SOCK_STREAM) -> int:
        """A free loopback port not handed out before in this run."""
        while True:
            p = free_port(LOOPBACK, kind)
            if p not in self._ports:
                self._ports.add(p)
                return p

    def start(self, name: str, argv: list[str], env: Optional[dict] = None,
              cwd: Optional[str] = None, stdin: Any = subprocess.DEVNULL) -> Proc:
        """Starts `argv` in a process group of its own, output to <name>.log."""
        if any(p.name == name for p in self.procs):
            raise HarnessError(f"a process named {name} already exists in this run")
        log_path = self.path(f"{name}.log")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        with open(log_path, "wb") as log:
            popen = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=stdin,
                                     env=full_env, cwd=cwd or self.dir, start_new_session=True,
                                     preexec_fn=_die_with_the_test)
        proc = Proc(name, list(argv), popen, log_path)
        self.procs.append(proc)
        with open(self.path("commands.txt"), "a", encoding="utf-8") as f:
            f.write(f"{name}: {' '.join(argv)}\n")
        return proc

    def close(self) -> None:
        """Stops every process still running (newest first)."""
        for proc in reversed(self.procs):
            try:
                proc.stop()
            except Exception:  # keep stopping the others
                pass
        if self._temp and not self.failed and not self.keep:
            shutil.rmtree(self._temp, ignore_errors=True)

    def logs(self) -> list[str]:
        """Every file in the run folder that holds text output."""
        out = []
        for base, _dirs, files in os.walk(self.dir):
            for f in files:
                if f.endswith((".log", ".txt", ".jsonl", ".json")):
                    out.append(os.path.join(base, f))
        return sorted(out)

    def find_secrets(self, secrets: Iterable[str], files: Optional[Iterable[str]] = None,
                     min_len: int = 6, allow: Optional[re.Pattern | str] = None) -> list[str]:
        """Where any of `secrets` occurs in the run's logs: one text per hit,
        "file:line: which secret". Secrets shorter than `min_len` would match
        by chance and are refused. Lines matching `allow` (a regex) are not
        counted: jyb-cloud's one console URL line carries its access token
        on purpose (pass CONSOLE_URL_RE)."""
        allow_rx = re.compile(allow) if isinstance(allow, str) else allow
        wanted = []
        for s in secrets:
            if not s:
                continue
            if len(s) < min_len:
                raise HarnessError(f"a secret of {len(s)} characters is too short to look for")
            wanted.append(s)
        hits = []
        for path in (files if files is not None else self.logs()):
            with open(path, "r", encoding="utf-8", errors="replace") as f:
                for no, line in enumerate(f, 1):
                    if allow_rx is not None and allow_rx.search(line):
                        continue
                    for i, s in enumerate(wanted):
                        if s in line:
                            hits.append(f"{os.path.relpath(path, self.dir)}:{no}: secret #{i + 1}")
        return hits

    def assert_no_secrets(self, secrets: Iterable[str], files: Optional[Iterable[str]] = None,
                          allow: Optional[re.Pattern | str] = None) -> None:
        hits = self.find_secrets(secrets, files, allow=allow)
        if hits:
            raise HarnessError("secrets found in the logs:\n  " + "\n  ".join(hits))


# ---- HTTP API --------------------------------------------------------------

class ApiResult:
    def __init__(self, status: int, body: bytes, headers: dict):
        self.status = status
        self.body = body
        self.headers = headers

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8")) if self.body else None

    def __repr__(self) -> str:
        return f"<{self.status} {self.body[:200]!r}>"


class CloudApi:
    """A small client of jyb-cloud's HTTP API (urllib, loopback only)."""

    def __init__(self, base_url: str, token: Optional[str], timeout: float = 10.0):
        host = urllib.parse.urlsplit(base_url).hostname
        if host not in ("127.0.0.1", "localhost") and not (host or "").startswith("127."):
            raise HarnessError(f"refusing a non-loopback API address: {base_url}")
        self.base = base_url.rstrip("/")
        self.token = token
        self.timeout = timeout

    def request(self, method: str, path: str, body: Any = None, token: Optional[str] = "default",
                headers: Optional[dict] = None, raw: Optional[bytes] = None) -> ApiResult:
        """Any request; returns the status and body whatever the status.
        `token`: "default" uses the client's token as a Bearer header, None
        sends none, another text is sent instead."""
        tok = self.token if token == "default" else token
        h = {"Accept": "application/json"}
        if tok:
            h["Authorization"] = f"Bearer {tok}"
        data = raw
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            h["Content-Type"] = "application/json"
        if headers:
            h.update(headers)
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=bound(self.timeout)) as resp:
                return ApiResult(resp.status, resp.read(), dict(resp.headers))
        except urllib.error.HTTPError as e:
            return ApiResult(e.code, e.read(), dict(e.headers or {}))

    def _ok(self, res: ApiResult, method: str, path: str, expect: tuple) -> Any:
        if res.status not in expect:
            raise HarnessError(f"{method} {path}: HTTP {res.status}, expected {expect}: {res.body[:300]!r}")
        return res.json()

    def get(self, path: str, expect: tuple = (200,)) -> Any:
        return self._ok(self.request("GET", path), "GET", path, expect)

    def post(self, path: str, body: Any, expect: tuple = (200, 201, 202)) -> Any:
        return self._ok(self.request("POST", path, body), "POST", path, expect)

    def devices(self) -> list[dict]:
        return self.get("/api/devices")["devices"]

    def device(self, dev_id: str) -> dict:
        return self.get(f"/api/devices/{urllib.parse.quote(dev_id, safe='')}")

    def wait_device(self, dev_id: str, pred: Callable[[dict], bool] = lambda d: d.get("online"),
                    timeout: float = 20.0, what: str = "") -> dict:
        """Polls GET /api/devices/{id} until `pred` holds (default: online)."""
        last: list = [None]

        def look():
            res = self.request("GET", f"/api/devices/{urllib.parse.quote(dev_id, safe='')}")
            if res.status != 200:
                last[0] = res
                return None
            d = res.json()
            last[0] = d
            return d if pred(d) else None

        return wait_until(look, timeout, what or f"device {dev_id} in the API",
                          lambda: f"last answer: {last[0]!r}"[:2000])

    def events(self, timeout: float = 10.0) -> "EventStream":
        """Opens GET /api/events (Server-Sent Events)."""
        return EventStream(self.base, self.token, timeout)


class EventStream:
    """A Server-Sent Events reader over http.client: `next_event(pred)`."""

    def __init__(self, base: str, token: Optional[str], timeout: float):
        u = urllib.parse.urlsplit(base)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=bound(timeout))
        headers = {"Accept": "text/event-stream"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        self.conn.request("GET", "/api/events", headers=headers)
        self.resp = self.conn.getresponse()
        if self.resp.status != 200:
            body = self.resp.read(300)
            self.conn.close()
            raise HarnessError(f"GET /api/events: HTTP {self.resp.status}: {body!r}")

    def __enter__(self) -> "EventStream":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.conn.close()

    def __iter__(self) -> Iterator[tuple[str, Any]]:
        event, data = "message", []
        while True:
            raw = self.resp.readline()  # bounded by the connection's timeout
            if not raw:
                return
            line = raw.decode("utf-8", errors="replace").rstrip("\r\n")
            if line == "":
                if data:
                    text = "\n".join(data)
                    try:
                        payload = json.loads(text)
                    except ValueError:
                        payload = text
                    yield event, payload
                event, data = "message", []
            elif line.startswith(":"):
                continue
            elif line.startswith("event:"):
                event = line[6:].strip()
            elif line.startswith("data:"):
                data.append(line[5:][1:] if line[5:].startswith(" ") else line[5:])

    def next_event(self, pred: Callable[[str, Any], bool], timeout: float = 10.0) -> tuple[str, Any]:
        """The first event (name, data) for which `pred` holds, within `timeout`."""
        deadline = time.monotonic() + bound(timeout)
        seen = []
        try:
            for name, data in self:
                if pred(name, data):
                    return name, data
                seen.append(name)
                if time.monotonic() >= deadline:
                    break
        except (socket.timeout, TimeoutError):
            pass
        raise HarnessError(f"no matching event within {bound(timeout):.1f} s; saw {seen[-20:]}")


# ---- jyb-cloud ---------------------------------------------------------------

class Cloud:
    """A running jyb-cloud: its ports, console URL and access token."""

    def __init__(self, proc: Proc, login_port: int, link_port: int, http_port: int,
                 db_path: str, url: str, token: str):
        self.proc = proc
        self.login_port = login_port
        self.link_port = link_port
        self.http_port = http_port
        self.db_path = db_path
        self.url = url              # the login URL as printed, token included
        self.token = token
        self.base = f"http://{LOOPBACK}:{http_port}"

    def api(self, token: Optional[str] = "default") -> CloudApi:
        return CloudApi(self.base, self.token if token == "default" else token)


def add_device(run: Run, binary: Optional[str], db_path: str, device_id: str, pin: str,
               kxup: Optional[str] = None, name: Optional[str] = None,
               profile: Optional[str] = None, timeout: float = 30.0) -> str:
    """Registers a device in jyb-cloud's database (`jyb-cloud device add`)
    before or while the cloud runs. `pin` is the 32-character PIN, written to
    a 0600 file in the run folder whose path is returned (jyb-simdev and the
    module's settings read it from there); `profile` is the profile document's
    text, stored beside it."""
    binary = binary or os.environ.get("JYB_CLOUD")
    if not binary:
        raise HarnessError("no jyb-cloud binary: pass it or set JYB_CLOUD")
    safe = re.sub(r"[^A-Za-z0-9_.-]", "_", device_id)
    pin_file = run.path(f"{safe}.pin")
    fd = os.open(pin_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(pin + "\n")
    argv = [binary, "device", "add", device_id, "--db", db_path, "--pin-file", pin_file]
    if kxup:
        argv += ["--kxup", kxup]
    if name:
        argv += ["--name", name]
    if profile is not None:
        prof_path = run.path(f"{safe}.profile.json")
        with open(prof_path, "w", encoding="utf-8") as f:
            f.write(profile)
        argv += ["--profile", prof_path]
    log_path = run.path(f"device-add-{safe}.log")
    with open(log_path, "wb") as log:
        rc = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            timeout=bound(timeout)).returncode
    if rc != 0:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            raise HarnessError(f"jyb-cloud device add {device_id} failed with {rc}: {f.read()[-1000:]}")
    return pin_file


# The line jyb-cloud prints once at start: the console URL with the token.
CONSOLE_URL_RE = re.compile(r"(http://127\.0\.0\.1:(\d+)/\S*[?&]token=([A-Za-z0-9_\-.~%]+))")


def start_cloud(run: Run, binary: Optional[str] = None, args: Optional[list[str]] = None,
                name: str = "cloud", timeout: float = 20.0, db_path: Optional[str] = None,
                login_port: Optional[int] = None, link_port: Optional[int] = None,
                http_port: Optional[int] = None) -> Cloud:
    """Starts jyb-cloud with a fresh database in the run folder on free
    loopback ports and waits for its console URL. `args` are added to the
    command line (for example ["--verbose"] or a files folder)."""
    binary = binary or os.environ.get("JYB_CLOUD")
    if not binary:
        raise HarnessError("no jyb-cloud binary: pass it or set JYB_CLOUD")
    login_port = login_port or run.port()
    link_port = link_port or run.port()
    http_port = http_port or run.port()
    db_path = db_path or run.path(f"{name}.db")
    argv = [binary, "serve",
            "--login", f"{LOOPBACK}:{login_port}",
            "--link", f"{LOOPBACK}:{link_port}",
            "--http", f"{LOOPBACK}:{http_port}",
            "--db", db_path] + list(args or [])
    proc = run.start(name, argv)
    m = proc.wait_for_line(CONSOLE_URL_RE, timeout=timeout)
    url, port, token = m.group(1), int(m.group(2)), urllib.parse.unquote(m.group(3))
    if port != http_port:
        raise HarnessError(f"{name} printed a console URL on port {port}, expected {http_port}")
    return Cloud(proc, login_port, link_port, http_port, db_path, url, token)

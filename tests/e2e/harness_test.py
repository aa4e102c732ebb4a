"""Tests of the e2e harness with small stand-in processes (no product binary)."""

import http.server
import json
import os
import signal
import sys
import threading
import unittest

import harness
from harness import CloudApi, HarnessError, Run, wait_until

PY = sys.executable


def gone(pid: int) -> bool:
    """True when the process no longer runs (absent or a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class ProcessTests(unittest.TestCase):
    def setUp(self):
        self.e2e = Run(f"harness-{self._testMethodName}")
        self.addCleanup(self.e2e.close)

    def test_waits_for_lines_in_order_and_reads_json_lines(self):
        # The child prints, then blocks on stdin until the run closes it.
        code = ("import sys\n"
                "print('starting', flush=True)\n"
                "print('{\"event\": \"online\", \"n\": 1}', flush=True)\n"
                "print('port=4242', flush=True)\n"
                "print('{\"event\": \"online\", \"n\": 2}', flush=True)\n"
                "sys.stdin.read()\n")
        p = self.e2e.start("child", [PY, "-c", code], stdin=harness.subprocess.PIPE)
        m = p.wait_for_line(r"port=(\d+)", timeout=10)
        self.assertEqual(m.group(1), "4242")
        # The mark moved past "port=": the first JSON line is behind it.
        obj = p.wait_for_json(lambda o: o.get("event") == "online", timeout=10)
        self.assertEqual(obj["n"], 2)
        self.assertEqual([o["n"] for o in p.json_lines()], [1, 2])
        self.assertTrue(p.running())
        self.assertTrue(os.path.exists(self.e2e.path("child.log")))

    def test_a_process_that_exits_fails_the_wait_at_once(self):
        p = self.e2e.start("quitter", [PY, "-c", "print('bye'); raise SystemExit(3)"])
        with self.assertRaises(HarnessError) as cm:
            p.wait_for_line("never printed", timeout=60)
        self.assertIn("exited with 3", str(cm.exception))
        self.assertIn("bye", str(cm.exception))   # the log tail comes with it
        # What it printed before exiting is still found.
        self.assertEqual(p.wait_for_line("bye").group(0), "bye")
        q = self.e2e.start("last-words", [PY, "-c", "print('{\"done\": 1}')"])
        q.wait_exit(20)
        self.assertEqual(q.wait_for_json(lambda o: "done" in o, timeout=0), {"done": 1})

    def test_close_stops_the_whole_process_group(self):
        # A shell with a grandchild in the background.
        p = self.e2e.start("shell", ["/bin/sh", "-c", "sleep 1000 & echo child=$!; wait"])
        grandchild = int(p.wait_for_line(r"child=(\d+)").group(1))
        self.assertFalse(gone(grandchild))
        self.e2e.close()
        self.assertFalse(p.running())
        wait_until(lambda: gone(grandchild), 10, "the grandchild to end")

    def test_processes_die_with_a_test_that_was_killed(self):
        # A stand-in test process starts a child through the harness and is
        # then killed outright, so its clean-up never runs.
        code = ("import sys, harness\n"
                "r = harness.Run('harness-orphan-inner')\n"
                "p = r.start('sleeper', ['sleep', '1000'])\n"
                "print('child=%d' % p.pid, flush=True)\n"
                "sys.stdin.read()\n")
        outer = self.e2e.start("outer", [PY, "-c", code], stdin=harness.subprocess.PIPE,
                               env={"PYTHONPATH": os.path.dirname(os.path.abspath(harness.__file__))})
        child = int(outer.wait_for_line(r"child=(\d+)").group(1))
        os.kill(outer.pid, signal.SIGKILL)
        outer.popen.wait()
        wait_until(lambda: gone(child), 10, "the orphan to be killed")

    def test_a_process_that_ignores_sigterm_is_killed(self):
        code = ("import signal, sys\n"
                "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                "print('armed', flush=True)\n"
                "sys.stdin.read()\n")
        p = self.e2e.start("stubborn", [PY, "-c", code], stdin=harness.subprocess.PIPE)
        p.wait_for_line("armed")
        self.assertEqual(p.stop(timeout=0), -signal.SIGKILL)

    def test_names_are_unique_and_ports_distinct(self):
        self.e2e.start("a", [PY, "-c", "pass"])
        with self.assertRaises(HarnessError):
            self.e2e.start("a", [PY, "-c", "pass"])
        ports = {self.e2e.port() for _ in range(20)}
        self.assertEqual(len(ports), 20)

    def test_wait_until_returns_the_value_or_fails_with_what_it_saw(self):
        box = iter([None, 0, "x"])
        self.assertEqual(wait_until(lambda: next(box), 10, "a value"), "x")
        with self.assertRaises(HarnessError) as cm:
            wait_until(lambda: None, 0, "nothing", on_fail=lambda: "seen: zero")
        self.assertIn("nothing", str(cm.exception))
        self.assertIn("seen: zero", str(cm.exception))


class SecretScanTests(unittest.TestCase):
    def test_finds_each_secret_by_file_and_line(self):
        with Run("harness-secrets") as run:
            with open(run.path("cloud.log"), "w") as f:
                f.write("start\nconsole: http://127.0.0.1:8000/?token=Tok3nTok3n\nkey is SeSsIoNkEy123456\n")
            with open(run.path("dev.log"), "w") as f:
                f.write("nothing here\nTok3nTok3n again\n")
            hits = run.find_secrets(["Tok3nTok3n", "SeSsIoNkEy123456", "absent-secret"])
            self.assertEqual(hits, ["cloud.log:2: secret #1", "cloud.log:3: secret #2", "dev.log:2: secret #1"])
            # The console URL line may carry the token; other lines may not.
            hits = run.find_secrets(["Tok3nTok3n"], allow=harness.CONSOLE_URL_RE)
            self.assertEqual(hits, ["dev.log:2: secret #1"])
            with self.assertRaises(HarnessError):
                run.assert_no_secrets(["SeSsIoNkEy123456"])
            with self.assertRaises(HarnessError):
                run.find_secrets(["abc"])   # too short to look for


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer good-token":
            body = b'{"error":"no"}'
            self.send_response(401)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path == "/api/events":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            self.wfile.write(b": keep-alive\n\n"
                             b"event: device\ndata: {\"id\":\"d1\"}\n\n"
                             b"event: frame\ndata: {\"device\":\"d1\",\n"
                             b"data: \"code\":2006}\n\n")
            self.wfile.flush()
            return
        body = json.dumps({"devices": [{"id": "d1", "online": True}]}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ApiTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def test_token_and_status(self):
        api = CloudApi(self.base, "good-token")
        self.assertEqual(api.devices(), [{"id": "d1", "online": True}])
        self.assertEqual(api.request("GET", "/api/devices", token=None).status, 401)
        self.assertEqual(api.request("GET", "/api/devices", token="bad-token").status, 401)
        with self.assertRaises(HarnessError):
            CloudApi(self.base, "bad-token").devices()

    def test_events_are_parsed_across_data_lines(self):
        with CloudApi(self.base, "good-token").events() as ev:
            name, data = ev.next_event(lambda n, d: n == "frame")
        self.assertEqual(data, {"device": "d1", "code": 2006})

    def test_only_loopback_addresses(self):
        for url in ("http://192.168.1.1:80", "http://example.com", "http://10.0.0.1:8000"):
            with self.assertRaises(HarnessError):
                CloudApi(url, "t")
        CloudApi("http://127.0.0.2:80", "t")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The soak run (bench/soak.py) kept working: a short one of the real programs
on loopback, with every kind of disturbance, line noise, reports and commands;
every check of the soak must hold (no report lost while online, every command
answered, heap back to its level, every process alive, the device online at
the end, no sanitizer report, no secret in a log).

The module's and cloud's clock run at JYB_TIME_SCALE (50 by default), divided
by the harness's time factor on slow builds (sanitizers), which run half an hour
of the clock instead of an hour.
"""

import os
import sys
import unittest

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import soak  # noqa: E402


class Soak(unittest.TestCase):

    def test_short_soak_holds_every_check(self):
        scale = float(os.environ.get("JYB_TIME_SCALE", "50")) / harness.TIME_FACTOR
        hours = max(0.5, 1.0 / harness.TIME_FACTOR)
        a = soak.parse_args(["--name", "soak", "--seed", os.environ.get("JYB_SOAK_SEED", "7"),
                             "--hours", f"{hours:g}", "--scale", f"{scale:g}",
                             "--disturb-every", "250", "--heap-sample-every", f"{hours * 3600 / 16:g}",
                             "--heap-every", "5"])
        fig, failures = soak.soak(a)
        print(fig, file=sys.stderr)
        self.assertEqual(failures, [])
        self.assertGreaterEqual(sum(fig["disturbances"].values()), 2, fig["disturbances"])
        self.assertGreaterEqual(fig["reconnects"], 1, "a link loss or a cloud restart was survived")
        # A quarter of the reports and commands at least went out undisturbed and came through.
        self.assertGreater(fig["reports_counted"], hours * 3600 / 5 / 4)
        self.assertGreater(fig["commands_answered_ok"], hours * 3600 / 20 / 4)
        self.assertGreaterEqual(fig["heap_samples"], 8)


if __name__ == "__main__":
    unittest.main(verbosity=2)

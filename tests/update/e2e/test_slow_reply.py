#!/usr/bin/python3
"""End-to-end: the real program reading a reply that trickles in for longer than a progress
interval says how far it got, in its log and, with -v, on the console, and still installs what
came."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

# A server list; with the signature object at its head the reply is about 1.7 KiB, which at 100
# bytes a second takes about 17 s.
SERVERS = "".join("Address=10.1.1.%d:80|TimeZone=+8\n" % i for i in range(1, 11))
RATE = 100


class SlowReply(ProgramTestCase):
    def test_progress_while_the_reply_trickles_in(self):
        dist = self.start(DistServer({"objects": [{"type": "QOBI", "firmware": "00000000",
                                                   "version": version("000", "00"),
                                                   "data": SERVERS, "flags": 0}],
                                      "fault": "trickle", "trickle_bytes": RATE,
                                      "trickle_interval": 1.0}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        progress = messages("INFO", "receive_progress")
        # One line at 10 s; none once the whole reply is in.
        self.assertEqual(len(progress), 1, progress)
        m = re.fullmatch(r"Received (\d+) of (\d+) KiB \((\d+)%\) at (\d+) bit/s", progress[0])
        self.assertIsNotNone(m, progress[0])
        got, announced, percent, rate = (int(g) for g in m.groups())
        self.assertLessEqual(got, announced)
        self.assertTrue(0 < percent < 100, progress[0])
        # RATE bytes a second, the HTTP header's among them: 9 to 11 pieces in 10 s.
        self.assertGreaterEqual(rate, RATE * 8 * 8 // 10)
        self.assertLessEqual(rate, RATE * 8 * 11 // 10)
        self.assertIn(progress[0], result.stdout.decode(errors="replace"))
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                      messages("INFO", "comp_update"))
        self.assertEqual(messages("EROR"), [])


if __name__ == "__main__":
    unittest.main()

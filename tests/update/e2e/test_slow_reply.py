#!/usr/bin/python3
"""End-to-end: the real program reading a reply that trickles in for longer than a progress
interval says how far it got, in its log and, with -v, on the console, and still installs what
came; a reply that would keep just above the minimum rate for a day and a half ends when the
attempt has used up its time (--max-time), and the next server is tried; so does an attempt
whose TLS server or proxy never answers the connection."""
import os
import re
import socket
import sys
import time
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



class MaxTime(ProgramTestCase):
    def test_a_huge_reply_above_the_floor_ends_at_the_attempts_time(self):
        qobi = {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
                "data": "Address=10.1.1.1:80|TimeZone=+8\n", "flags": 0}
        # 1 GiB announced, 9 KiB/s sent: above the floor of 8 KiB/s for about 32 hours.
        slow = self.start(DistServer({"objects": [qobi], "fault": "trickle_huge",
                                      "total_length": 1 << 30, "trickle_bytes": 2304,
                                      "trickle_interval": 0.25}))
        good = self.start(DistServer({"objects": [qobi]}))
        self.start(ConfigService({3: system_section("127.0.0.1", slow.port, good.port)}))
        started = time.monotonic()
        result = run_update("-v", "--max-time", "60")
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        # About a minute, and not the time the floor would allow.
        self.assertGreaterEqual(elapsed, 59, messages("EROR"))
        self.assertLess(elapsed, 90)

        errors = messages("EROR")
        budget = [m for m in errors if "--max-time" in m]
        self.assertEqual(len(budget), 1, errors)
        m = re.fullmatch(r"The attempt used up its time of 60 s \(--max-time\): ([\d.]+) of "
                         r"1024\.0 MiB in (\d+) s \((\d+) kbit/s\)", budget[0])
        self.assertIsNotNone(m, budget[0])
        self.assertAlmostEqual(float(m.group(1)), 9 * 60 / 1024, delta=0.15)
        self.assertIn(int(m.group(2)), range(55, 61))
        self.assertIn(budget[0].encode(), result.stdout)
        # The attempt failed on that bound alone; the next server answered.
        self.assertEqual(errors, [
            budget[0],
            "Failed to read from remote server: attempt took longer than its time allows",
            "Failed to download components: attempt took longer than its time allows"])
        self.assertEqual(len(good.requests()), 1)
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                      messages("INFO", "comp_update"))

    def test_a_silent_peer_in_the_connect_phase_ends_at_the_attempts_time(self):
        """A TLS server, and a proxy, that take the connection and then say nothing: each
        attempt ends at --max-time, not at the 60 s limit of a step, with a line that says the
        attempt's time ended it, and the next server is tried."""
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # connections complete in the kernel and are never answered
        port = silent.getsockname()[1]
        self.addCleanup(silent.close)
        proxy = ('proxy { update: true type: "http" address: "127.0.0.1" port: %d }' % port)
        cases = [
            # (the settings, the step the time ran out in)
            (system_section("127.0.0.1", port, port, tls=True), "TLS handshake"),
            (system_section("127.0.0.1", 9, 9, extra=proxy), "connection through the proxy"),
        ]
        for settings, step in cases:
            with self.subTest(step=step):
                self.setUp()
                self.start(ConfigService({3: settings}))
                started = time.monotonic()
                result = run_update("--max-time", "2")
                elapsed = time.monotonic() - started
                self.assertEqual(result.returncode, 0, result.stderr)
                # Two attempts of 2 s each; a step's own limit would have taken a minute each.
                self.assertLess(elapsed, 40, messages("EROR"))
                errors = messages("EROR")
                ended = "The attempt used up its time of 2.0 s (--max-time) in the " + step
                self.assertEqual(errors.count(ended), 2, errors)
                self.assertEqual(errors.count(
                    "Failed to connect: attempt took longer than its time allows"), 2, errors)
                self.tearDown()


if __name__ == "__main__":
    unittest.main()

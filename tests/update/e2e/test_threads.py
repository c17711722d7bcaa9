#!/usr/bin/python3
"""The real program when the system refuses one of its threads: each of its first thread
creations refused in turn by a preloaded library, the run ends in bounded time with a line that
says why, and the next start runs normally (the single-instance lock was let go)."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

REFUSE_THREAD_LIB = os.environ["VLK_REFUSE_THREAD_LIB"]
# Far above a run against local peers, far below "for ever".
BOUND_SECONDS = 20
AGAIN = os.strerror(11)

# Threads in the order the program asks for them: the SIGTERM watch's (without it the run goes
# on, SIGTERM keeping its default action), the run's and the monitor's, then for each reading of
# the configuration the trial thread and the messaging library's own worker.
CASES = [
    # (refused, exit code, line in the log, line on standard error)
    (1, 0, "Failed to create SIGTERM watch thread: " + AGAIN, None),
    (2, 1, "Failed to create update thread: " + AGAIN, None),
    (3, 1, "Failed to create update thread: " + AGAIN, None),
    (4, 0, "Failed to retrieve client attributes and config",
     "Cannot start a thread for the messaging library: " + AGAIN),
    (5, 1, None, "The messaging library failed while opening a socket; the program ends."),
    (6, 0, None, "Cannot start a thread for the messaging library: " + AGAIN),
]
# The threads after those: the later readings of the configuration (the server is given by its
# address, which is converted, never looked up, so no lookup takes a thread). Which is which
# depends on how many readings a run makes; every one of them ends the run in bounded time with
# a line, in the log or on standard error, that names the refusal.
LATER = range(7, 10)
BACKSTOP = "The messaging library failed while opening a socket; the program ends."


class RefusedThreads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()

    def setUp(self):
        reset_state()
        self.dist = DistServer({"objects": []})
        self.config = ConfigService({3: system_section("127.0.0.1", self.dist.port, self.dist.port)})

    def tearDown(self):
        self.config.stop()
        self.dist.stop()

    def run_refusing(self, call):
        env = dict(os.environ, LD_PRELOAD=REFUSE_THREAD_LIB, VLK_REFUSE_THREAD=str(call))
        try:
            return subprocess.run([PROGRAM, "-v"], capture_output=True, env=env,
                                  timeout=BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the run with thread %d refused did not end within %d s"
                      % (call, BOUND_SECONDS))

    def test_each_of_the_first_threads_refused(self):
        for call, code, logged, said in CASES:
            with self.subTest(refused=call):
                reset_state()
                result = self.run_refusing(call)
                err = result.stderr.decode(errors="replace")
                self.assertIn("refuse_thread: refused thread %d" % call, err)
                self.assertEqual(result.returncode, code, err)
                if logged is not None:
                    self.assertIn(logged, messages("EROR"))
                if said is not None:
                    self.assertIn(said, err)
                self.assert_next_start_runs()

    def test_later_threads_refused(self):
        for call in LATER:
            with self.subTest(refused=call):
                reset_state()
                result = self.run_refusing(call)
                err = result.stderr.decode(errors="replace")
                self.assertIn("refuse_thread: refused thread %d" % call, err)
                self.assertIn(result.returncode, (0, 1), err)
                out = result.stdout.decode(errors="replace")
                self.assertTrue(AGAIN in out or AGAIN in err or BACKSTOP in err, out + err)
                self.assert_next_start_runs()

    def assert_next_start_runs(self):
        # The lock went with the process: a normal start runs to its exchange.
        asked = len(self.dist.requests())
        after = run_update("-v", timeout=BOUND_SECONDS)
        self.assertEqual(after.returncode, 0, after.stdout + after.stderr)
        self.assertNotIn(b"Another instance", after.stdout)
        self.assertEqual(len(self.dist.requests()), asked + 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""End-to-end runs of the update program as a fleet sees it: a distribution server that asks
to wait (429 and 503, with and without Retry-After, over plain HTTP and TLS), the status record
every run leaves, `update --status` as any user, and the start spread of --random-delay."""
import calendar
import ctypes
import hashlib
import json
import os
import re
import signal
import socket
import struct
import select
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

RECORD = "/var/lib/velkarin/update-status.json"
LOCK = "/var/run/velkarin/update.pid"
DISK_AREA = "/var/lib/velkarin/update"


def read_record():
    with open(RECORD) as f:
        return json.load(f)


def utc(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def http_date(when):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(when))


STAMP = re.compile(r"^(?P<when>\d{8} \d\d:\d\d:\d\d)\.\d{3} TZ=(?P<sign>[+-])(?P<hh>\d\d)(?P<mm>\d\d) ")


def logged_at(prefix):
    """The whole seconds since the epoch at which the program wrote each log line whose message
    starts with `prefix`, by the line's own time stamp."""
    found = []
    with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
        for raw in f.read().splitlines():
            line, stamp = LINE.match(raw), STAMP.match(raw)
            if line and stamp and line["message"].startswith(prefix):
                offset = (int(stamp["hh"]) * 3600 + int(stamp["mm"]) * 60) * (
                    -1 if stamp["sign"] == "-" else 1)
                found.append(calendar.timegm(time.strptime(stamp["when"], "%Y%m%d %H:%M:%S"))
                             - offset)
    return found


def section(port, failoverport, tls):
    """The system section: the two ports of 127.0.0.1 alone, over TLS without OCSP (the peer
    staples none) or plain HTTP."""
    return ("update { use_custom_server: true server: \"127.0.0.1\" port: %d failoverport: %d "
            "fail_over_to_qob: false use_legacy_qob: %d ocsp_mode: 0 }"
            % (port, failoverport, 0 if tls else 1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample(scraped, name):
    """The value of the one sample of `name` in a scrape."""
    values = [float(line.split()[1]) for line in scraped.splitlines()
              if line.startswith(name + " ")]
    assert len(values) == 1, (name, values)
    return values[0]


class LockHolder:
    """Another instance, as far as the lock tells: a process that holds the program's lock
    while the block runs."""

    def __enter__(self):
        self.proc = subprocess.Popen(
            [PYTHON, "-c",
             "import fcntl,os,time\n"
             "fd=os.open('/var/run/velkarin/update.pid', os.O_RDWR|os.O_CREAT, 0o600)\n"
             "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
             "print('locked', flush=True)\n"
             "time.sleep(60)\n"], stdout=subprocess.PIPE)
        if self.proc.stdout.readline() != b"locked\n":
            self.__exit__()
            raise RuntimeError("the lock holder did not take the lock")
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class OpenGate:
    """Every open of one file asks this gate first (fanotify's FAN_OPEN_PERM), and waits until it
    is let through: a test can act between two opens of a running program."""
    FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_OPEN_PERM, FAN_ALLOW = 1, 4, 1, 0x10000, 1
    EVENT = struct.Struct("<IBBHQii")  # struct fanotify_event_metadata

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLOEXEC | self.FAN_CLASS_CONTENT, os.O_RDONLY)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, self.FAN_OPEN_PERM, -100,
                              path.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "fanotify_mark " + path)

    def opens(self, running):
        """(the opener's pid, the let-through) of each open asked, while running() holds."""
        while running():
            if not select.select([self.fd], [], [], 0.05)[0]:
                continue
            data = os.read(self.fd, 4096)
            for at in range(0, len(data), self.EVENT.size):
                _, _, _, _, _, fd, pid = self.EVENT.unpack_from(data, at)
                yield pid, lambda fd=fd: self.allow(fd)

    def allow(self, fd):
        os.write(self.fd, struct.pack("<iI", fd, self.FAN_ALLOW))
        os.close(fd)

    def close(self):
        os.close(self.fd)


class FleetBase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        for name in os.listdir("/var/lib/velkarin") if os.path.isdir("/var/lib/velkarin") else []:
            path = os.path.join("/var/lib/velkarin", name)
            if name.startswith(".tmp-") or name == "update-status.json":
                os.unlink(path)


class AskedToWait(FleetBase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = make_server_pki(tempfile.mkdtemp(prefix="pki-"))

    def test_long_waits_are_kept_and_obeyed(self):
        """A request to wait beyond ten minutes ends the exchange; the server's "not before"
        time is kept, capped at an hour over plain HTTP and a day over TLS, and later runs leave
        the server alone with one line."""
        cases = [
            # (tls, status, Retry-After as sent, seconds expected)
            (False, 429, "3600", 3600),
            (False, 503, "86400", 3600),
            (True, 429, "7200", 7200),
            (True, 503, "200000", 86400),
            (False, 429, "+5400 date", 3600),
            (True, 503, "+5400 date", 5400),
        ]
        for tls, status, retry_after, expected in cases:
            with self.subTest(tls=tls, status=status, retry_after=retry_after):
                self.setUp()
                sent_date = None
                if retry_after.endswith(" date"):
                    ahead = int(retry_after.split()[0])
                    sent_date = int(time.time()) + ahead
                    retry_after = http_date(sent_date)
                dist = self.start(DistServer(
                    {"ask_to_wait": {"status": status, "retry_after": retry_after}},
                    tls=self.pki if tls else None))
                # The same server twice in the list, as a custom server with its fail-over port.
                self.start(ConfigService({3: section(dist.port, dist.port, tls)}))
                for run in range(3):
                    result = run_update()
                    self.assertEqual(result.returncode, 0)
                    if run == 0:
                        started = utc(read_record()["run_start"])
                # One connection in three runs.
                self.assertEqual(len(dist.requests()), 1)
                name = "127.0.0.1:%d" % dist.port
                waits = [m for m in messages("WARN", "comp_update")
                         if m.startswith("Server %s asks to wait until " % name)]
                self.assertEqual(len(waits), 1, messages())
                until = utc(waits[0].rsplit(" ", 1)[1])
                if sent_date is not None and expected == ahead:
                    # A date within the cap is kept as the server wrote it.
                    self.assertEqual(until, sent_date)
                else:
                    # Counted from the program's own clock as the reply came: after the first
                    # run's start, as its record says, and no later than the line that says so,
                    # by the line's time stamp. (A loaded machine can take seconds between
                    # this test's clock and either.)
                    asked_at = logged_at("Server %s asks to wait until " % name)
                    self.assertEqual(len(asked_at), 1)
                    self.assertTrue(started + expected <= until <= asked_at[0] + expected,
                                    (until - started, asked_at[0] - started, expected))
                skips = [m for m in messages("INFO", "comp_update")
                         if m.startswith("Skipping server %s until " % name)]
                self.assertEqual(len(skips), 5)  # the second entry of run 1, both of runs 2, 3
                # The status line and Retry-After, in the reply's log line.
                # (The log file writes a line break inside a message as "\n".)
                shown = [m for m in messages("INFO") if m.startswith("HTTP response:\\n")]
                self.assertEqual(len(shown), 1)
                self.assertIn("HTTP/1.1 %d " % status, shown[0])
                self.assertIn("\\nRetry-After: " + retry_after, shown[0])
                record = read_record()
                self.assertEqual(record["outcome"], "asked_to_wait")
                self.assertEqual(record["failed_runs_in_a_row"], 3)
                self.assertEqual(record["failure"]["message"], "server asks to wait")
                self.assertEqual(record["servers"], [
                    {"server": name, "not_before": waits[0].rsplit(" ", 1)[1],
                     "asked_to_wait_in_a_row": 1}])
                self.tearDown()

    def test_short_wait_is_served_within_the_run(self):
        """Retry-After of a second: the run sleeps it out (plus up to 30 s) and the server
        answers the second try."""
        for tls in (False, True):
            with self.subTest(tls=tls):
                self.setUp()
                dist = self.start(DistServer(
                    {"ask_to_wait": {"status": 429, "retry_after": "1", "count": 1},
                     "objects": []}, tls=self.pki if tls else None))
                other = self.start(DistServer({"objects": []}, tls=self.pki if tls else None))
                self.start(ConfigService({3: section(dist.port, other.port, tls)}))
                started = time.monotonic()
                result = run_update(timeout=90)
                took = time.monotonic() - started
                self.assertEqual(result.returncode, 0)
                self.assertEqual(len(dist.requests()), 2)
                self.assertEqual(len(other.requests()), 0)
                again = [m for m in messages("INFO", "comp_update")
                         if m.startswith("Trying server 127.0.0.1:%d again in " % dist.port)]
                self.assertEqual(len(again), 1)
                slept = int(again[0].split(" in ")[1].split()[0])
                self.assertTrue(1 <= slept <= 31, slept)
                self.assertGreaterEqual(took, slept - 0.5)
                record = read_record()
                self.assertEqual(record["outcome"], "up_to_date")
                self.assertEqual(record["exchange"]["server"], "127.0.0.1:%d" % dist.port)
                self.assertEqual(record["exchange"]["transport"], "tls" if tls else "http")
                self.assertEqual(record["servers"][0]["not_before"], None)
                self.tearDown()

    def test_sigterm_cuts_the_wait_short(self):
        """Without Retry-After the back-off draws at least a minute: SIGTERM during it ends the
        run at once, as SIGTERM ends a process, with the record of the run written, the
        server's wait in it."""
        dist = self.start(DistServer({"ask_to_wait": {"status": 503}}))
        other = self.start(DistServer({"objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, other.port)}))
        with running() as proc:
            wait_for(lambda: any(m.startswith("Trying server 127.0.0.1:%d again in " % dist.port)
                                 for m in messages()), timeout=20, what="the in-run wait")
            time.sleep(0.2)
            proc.send_signal(signal.SIGTERM)
            started = time.monotonic()
            code = proc.wait(timeout=20)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(code, -signal.SIGTERM)
        self.assertIn("Update run stopped by SIGTERM", messages("WARN"))
        self.assertEqual(len(other.requests()), 0)
        record = read_record()
        self.assertEqual(record["outcome"], "interrupted")
        wait = utc(record["servers"][0]["not_before"]) - utc(record["run_start"])
        self.assertTrue(60 <= wait <= 121, wait)

    def test_stored_waits_years_ahead_are_cut_to_a_day(self):
        """Waits stored while the clock was 3 and 10 years ahead: the next run cuts each to a day
        from now, with one line each, and keeps the cut time."""
        dist = self.start(DistServer({"objects": []}))
        other = self.start(DistServer({"objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, other.port)}))
        now = int(time.time())
        stored = {}
        for port, years in ((dist.port, 3), (other.port, 10)):
            stored["127.0.0.1:%d" % port] = time.strftime(
                "%Y-%m-%dT%H:%M:%SZ", time.gmtime(now + years * 365 * 86400))
        with open(RECORD, "w") as f:
            json.dump({"schema_version": 1, "run_start": None, "run_end": None,
                       "outcome": "asked_to_wait", "failure": None, "exchange": None,
                       "last_success": None, "failed_runs_in_a_row": 1, "components": [],
                       "servers": [{"server": name, "not_before": when,
                                    "asked_to_wait_in_a_row": 1}
                                   for name, when in stored.items()]}, f)
        os.chmod(RECORD, 0o644)
        self.assertEqual(run_update().returncode, 0)
        after = int(time.time())
        cut = [m for m in messages("WARN", "status_record") if m.startswith("Stored wait of ")]
        self.assertEqual(len(cut), 2, messages())
        record = read_record()
        for line, (name, when) in zip(cut, stored.items()):
            head = "Stored wait of server %s until %s is beyond 24 h from now: cut to " % (
                name, when)
            self.assertTrue(line.startswith(head), line)
            until = utc(line[len(head):])
            self.assertTrue(now + 86400 <= until <= after + 86400, until - now)
            self.assertIn({"server": name, "not_before": line[len(head):],
                           "asked_to_wait_in_a_row": 1}, record["servers"])
        self.assertEqual(len(dist.requests()) + len(other.requests()), 0)
        self.assertEqual(record["outcome"], "asked_to_wait")


class Interrupted(FleetBase):
    def test_sigterm_during_a_download_leaves_the_record_of_the_run(self):
        """SIGTERM while the response is awaited (what systemctl stop, a shutdown and the unit's
        time-out send): the record and the metrics of that run say "interrupted", and the process
        ends as SIGTERM ends it."""
        directory = tempfile.mkdtemp(prefix="textfile-")
        dist = self.start(DistServer({"objects": [], "fault": "delay_body", "delay": 60}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        started = time.time()
        with running("--metrics-dir", directory) as proc:
            wait_for(lambda: len(dist.requests()) == 1, timeout=20, what="the request")
            time.sleep(0.3)
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=20)
        self.assertEqual(code, -signal.SIGTERM)
        self.assertIn("Update run stopped by SIGTERM", messages("WARN"))
        record = read_record()
        self.assertEqual(record["outcome"], "interrupted")
        self.assertEqual(record["failure"], {"category": "update", "code": 108,
                                             "message": "run stopped by SIGTERM"})
        self.assertGreaterEqual(utc(record["run_start"]), int(started) - 1)
        self.assertGreaterEqual(utc(record["run_end"]), utc(record["run_start"]))
        self.assertEqual(record["failed_runs_in_a_row"], 1)
        with open(os.path.join(directory, "velkarin_update.prom")) as f:
            text = f.read()
        self.assertIn('velkarin_update_outcome{outcome="interrupted"} 1\n', text)
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # What the plugin then says of it.
        result = run_update("--status", user=65534)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout.decode().split("\n")[0],
                         "CRITICAL: no successful update on record, last run interrupted | "
                         "last_success_age=U;10800;86400;0 failed_runs=1;;;0")
        self.assertIn("\nFailure: run stopped by SIGTERM (update 108)\n", result.stdout.decode())


class StatusRecord(FleetBase):
    def test_every_outcome_leaves_a_record(self):
        self.assertFalse(os.path.exists(RECORD))
        # No configuration service: the run cannot begin.
        self.assertEqual(run_update().returncode, 0)
        record = read_record()
        self.assertEqual(record["outcome"], "startup_failed")
        self.assertEqual(record["failure"]["category"], "update")
        self.assertEqual(record["failure"]["message"], "failed to get config")
        self.assertEqual(record["last_success"], None)
        st = os.lstat(RECORD)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o644))

        # Every server fails.
        config = self.start(ConfigService({3: system_section("127.0.0.1", 1, 1)}))
        self.assertEqual(run_update().returncode, 0)
        record = read_record()
        self.assertEqual(record["outcome"], "servers_failed")
        self.assertEqual(record["failed_runs_in_a_row"], 2)
        self.assertEqual(record["exchange"], None)
        config.stop()

        # Success, then another instance holding the lock.
        dist = self.start(DistServer({"params": [["PEER_IP", "203.0.113.7"]], "objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        self.assertEqual(run_update().returncode, 0)
        record = read_record()
        self.assertEqual(record["outcome"], "up_to_date")
        self.assertEqual(record["failed_runs_in_a_row"], 0)
        self.assertEqual(record["failure"], None)
        self.assertEqual(record["exchange"]["server"], "127.0.0.1:%d" % dist.port)
        self.assertEqual(record["exchange"]["proxy"], "none")
        self.assertGreater(record["exchange"]["bytes_received"], 64)
        self.assertEqual(record["last_success"], record["run_end"])
        success = record["last_success"]
        with LockHolder():
            self.assertEqual(run_update().returncode, 1)
        record = read_record()
        self.assertEqual(record["outcome"], "already_running")
        self.assertEqual(record["last_success"], success)
        self.assertEqual(record["failed_runs_in_a_row"], 1)

    def test_install_failure_and_components(self):
        dist = self.start(DistServer({"objects": [
            {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
             "data": "Address=10.1.1.1:80|TimeZone=+8\n", "flags": 65537}]}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        run_update()
        record = read_record()
        self.assertEqual(record["outcome"], "updated")
        self.assertEqual([(c["id"], c["last_error"]) for c in record["components"]],
                         [("00000000QOBI00000", "")])
        self.assertEqual(record["components"][0]["last_install"], record["run_end"])
        # Where the run keeps what it receives: on disk when /tmp is memory, as in the sandbox.
        area = "/tmp/.velkarin/update"
        for line in messages("INFO", "work_dir"):
            if line.startswith("Work area on disk: "):
                area = line[len("Work area on disk: "):].split(" (")[0]
        installed = record["components"][0]["last_install"]

        # The work area has no room for the signed data: the exchange fails before the objects
        # are read, and no install is tried, so the component keeps its last install and has no
        # error.
        dist.configure({"objects": [
            {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
             "data_size": 1 << 20, "flags": 65537}]})
        os.makedirs(area, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "vlk-work", area],
                       check=True)
        try:
            run_update()
            left = os.listdir(area)
        finally:
            subprocess.run(["umount", area], check=True)
        self.assertEqual(left, [])
        record = read_record()
        self.assertEqual(record["outcome"], "servers_failed", messages("EROR"))
        self.assertEqual(record["failure"]["message"], "not enough space")
        self.assertEqual([(c["id"], c["last_install"], c["last_error"])
                          for c in record["components"]],
                         [("00000000QOBI00000", installed, "")])
        self.assertEqual(record["failed_runs_in_a_row"], 1)
        self.assertIn("Failed to download components: not enough space", messages("EROR"))

        # The component's work directory cannot be emptied (something is mounted on it): the
        # install fails, the error is kept and the last install stays.
        dist.configure({"objects": [
            {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
             "data": "Address=10.1.1.2:80|TimeZone=+8\n", "flags": 65537}]})
        work_dir = os.path.join(area, "00000000QOBI00000")
        os.makedirs(work_dir, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "vlk-work", work_dir],
                       check=True)
        try:
            run_update()
        finally:
            subprocess.run(["umount", work_dir], check=True)
        record = read_record()
        self.assertEqual(record["outcome"], "install_failed", messages("EROR"))
        self.assertEqual(record["components"][0]["last_error"], os.strerror(16))  # EBUSY
        self.assertEqual(record["components"][0]["last_install"], installed)
        self.assertEqual(record["failure"]["message"], os.strerror(16))
        self.assertEqual(record["failed_runs_in_a_row"], 2)
        self.assertIn("Failed to save object data for 'QOBI Server List' (00000000QOBI00000): "
                      + os.strerror(16), messages("EROR"))

    def test_a_link_at_the_record_is_replaced_not_followed(self):
        with open("/tmp/victim", "w") as f:
            f.write("keep\n")
        os.symlink("/tmp/victim", RECORD)
        run_update()
        with open("/tmp/victim") as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertTrue(stat.S_ISREG(os.lstat(RECORD).st_mode))
        self.assertEqual(read_record()["outcome"], "startup_failed")


class Metrics(FleetBase):
    """The metrics file, read by the real node_exporter's textfile collector over HTTP on
    loopback, and checked by promtool."""

    def scrape(self, directory):
        port = free_port()
        exporter = self.start(Process(
            ["prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + directory,
             "--web.listen-address=127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        body = []

        def fetched():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                            timeout=2) as reply:
                    body.append(reply.read().decode())
                return True
            except OSError:
                return False
        wait_for(fetched, timeout=20, what="node_exporter")
        exporter.stop()
        return body[0]

    def test_node_exporter_and_promtool_read_the_metrics(self):
        directory = tempfile.mkdtemp(prefix="textfile-")
        dist = self.start(DistServer({"objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        self.assertEqual(run_update("--metrics-dir", directory).returncode, 0)
        path = os.path.join(directory, "velkarin_update.prom")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertEqual(sorted(os.listdir(directory)), ["velkarin_update.prom"])
        with open(path) as f:
            text = f.read()
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, b"")

        record = read_record()
        scraped = self.scrape(directory)
        self.assertIn("node_textfile_scrape_error 0", scraped)
        self.assertIn('velkarin_update_outcome{outcome="up_to_date"} 1', scraped)
        self.assertIn('velkarin_update_outcome{outcome="servers_failed"} 0', scraped)
        self.assertIn("velkarin_update_failed_runs 0", scraped)
        self.assertEqual(sample(scraped, "velkarin_update_last_success_timestamp_seconds"),
                         utc(record["last_success"]))

        # A failed run keeps the last success and counts itself; without --metrics-dir no file
        # is touched.
        os.unlink(path)
        dist.configure({"ask_to_wait": {"status": 429, "retry_after": "7200"}})
        run_update()
        self.assertFalse(os.path.exists(path))
        run_update("--metrics-dir", directory)
        scraped = self.scrape(directory)
        self.assertIn("node_textfile_scrape_error 0", scraped)
        self.assertIn('velkarin_update_outcome{outcome="asked_to_wait"} 1', scraped)
        self.assertIn("velkarin_update_failed_runs 2", scraped)
        self.assertEqual(sample(scraped, "velkarin_update_last_success_timestamp_seconds"),
                         utc(record["last_success"]))
        self.assertGreater(sample(scraped, "velkarin_update_last_run_timestamp_seconds"),
                           utc(record["last_success"]) - 1)


class Status(FleetBase):
    def write(self, record):
        with open(RECORD + ".new", "w") as f:
            json.dump(record, f)
        os.chmod(RECORD + ".new", 0o644)
        os.replace(RECORD + ".new", RECORD)

    def record(self, age):
        now = int(time.time())
        stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - age))
        return {"schema_version": 1, "run_start": stamp, "run_end": stamp,
                "outcome": "up_to_date", "failure": None, "exchange": None,
                "last_success": stamp, "failed_runs_in_a_row": 0, "components": [],
                "servers": []}

    def test_exit_codes_as_any_user_without_lock_or_writes(self):
        # Another instance holds the lock: --status does not care.
        with LockHolder():
            result = run_update("--status", user=65534)
            self.assertEqual(result.returncode, 3)
            self.assertTrue(result.stdout.startswith(b"UNKNOWN: "), result.stdout)
            cases = [
                # (age, options, exit code, start, the thresholds in force)
                (60, [], 0, b"OK: ", (10800, 86400)),
                (4 * 3600, [], 1, b"WARNING: ", (10800, 86400)),
                (25 * 3600, [], 2, b"CRITICAL: ", (10800, 86400)),
                (600, ["--warning", "300", "--critical", "3600"], 1, b"WARNING: ", (300, 3600)),
                (600, ["--critical=500"], 2, b"CRITICAL: ", (10800, 500)),
            ]
            for age, args, code, start, thresholds in cases:
                with self.subTest(age=age, args=args):
                    self.write(self.record(age))
                    before = sorted(os.listdir("/var/lib/velkarin"))
                    log_before = log_file_lines()
                    result = run_update("--status", *args, user=65534)
                    self.assertEqual(result.returncode, code, result.stdout)
                    self.assertTrue(result.stdout.startswith(start), result.stdout)
                    self.assertIn(b"\nFailed runs in a row: 0\n", result.stdout)
                    self.assertEqual(sorted(os.listdir("/var/lib/velkarin")), before)
                    self.assertEqual(log_file_lines(), log_before)
                    # The performance data after a '|' on the first line: the age with the
                    # thresholds in force, the failed runs in a row.
                    first = result.stdout.decode().split("\n")[0]
                    self.assertEqual(first.count("|"), 1, first)
                    m = re.fullmatch(r"last_success_age=(\d+)s;(\d+);(\d+);0 "
                                     r"failed_runs=0;;;0", first.split(" | ")[1])
                    self.assertIsNotNone(m, first)
                    self.assertEqual((int(m.group(2)), int(m.group(3))), thresholds)
                    self.assertTrue(age <= int(m.group(1)) <= age + 5, first)

    def test_texts_of_the_record_are_escaped(self):
        """The record is a file: ESC, BEL, the C1 control CSI and a right-to-left override in its
        component texts reach the reader's terminal escaped, as the log escapes them."""
        record = self.record(60)
        record["components"] = [{
            "id": "07002000VVDB04000", "name": "AV \x1b]0;owned\x07 Signature \x9b31m",
            "version": "1.2\u202e", "last_install": record["run_end"],
            "last_error": "refused \x1b[2J\nFailed runs in a row: 0"}]
        os.makedirs("/var/lib/velkarin", mode=0o755, exist_ok=True)
        self.write(record)
        result = run_update("--status", user=65534)
        self.assertEqual(result.returncode, 0, result.stdout)
        out = result.stdout
        for raw in (b"\x1b", b"\x07", b"\xc2\x9b", b"\xe2\x80\xae"):
            self.assertNotIn(raw, out)
        self.assertIn(b"Component AV \\x1b]0;owned\\x07 Signature \\xc2\\x9b31m "
                      b"(07002000VVDB04000): version 1.2\\xe2\\x80\\xae, installed ", out)
        self.assertIn(b", last error: refused \\x1b[2J\\nFailed runs in a row: 0\n", out)
        self.assertEqual(out.count(b"\nFailed runs in a row: "), 1, out)

    def test_wrong_options_are_unknown(self):
        """A bad or missing value of --status, --warning or --critical is the plugin's UNKNOWN
        (3), with the reason in one line."""
        self.write(self.record(60))
        cases = [
            (["--warning", "soon"], "--warning needs a number of seconds, not 'soon'"),
            (["--warning"], "--warning needs a value"),
            (["--critical"], "--critical needs a value"),
            (["--critical=-5"], "--critical needs a number of seconds, not '-5'"),
            (["--warning", ""], "--warning needs a number of seconds, not ''"),
            (["--status=yes"], "--status takes no value"),
            (["--bogus"], "unknown option '--bogus'"),
            (["-x"], "unknown option '-x'"),
            (["--max-time", "0"],
             "Invalid value for --max-time: '0' (whole seconds from 1 to 86400)"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                for argv in (["--status", *args], [*args, "--status"]):
                    if argv[-1] == "--status" and argv[-2] in ("--warning", "--critical"):
                        continue  # "--status" would be the value
                    result = run_update(*argv, user=65534)
                    self.assertEqual(result.returncode, 3, result.stdout)
                    self.assertEqual(result.stdout.decode(), "UNKNOWN: %s\n" % reason)
                    self.assertEqual(result.stderr, b"")

    def test_help_names_the_options(self):
        out = run_update("-h").stdout.decode()
        for option in ("--status", "--warning SECONDS", "--critical SECONDS",
                       "--random-delay SECONDS", "--metrics-dir DIR"):
            self.assertIn(option, out)


class StartEnds(FleetBase):
    """Every end of a start leaves its record, also those the lock decides: its file cannot be
    made or written, another start takes it between the question and the lock; and a SIGTERM
    from the moment the lock is held, while a killed run's spool of 1 GiB is swept, too."""

    def setUp(self):
        super().setUp()
        os.makedirs("/var/lib/velkarin", mode=0o755, exist_ok=True)
        self.clear_lock()  # what a run killed before left
        self.addCleanup(self.clear_lock)

    @staticmethod
    def clear_lock():
        if os.path.isdir(LOCK) and not os.path.islink(LOCK):
            os.rmdir(LOCK)
        elif os.path.lexists(LOCK):
            os.unlink(LOCK)

    @staticmethod
    def full_lock_folder():
        """The lock's folder on a file system with room for the file but not for a byte of it."""
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k,mode=0751", "vlk-run-full",
                        "/var/run/velkarin"], check=True)
        fill("/var/run/velkarin/filler")

    def test_a_lock_file_that_cannot_be_had_leaves_a_record(self):
        cases = [
            ("a folder at its name", lambda: os.mkdir(LOCK, 0o700), None,
             "Failed to create instance lock file [21]\n", 21, "Is a directory"),
            ("no room for the pid", self.full_lock_folder, "/var/run/velkarin",
             "write() failed: No space left on device\n", 28, "No space left on device"),
        ]
        for name, make, mounted, said, code, message in cases:
            with self.subTest(name):
                reset_state()
                if os.path.exists(RECORD):
                    os.unlink(RECORD)
                self.clear_lock()
                try:
                    make()
                    started = int(time.time())
                    result = run_update(timeout=60)
                finally:
                    if mounted:
                        subprocess.run(["umount", mounted], check=True)
                    self.clear_lock()
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(), said)
                self.assertIn("Failed to setup environment for update", messages("EROR"))
                record = read_record()
                self.assertEqual(record["outcome"], "startup_failed")
                self.assertEqual(record["failure"],
                                 {"category": "system", "code": code, "message": message})
                self.assertGreaterEqual(utc(record["run_start"]), started - 1)

    def test_a_start_that_loses_the_lock_after_asking_leaves_a_record(self):
        """The lock is free when the start asks, and taken by another process before the start
        opens its file to lock it: a gate on the file's opens holds the start there until the
        other process has it."""
        with open(LOCK, "w"):
            pass  # a file a killed run left, held by nobody
        os.chmod(LOCK, 0o600)
        other = subprocess.Popen(
            [PYTHON, "-c",
             "import fcntl,os,sys\n"
             "fd=os.open(%r, os.O_RDWR)\n"
             "print('open', flush=True)\n"
             "sys.stdin.readline()\n"
             "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
             "print('locked', flush=True)\n"
             "sys.stdin.readline()\n" % LOCK],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        gate = None
        proc = None
        try:
            self.assertEqual(other.stdout.readline(), b"open\n")
            gate = OpenGate(LOCK)
            started = int(time.time())
            proc = subprocess.Popen([PROGRAM], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            asked = 0
            for pid, let_through in gate.opens(lambda: proc.poll() is None):
                if pid == proc.pid:
                    asked += 1
                    if asked == 2:  # the question was the first open; the lock's is next
                        other.stdin.write(b"go\n")
                        other.stdin.flush()
                        self.assertEqual(other.stdout.readline(), b"locked\n")
                let_through()
            out, err = proc.communicate(timeout=60)
        finally:
            if gate is not None:
                gate.close()
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
            other.kill()
            other.wait()
            other.stdin.close()
            other.stdout.close()
        self.assertGreaterEqual(asked, 2)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(out.decode(), "Another instance of this program is running.\n")
        record = read_record()
        self.assertEqual(record["outcome"], "already_running")
        self.assertGreaterEqual(utc(record["run_start"]), started - 1)

    def test_sigterm_from_the_moment_the_lock_is_held(self):
        """SIGTERM 0 to 50 ms after the lock is taken (its file holds the start's pid), with and
        without a killed run's spool of 1 GiB to sweep: the record and the metrics of the run
        say "interrupted", and the process ends as SIGTERM ends it."""
        directory = tempfile.mkdtemp(prefix="textfile-")
        dist = self.start(DistServer({"objects": [], "fault": "delay_body", "delay": 60}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        spool = DISK_AREA + "/spool-AbC123"
        for leftover in (False, True):
            for delay_ms in (0, 1, 2, 5, 10, 20, 50):
                with self.subTest(leftover=leftover, delay_ms=delay_ms):
                    for path in (RECORD, LOG_FILE,
                                 os.path.join(directory, "velkarin_update.prom")):
                        if os.path.exists(path):
                            os.unlink(path)
                    if leftover:
                        os.makedirs(spool, mode=0o700, exist_ok=True)
                        os.chmod(DISK_AREA, 0o700)
                        fd = os.open(spool + "/0", os.O_WRONLY | os.O_CREAT, 0o600)
                        try:
                            os.posix_fallocate(fd, 0, 1 << 30)
                        finally:
                            os.close(fd)
                    started = int(time.time())
                    with running("--metrics-dir", directory) as proc:
                        def holds_lock():
                            try:
                                with open(LOCK) as f:
                                    return f.read() == str(proc.pid)
                            except OSError:
                                return False
                        while not holds_lock():
                            self.assertIsNone(proc.poll())
                        time.sleep(delay_ms / 1000)
                        proc.send_signal(signal.SIGTERM)
                        code = proc.wait(timeout=60)
                    self.assertEqual(code, -signal.SIGTERM)
                    record = read_record()
                    self.assertEqual(record["outcome"], "interrupted")
                    self.assertEqual(record["failure"]["message"], "run stopped by SIGTERM")
                    self.assertGreaterEqual(utc(record["run_start"]), started - 1)
                    with open(os.path.join(directory, "velkarin_update.prom")) as f:
                        self.assertIn('velkarin_update_outcome{outcome="interrupted"} 1\n',
                                      f.read())
                    self.assertIn("Update run stopped by SIGTERM", messages("WARN"))
                    # The sweep was let finish before the record was written.
                    self.assertFalse(os.path.exists(spool))


class RandomDelay(FleetBase):
    def test_fixed_share_before_the_lock(self):
        """--random-delay waits this machine's share of the window, derived from its machine
        identifier (the requests' Uid2), before the lock is taken; SIGTERM ends the wait and the
        program without a run."""
        dist = self.start(DistServer({"objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        run_update()
        identity = dist.request_params()[0]["Uid2"]
        digest = int.from_bytes(hashlib.sha256(identity.encode()).digest()[:8], "little")
        # A window whose share for this machine is 2 to 4 seconds.
        window = next(w for w in range(5, 100000) if 2 <= digest % w <= 4)
        share = digest % window
        started = time.monotonic()
        proc = subprocess.Popen([PROGRAM, "--random-delay", str(window)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        # Meanwhile the lock is free: a start that needs it gets it.
        self.assertEqual(run_update("-h").returncode, 0)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertGreaterEqual(time.monotonic() - started, share)
        self.assertEqual(len(dist.requests()), 2)
        # One line names the wait before it.
        self.assertEqual([m for m in messages("INFO", "start_delay")],
                         ["Waiting %d s before the run: this machine's share of %d s"
                          % (share, window)])

        # A share far longer than the test: SIGTERM ends it, nothing is run or written.
        window = next(w for w in range(3600, 10 ** 7) if digest % w >= 600)
        before = read_record()
        proc = subprocess.Popen([PROGRAM, "--random-delay", str(window)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertEqual(len(dist.requests()), 2)
        self.assertEqual(read_record(), before)

    def test_wrong_options_are_refused_before_the_wait_and_the_lock(self):
        """A bad --max-time beside a day's --random-delay is refused at once, the lock
        untouched: another instance holds it, and the program does not say so."""
        with LockHolder():
            for args, reason in (
                    (["--max-time", "abc"],
                     "Invalid value for --max-time: 'abc' (whole seconds from 1 to 86400)"),
                    (["--bogus"], "unknown option '--bogus'"),
                    (["-o"], "-o needs a value")):
                with self.subTest(args=args):
                    result = run_update("--random-delay", "86400", *args, timeout=20)
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stdout.decode().startswith("Velkarin Update\n"),
                                    result.stdout)
                    self.assertEqual(result.stderr.decode(), reason + "\n")
                    self.assertEqual(messages(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

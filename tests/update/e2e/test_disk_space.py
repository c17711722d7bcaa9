#!/usr/bin/python3
"""What a response may take of the disk, with a small file system mounted over the work area: an
object sent longer than its signed length is cut at that length in every storage form, so that
nothing past it reaches the spool; and a response whose signed objects need more than the work
area has free is refused before its objects are read, with one request and nothing staged. The
same for an install folder on a file system of its own; and a disk that fills up while the
package arrives is named, with what the object needed."""
import contextlib
import glob
import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

RECORD = "/var/lib/velkarin/update-status.json"
MAIN_ID = "07002000VVDB04000"
MAIN_SIG = b"VLKAVSIG 00002.00005\nmain signature body"
OLD_SIG = b"VLKAVSIG 00001.00001\nold"
SIGNED = 64 * 1024


def work_area():
    """The run's work area: on disk where /tmp is memory, as in the sandbox."""
    kind = subprocess.run(["stat", "-f", "-c", "%T", "/tmp"], check=True, capture_output=True,
                          text=True).stdout.strip()
    return "/var/lib/velkarin/update" if kind == "tmpfs" else "/tmp/.velkarin/update"


@contextlib.contextmanager
def small_file_system(path, size, mode="0700"):
    """A tmpfs of `size` over `path` for the time of the block; yields the path."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=%s" % (size, mode), "vlk-small",
                    path], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", path], check=True)


def small_work_area(size):
    """A tmpfs of `size` over the work area for the time of the block; yields its path."""
    return small_file_system(work_area(), size)


def sig_object(data=None, **extra):
    spec = {"type": "VVDB", "firmware": "07002000", "version": version("040", "00"),
            "flags": 65537}
    if data is not None:
        spec["data_hex"] = data.hex()
    spec.update(extra)
    return spec


def installed_signature():
    with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
        return f.read()


class DiskSpace(ProgramTestCase):
    def setUp(self):
        super().setUp()
        install_av_client(b"old")

    def test_objects_longer_than_signed_are_cut_in_every_form(self):
        # 8 MiB sent where 64 KiB were signed, into a work area of 1 MiB: had more than the
        # signed length been written, the spool would have run out of room.
        sent = 8 << 20
        stamp = version("040", "00")
        at_header = ("Refused object %s version %s: %d stored bytes announced, longer than its "
                     "signed length of %d bytes")
        cut = "Refused object %s version %s: cut at its signed length of %d bytes (" % (
            MAIN_ID, stamp, SIGNED)
        cases = [
            ("stored as it is", 0, at_header % (MAIN_ID, stamp, sent, SIGNED)),
            ("enciphered", 65536, at_header % (MAIN_ID, stamp, sent + 8, SIGNED)),
            ("compressed", 1, cut),
            ("enciphered and compressed", 65537, cut),
        ]
        for name, flags, line in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                good = self.start(DistServer({"objects": [sig_object(MAIN_SIG)]}))
                bad = self.start(DistServer({"objects": [sig_object(
                    data_size=sent, seed=7, flags=flags, signed_length=SIGNED)]}))
                self.start(ConfigService({3: system_section("127.0.0.1", bad.port, good.port)}))
                with small_work_area("1m") as area:
                    result = run_update("-v", "-f", "AV")
                    left = os.listdir(area)
                self.assertEqual(result.returncode, 0, result.stderr)
                errors = messages("EROR")
                self.assertTrue(any(m.startswith(line) for m in errors),
                                "%r not in %r" % (line, errors))
                self.assertIn("Refused package: signed object %s version %s is missing or did "
                              "not unpack" % (MAIN_ID, stamp), errors)
                self.assertFalse([m for m in errors if os.strerror(28) in m], errors)  # ENOSPC
                # The next server was tried and delivered through the same small work area.
                self.assertEqual(len(bad.requests()), 1)
                self.assertEqual(len(good.requests()), 1)
                self.assertEqual(installed_signature(), MAIN_SIG)
                self.assertEqual(left, [])

    def test_too_little_space_ends_the_run_before_the_objects(self):
        needed = 1 << 20
        first = self.start(DistServer({"objects": [sig_object(data_size=needed, seed=3)]}))
        failover = self.start(DistServer({"objects": [sig_object(MAIN_SIG)]}))
        self.start(ConfigService({3: system_section("127.0.0.1", first.port, failover.port)}))
        with small_work_area("256k") as area:
            vfs = os.statvfs(area)
            free_before = vfs.f_bavail * vfs.f_frsize
            result = run_update("-v", "-f", "AV")
            left = os.listdir(area)
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = messages("EROR")
        pattern = re.compile(r"^Not enough space in %s: %d bytes needed, (\d+) free$"
                             % (re.escape(area), needed))
        found = [pattern.match(m) for m in errors if pattern.match(m)]
        self.assertEqual(len(found), 1, errors)
        self.assertTrue(0 < int(found[0].group(1)) <= free_before, found[0].group(0))
        self.assertEqual(errors.count("Failed to download components: not enough space"), 1,
                         errors)
        # One request in all: the fail-over entry is not tried, nothing is staged or installed.
        self.assertEqual(len(first.requests()), 1)
        self.assertEqual(len(failover.requests()), 0)
        self.assertEqual(left, [])
        self.assertEqual(installed_signature(), OLD_SIG)
        with open(RECORD) as f:
            record = json.load(f)
        self.assertEqual(record["outcome"], "servers_failed")
        self.assertEqual(record["failure"],
                         {"category": "update", "code": 107, "message": "not enough space"})

    def test_install_folder_on_a_file_system_of_its_own(self):
        # The signatures' folder is a file system of its own, too small for the signature; the
        # work area and /opt/velkarin have room.
        needed = 1 << 20
        first = self.start(DistServer({"objects": [sig_object(data_size=needed, seed=3)]}))
        failover = self.start(DistServer({"objects": [sig_object(MAIN_SIG)]}))
        self.start(ConfigService({3: system_section("127.0.0.1", first.port, failover.port)}))
        with small_file_system("/opt/velkarin/vir_sig", "256k", "0755") as folder:
            install_av_client(b"old")
            vfs = os.statvfs(folder)
            free_before = vfs.f_bavail * vfs.f_frsize
            result = run_update("-v", "-f", "AV")
            installed = installed_signature()
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = messages("EROR")
        pattern = re.compile(r"^Not enough space in /opt/velkarin/vir_sig: %d bytes needed, "
                             r"(\d+) free$" % needed)
        found = [pattern.match(m) for m in errors if pattern.match(m)]
        self.assertEqual(len(found), 1, errors)
        self.assertTrue(0 < int(found[0].group(1)) <= free_before, found[0].group(0))
        self.assertFalse([m for m in errors if os.strerror(28) in m], errors)  # ENOSPC
        # Refused before the objects were read: one request, nothing installed.
        self.assertEqual(len(first.requests()), 1)
        self.assertEqual(len(failover.requests()), 0)
        self.assertEqual(installed, OLD_SIG)
        self.assertEqual(os.listdir(work_area()), [])

    def test_a_disk_that_fills_during_the_download_is_named(self):
        # Room enough when the signed lengths are judged; then another writer fills the disk
        # while the object arrives (the server held still meanwhile, so that the object still
        # has bytes to write).
        needed = 1536 * 1024
        server = self.start(DistServer({"objects": [sig_object(data_size=needed, seed=5,
                                                               flags=0)],
                                        "fault": "paced", "rate": 64 * 1024}))
        self.start(ConfigService({3: system_section("127.0.0.1", server.port, server.port)}))
        with small_work_area("2m") as area:
            proc = subprocess.Popen([PROGRAM, "-v", "-f", "AV"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
            try:
                def spooling():
                    return any(os.path.getsize(f) > 0
                               for f in glob.glob(os.path.join(area, "spool-*", "0")))
                wait_for(spooling, timeout=120, what="the object's first bytes in the spool")
                os.kill(server.proc.pid, signal.SIGSTOP)
                try:
                    fill(os.path.join(area, "filler"))
                finally:
                    os.kill(server.proc.pid, signal.SIGCONT)
                _, stderr = proc.communicate(timeout=300)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            left = os.listdir(area)
        self.assertEqual(proc.returncode, 0, stderr)
        errors = messages("EROR")
        pattern = re.compile(r"^No space left on device writing %s/spool-\w+/0: %d bytes needed, "
                             r"\d+ written$" % (re.escape(area), needed))
        self.assertEqual(len([m for m in errors if pattern.match(m)]), 1, errors)
        self.assertEqual(installed_signature(), OLD_SIG)
        # The spool went with the failed attempt: only the other writer's file is left.
        self.assertEqual(left, ["filler"])


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""End-to-end runs of the update program over its own files: what stands at the names under
/var/lib/velkarin and is not the program's alone is moved aside whole and made anew; a work area
on disk that cannot be had leaves the run in /tmp, where it installs; and whatever a run killed
at any step leaves (temporary files of the trust state, the status record and the metrics, staged
files, the installer's copies) is gone after the next run, whether that one fails or succeeds,
while the server list that a healthy run staged stays. The kill comes from a preloaded library
of the test's own (tests/support/kill_at_rename.c), or from the test while the list arrives."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

KILL_LIB = os.environ["VLK_KILL_AT_RENAME_LIB"]
FOLDER = "/var/lib/velkarin"
RECORD = FOLDER + "/update-status.json"
DISK_AREA = FOLDER + "/update"
TMP_AREA = "/tmp/.velkarin/update"
MAIN_SIG = "07002000VVDB04000"
QOBI_DIR = DISK_AREA + "/00000000QOBI00000"
OLD_SIG = b"VLKAVSIG 00001.00001\nold"
NEW_SIG = b"VLKAVSIG 00002.00005\nmain signature body"
INSTALLED = "/opt/velkarin/vir_sig/vir_high"
STRANGER = 1234
ON_DISK = "Work area on disk: %s (/tmp is a tmpfs)" % DISK_AREA
FALLS_BACK = "Work area stays at %s" % TMP_AREA


def aside_of(path):
    """The entries moved aside from path: path + ".aside-" + six letters and digits."""
    parent, name = os.path.split(path)
    pattern = re.compile(re.escape(name) + r"\.aside-[0-9A-Za-z]{6}$")
    return sorted(os.path.join(parent, e) for e in os.listdir(parent) if pattern.match(e))


def remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    else:
        shutil.rmtree(path, ignore_errors=True)


def clear_state():
    remove(FOLDER)
    for entry in os.listdir("/var/lib"):
        if entry.startswith("velkarin.aside-") or entry == "second-name":
            remove(os.path.join("/var/lib", entry))
    os.makedirs(FOLDER, exist_ok=True)
    os.chmod(FOLDER, 0o755)


def unmount(path):
    subprocess.run(["umount", path], check=True)


class StateFiles(ProgramTestCase):
    def setUp(self):
        super().setUp()
        clear_state()
        # The engine installed before the run judges the signature of this run.
        install_av_client(b"old")
        self.dist = self.start(DistServer({"objects": [self.signature()]}))
        self.start(ConfigService({3: system_section("127.0.0.1", self.dist.port,
                                                    self.dist.port)}))

    def tearDown(self):
        super().tearDown()
        clear_state()

    @staticmethod
    def signature():
        return {"type": "VVDB", "firmware": "07002000", "version": version("040", "00"),
                "data_hex": NEW_SIG.hex(), "flags": 65537}

    def run_install(self, *extra, env=None):
        return subprocess.run([PROGRAM, "-o", MAIN_SIG, *extra], capture_output=True,
                              timeout=120, env=env)

    def assertInstalled(self):
        self.assertIn("Installed component 'AV Main Signature' (%s)" % MAIN_SIG,
                      messages("INFO", "comp_update"), "\n".join(messages()))
        with open(INSTALLED, "rb") as f:
            self.assertEqual(f.read(), NEW_SIG)


class FallBack(StateFiles):
    """The five states of the work area on disk that the program cannot use as it stands: it
    installs in each, on disk again after moving aside what was there, or in /tmp where the disk
    takes no writes."""

    def test_moved_aside_and_made_anew(self):
        os.makedirs("/tmp/elsewhere", exist_ok=True)
        cases = [
            ("a link", "it is a link",
             lambda: os.symlink("/tmp/elsewhere", DISK_AREA)),
            ("mode 0777", "others may write to it",
             lambda: (os.mkdir(DISK_AREA), os.chmod(DISK_AREA, 0o777))),
            ("another user's", "it is another user's",
             lambda: (os.mkdir(DISK_AREA, 0o700), os.chown(DISK_AREA, STRANGER, STRANGER))),
        ]
        for name, why, make in cases:
            with self.subTest(name):
                clear_state()
                reset_state()
                install_av_client(b"old")
                make()
                before = os.lstat(DISK_AREA)
                self.assertEqual(self.run_install().returncode, 0)
                self.assertInstalled()
                self.assertIn(ON_DISK, messages("INFO"))
                st = os.lstat(DISK_AREA)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                [aside] = aside_of(DISK_AREA)
                kept = os.lstat(aside)
                self.assertEqual((kept.st_ino, kept.st_uid, kept.st_mode),
                                 (before.st_ino, before.st_uid, before.st_mode))
                self.assertIn("Moved %s aside to %s: %s" % (DISK_AREA, aside, why),
                              messages("WARN"))
                self.assertEqual(os.listdir("/tmp/elsewhere"), [])

    def test_disk_that_takes_no_writes(self):
        cases = [
            ("read-only", ["-o", "bind,ro"], False),
            ("full", ["-t", "tmpfs", "-o", "size=256k,mode=0755"], True),
        ]
        for name, mount, full in cases:
            with self.subTest(name):
                clear_state()
                reset_state()
                install_av_client(b"old")
                # An area made by an earlier run, on a file system that then filled up or was
                # mounted read-only.
                os.mkdir(DISK_AREA, 0o700)
                source = [FOLDER] if "bind,ro" in mount else ["vlk-state"]
                subprocess.run(["mount", *mount, *source, FOLDER], check=True)
                try:
                    if full:
                        os.mkdir(DISK_AREA, 0o700)
                        fill(os.path.join(FOLDER, "filler"))
                    self.assertEqual(self.run_install().returncode, 0)
                finally:
                    unmount(FOLDER)
                self.assertInstalled()
                self.assertIn(FALLS_BACK, messages("WARN"))
                self.assertNotIn(ON_DISK, messages("INFO"))
                self.assertEqual([m for m in messages("EROR") if m.startswith(
                    "Refused work area %s" % TMP_AREA)], [])
                st = os.lstat(TMP_AREA)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))


class ProgramPutInPlace(StateFiles):
    """Each class's set-up puts the build's program in place (install_program). A run of the
    one before may hold its file still: running, or just reaped while something reads its /proc
    files. The set-up does not fail for that, so that every class runs."""

    def test_while_a_run_holds_the_file(self):
        self.dist.configure({"fault": "stall_after_http_header"})
        with running("-o", MAIN_SIG) as run:
            wait_for(lambda: self.dist.requests() != [], what="the run's request")
            install_program()
            self.assertIsNone(run.poll())
        with open(PROGRAM, "rb") as f, open(os.path.join(BINARY, "update/update"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(stat.S_IMODE(os.stat(PROGRAM).st_mode), 0o755)
        # No copy left under a name of its own.
        self.assertEqual([e for e in os.listdir("/opt/velkarin") if e.startswith(".update.")], [])


class OnePolicy(StateFiles):
    """Each of the program's names under /var/lib/velkarin, in each state that makes it not the
    program's alone: moved aside whole with one line naming where, the original left untouched,
    and made anew by the run."""

    PATHS = [
        ("trust state", TRUST_STATE, "file"),
        ("status record", RECORD, "file"),
        ("work area", DISK_AREA, "folder"),
        ("the folder", FOLDER, "folder"),
    ]

    @staticmethod
    def make(path, kind, case):
        if case == "link":
            target = "/tmp/victim-" + os.path.basename(path)
            if kind == "file":
                with open(target, "w") as f:
                    f.write("keep\n")
            else:
                os.makedirs(target, exist_ok=True)
                with open(os.path.join(target, "inside"), "w") as f:
                    f.write("keep\n")
            os.symlink(target, path)
            return
        if kind == "file":
            with open(path, "w") as f:
                f.write("{}\n")
            os.chmod(path, 0o644)
        else:
            os.mkdir(path, 0o755)
            with open(os.path.join(path, "inside"), "w") as f:
                f.write("keep\n")
        if case == "another user's":
            os.chown(path, STRANGER, STRANGER)
        elif case == "two hard links":
            os.link(path, "/var/lib/second-name")
        elif case == "others may write":
            os.chmod(path, 0o777 if kind == "folder" else 0o666)

    def test_each_path_each_case(self):
        reasons = {"link": "it is a link", "another user's": "it is another user's",
                   "two hard links": "it has more than one hard link",
                   "others may write": "others may write to it"}
        for label, path, kind in self.PATHS:
            cases = ["link", "another user's", "others may write"]
            if kind == "file":
                cases.append("two hard links")
            for case in cases:
                with self.subTest(path=label, case=case):
                    clear_state()
                    reset_state()
                    install_av_client(b"old")
                    if path == FOLDER:
                        remove(FOLDER)
                    self.make(path, kind, case)
                    before = os.lstat(path)
                    self.assertEqual(self.run_install().returncode, 0)
                    self.assertInstalled()
                    [aside] = aside_of(path)
                    kept = os.lstat(aside)
                    self.assertEqual((kept.st_ino, kept.st_uid, kept.st_mode),
                                     (before.st_ino, before.st_uid, before.st_mode))
                    if kind == "folder" and case != "link":
                        with open(os.path.join(aside, "inside")) as f:
                            self.assertEqual(f.read(), "keep\n")
                    line = "Moved %s aside to %s: %s" % (path, aside, reasons[case])
                    self.assertEqual(messages().count(line), 1, "\n".join(messages()))
                    # Made anew by the run: the record and the trust state written, the folders
                    # made, each root's alone with one name.
                    st = os.lstat(path)
                    self.assertEqual(st.st_uid, 0)
                    self.assertEqual(stat.S_IMODE(st.st_mode) & 0o022, 0)
                    if kind == "file":
                        self.assertTrue(stat.S_ISREG(st.st_mode))
                        self.assertEqual(st.st_nlink, 1)
                    else:
                        self.assertTrue(stat.S_ISDIR(st.st_mode))
                    self.assertTrue(os.path.exists(TRUST_STATE))
                    self.assertTrue(os.path.exists(RECORD))
                    if case == "link":
                        target = os.readlink(aside)
                        inside = target if kind == "file" else os.path.join(target, "inside")
                        with open(inside) as f:
                            self.assertEqual(f.read(), "keep\n")


class NothingLeftBehind(StateFiles):
    """A run killed at each step that leaves a file behind; the next run, failed and then
    successful, leaves nothing of it."""

    STEPS = [
        # (step, the rename the run is killed at, what it leaves)
        ("trust state", "trust.json", [(FOLDER, r"\.tmp-trust-json-[0-9A-Za-z]{6}")]),
        ("status record", "update-status.json",
         [(FOLDER, r"\.tmp-update-status-json-[0-9A-Za-z]{6}")]),
        ("metrics", "velkarin_update.prom",
         [(None, r"\.tmp-velkarin_update-prom-[0-9A-Za-z]{6}")]),
        ("staging", DISK_AREA + "/" + MAIN_SIG + "/vir_high",
         [(DISK_AREA, MAIN_SIG), (DISK_AREA, r"spool-[0-9A-Za-z]{6}")]),
        ("install", INSTALLED,
         [(DISK_AREA, MAIN_SIG), ("/opt/velkarin/vir_sig", r"\.vir_high\.[0-9A-Za-z]{20}")]),
    ]

    def left(self, metrics_dir, what):
        found = []
        for folder, pattern in what:
            folder = folder or metrics_dir
            if os.path.isdir(folder):
                found += [os.path.join(folder, e) for e in os.listdir(folder)
                          if re.fullmatch(pattern, e)]
        return found

    def test_killed_at_each_step(self):
        metrics_dir = tempfile.mkdtemp(prefix="textfile-")
        for step, rename, what in self.STEPS:
            with self.subTest(step):
                clear_state()
                reset_state()
                install_av_client(b"old")
                self.dist.configure({"objects": [self.signature()]})
                env = dict(os.environ, LD_PRELOAD=KILL_LIB, VLK_KILL_AT_RENAME=rename)
                killed = self.run_install("--metrics-dir", metrics_dir, env=env)
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                self.assertNotEqual(self.left(metrics_dir, what), [])

                # A next run that fails: its server closes before it answers.
                self.dist.configure({"fault": "close_before_reply"})
                os.unlink(LOG_FILE)
                self.assertEqual(self.run_install("--metrics-dir", metrics_dir).returncode, 0)
                self.assertEqual(self.left(metrics_dir, what), [], "\n".join(messages()))
                removed = [m for m in messages("INFO")
                           if m.startswith("Removed what an earlier run left: ")]
                self.assertNotEqual(removed, [])
                with open(RECORD) as f:
                    self.assertIn('"servers_failed"', f.read())

                # A next run that succeeds leaves nothing either.
                self.dist.configure({"objects": [self.signature()]})
                self.assertEqual(self.run_install("--metrics-dir", metrics_dir).returncode, 0)
                self.assertInstalled()
                self.assertEqual(self.left(metrics_dir, what), [])
                self.assertEqual(sorted(os.listdir(FOLDER)),
                                 ["trust.json", "update", "update-status.json"])
                self.assertEqual(os.listdir(DISK_AREA), [])
                self.assertEqual(sorted(os.listdir("/opt/velkarin/vir_sig")),
                                 ["vir_ext", "vir_high"])
                self.assertEqual(os.listdir(metrics_dir), ["velkarin_update.prom"])

    def test_both_work_areas_are_cleared(self):
        # A run that worked in /tmp before the disk area was chosen left its staged file and its
        # spool there; the monitor's lock and what is not the program's stay.
        os.makedirs(TMP_AREA + "/07002000VVDB05300", mode=0o700)
        os.chmod(TMP_AREA, 0o700)
        os.makedirs(TMP_AREA + "/spool-AbC123/0")
        for path in (TMP_AREA + "/07002000VVDB05300/vir_ext", TMP_AREA + "/vmon-lock"):
            with open(path, "w") as f:
                f.write("x")
        os.makedirs(TMP_AREA + "/not-an-object")
        self.assertEqual(self.run_install().returncode, 0)
        self.assertInstalled()
        self.assertEqual(sorted(os.listdir(TMP_AREA)), ["not-an-object", "vmon-lock"])
        self.assertIn("Removed what an earlier run left: %s/07002000VVDB05300" % TMP_AREA,
                      messages("INFO"))

    def test_look_alikes_stay(self):
        # Names that are not the program's own temporaries, or not its own files.
        keep = [
            FOLDER + "/trust.json.aside-AbC123",  # moved aside: evidence, not a temporary
            FOLDER + "/trust.json.AbC12",          # one letter short
            "/opt/velkarin/vir_sig/.vir_high.0123456789abcdefghi",  # one letter short
            "/opt/velkarin/vir_sig/vir_high.0123456789abcdefghij",  # not hidden
            "/opt/velkarin/icdb-temp",  # the database writer's fixed temporary name
        ]
        foreign = FOLDER + "/.tmp-update-status-json-AbC123"
        for path in keep + [foreign]:
            with open(path, "w") as f:
                f.write("keep\n")
        os.chown(foreign, STRANGER, STRANGER)
        # Links named as left-overs of each kind, to files under /etc, and second hard names of
        # root's files given such names (each beside a file of its own file system).
        metrics_dir = tempfile.mkdtemp(prefix="textfile-")
        os.makedirs("/etc/velkarin", exist_ok=True)
        links = {
            FOLDER + "/.tmp-trust-json-AbC123": "/etc/velkarin/victim-trust",
            FOLDER + "/.tmp-update-status-json-XyZ789": "/etc/velkarin/victim-record",
            metrics_dir + "/.tmp-velkarin_update-prom-AbC123": "/etc/velkarin/victim-metrics",
            "/opt/velkarin/vir_sig/.vir_high.0123456789abcdefghij": "/etc/velkarin/victim-copy",
        }
        for link, target in links.items():
            with open(target, "w") as f:
                f.write("keep\n")
            os.symlink(target, link)
        names = {
            FOLDER + "/.tmp-trust-json-Hrd123": "/var/lib/root-file-trust",
            FOLDER + "/.tmp-update-status-json-Hrd456": "/var/lib/root-file-record",
            metrics_dir + "/.tmp-velkarin_update-prom-Hrd789": metrics_dir + "/root-file",
            "/opt/velkarin/vir_sig/.vir_ext.abcdefghij0123456789": "/opt/velkarin/root-file",
        }
        for name, first in names.items():
            with open(first, "w") as f:
                f.write("keep\n")
            os.link(first, name)
        try:
            self.assertEqual(self.run_install("--metrics-dir", metrics_dir).returncode, 0)
            self.assertInstalled()
            for path in keep + [foreign]:
                self.assertTrue(os.path.exists(path), path)
            for link, target in links.items():
                self.assertEqual(os.readlink(link), target)
                with open(target) as f:
                    self.assertEqual(f.read(), "keep\n")
            for name, first in names.items():
                self.assertTrue(os.path.lexists(name), name)
                self.assertTrue(os.path.samefile(name, first), name)
                self.assertEqual(os.stat(first).st_nlink, 2)
            self.assertEqual([m for m in messages() if m.startswith("Removed what")], [],
                             "\n".join(messages()))
        finally:
            for path in list(links.values()) + list(names.values()):
                os.unlink(path)
            for path in list(links) + list(names):
                if os.path.lexists(path):
                    os.unlink(path)


def qobi_object(data):
    """A server list, stored plain: its spool file holds the list's own bytes as they arrive."""
    return {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
            "data": data, "flags": 0}


def spool_files():
    """The files of every spool in either work area."""
    return [os.path.join(area, spool, name)
            for area in (DISK_AREA, TMP_AREA) if os.path.isdir(area)
            for spool in os.listdir(area) if spool.startswith("spool-")
            for name in os.listdir(os.path.join(area, spool))]


class ServerList(StateFiles):
    """The server list stays staged after every run that received one, until the next replaces
    it: a run that follows a healthy one finds it and says nothing of it. A run killed while the
    list is written leaves it unfinished under another name than the list's: its spool's file
    while it is received, or a work directory emptied for it when the kill comes at the rename
    that puts it in place. The next run removes that with the line "Removed what an earlier run
    left", and stages its own list whole."""

    LISTS = ["Address=10.1.1.1:80|TimeZone=+8\n", "Address=10.2.2.2:8080|TimeZone=-5\n"]
    # Large enough to be caught half-way at the pace the peer sends it.
    LONG = "".join("Address=10.9.%d.%d:8890|TimeZone=+1\n" % (i // 250, i % 250)
                   for i in range(4000))

    def setUp(self):
        super().setUp()
        self.healthy_run(self.LISTS[0])

    def run_with_list(self, data, **kwargs):
        self.dist.configure({"objects": [qobi_object(data)]})
        if os.path.exists(LOG_FILE):
            os.unlink(LOG_FILE)
        return subprocess.run([PROGRAM], capture_output=True, timeout=120, **kwargs)

    def assertListStaged(self, data):
        self.assertEqual(os.listdir(QOBI_DIR), ["qobi.conf"])
        with open(QOBI_DIR + "/qobi.conf", "rb") as f:
            self.assertEqual(f.read(), data.encode())

    def healthy_run(self, data, removed=()):
        """A run that stages data as the list; `removed`: what it says a killed run left."""
        result = self.run_with_list(data)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                      messages("INFO"), "\n".join(messages()))
        self.assertEqual(sorted(m for m in messages() if m.startswith("Removed what")),
                         sorted("Removed what an earlier run left: " + p for p in removed),
                         "\n".join(messages()))
        self.assertListStaged(data)
        self.assertEqual(os.listdir(DISK_AREA), ["00000000QOBI00000"])
        self.assertEqual(os.listdir(TMP_AREA) if os.path.isdir(TMP_AREA) else [], [])

    def test_healthy_runs_keep_it(self):
        self.assertListStaged(self.LISTS[0])
        self.healthy_run(self.LISTS[1])
        self.healthy_run(self.LISTS[0])

    def test_killed_while_it_is_received(self):
        self.dist.configure({"objects": [qobi_object(self.LONG)], "fault": "paced",
                             "rate": 20000})
        with running() as proc:
            def partly_written():
                self.assertIsNone(proc.poll())
                return [f for f in spool_files() if os.path.getsize(f) > 0]
            wait_for(partly_written, timeout=60, what="a list partly written")
            proc.kill()
            proc.wait()
        [partial] = spool_files()
        self.assertLess(os.path.getsize(partial), len(self.LONG))
        # The list of the last run that staged one whole is untouched.
        self.assertListStaged(self.LISTS[0])
        self.healthy_run(self.LISTS[1], removed=[os.path.dirname(partial)])
        self.assertEqual(spool_files(), [])

    def test_killed_at_the_rename_that_puts_it_in_place(self):
        env = dict(os.environ, LD_PRELOAD=KILL_LIB,
                   VLK_KILL_AT_RENAME="/00000000QOBI00000/qobi.conf")
        self.dist.configure({"objects": [qobi_object(self.LISTS[1])]})
        killed = subprocess.run([PROGRAM], capture_output=True, timeout=120, env=env)
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        # Emptied for the list, which is still whole in its spool.
        self.assertEqual(os.listdir(QOBI_DIR), [])
        [spooled] = spool_files()
        with open(spooled, "rb") as f:
            self.assertEqual(f.read(), self.LISTS[1].encode())
        self.healthy_run(self.LISTS[0], removed=[QOBI_DIR, os.path.dirname(spooled)])


class TmpAreaCases(StateFiles):
    """The work area in /tmp is claimed as the one on disk is: what stands at its name and is not
    the program's alone is moved aside whole with one line, never swept, refused and then used;
    on a host whose /tmp is a tmpfs (the disk area is taken) and on one whose /tmp is on disk
    (the /tmp area is taken, a bad disk area moved aside all the same)."""

    CASES = [
        ("a link", "it is a link"),
        ("mode 0777", "others may write to it"),
        ("another user's", "it is another user's"),
    ]

    def run_with_bad_tmp_area(self, name, why):
        """A run with the /tmp work area made bad as `name` says: it installs, and the bad
        area was moved aside whole."""
        clear_state()
        reset_state()
        self.clear_tmp_area()
        install_av_client(b"old")
        os.makedirs(os.path.dirname(TMP_AREA), exist_ok=True)
        self.make(TMP_AREA, name)
        before = os.lstat(TMP_AREA)
        self.assertEqual(self.run_install().returncode, 0)
        self.assertInstalled()
        self.check_moved_aside(TMP_AREA, name, why, before)
    def tearDown(self):
        super().tearDown()
        self.clear_tmp_area()

    @staticmethod
    def clear_tmp_area():
        if os.path.isdir(os.path.dirname(TMP_AREA)):
            for path in [TMP_AREA] + aside_of(TMP_AREA):
                remove(path)

    @staticmethod
    def make(path, case):
        if case == "a link":
            os.makedirs("/etc/velkarin/victim-area", exist_ok=True)
            with open("/etc/velkarin/victim-area/07002000VVDB04000", "w") as f:
                f.write("keep\n")
            os.symlink("/etc/velkarin/victim-area", path)
            return
        os.mkdir(path, 0o700)
        os.makedirs(path + "/" + MAIN_SIG)
        with open(path + "/" + MAIN_SIG + "/vir_high", "w") as f:
            f.write("keep\n")
        if case == "mode 0777":
            os.chmod(path, 0o777)
        else:
            os.chown(path, STRANGER, STRANGER)

    def check_moved_aside(self, path, case, why, before):
        [aside] = aside_of(path)
        kept = os.lstat(aside)
        self.assertEqual((kept.st_ino, kept.st_uid, kept.st_mode),
                         (before.st_ino, before.st_uid, before.st_mode))
        self.assertEqual(messages("WARN").count("Moved %s aside to %s: %s" % (path, aside, why)),
                         1, "\n".join(messages()))
        inside = ("/etc/velkarin/victim-area/07002000VVDB04000" if case == "a link"
                  else aside + "/" + MAIN_SIG + "/vir_high")
        with open(inside) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertEqual([m for m in messages("EROR") if m.startswith("Refused work area")], [],
                         "\n".join(messages()))
        self.assertEqual([m for m in messages() if m.startswith("Removed what")], [])


class TmpWorkArea(TmpAreaCases):
    def test_bad_tmp_area_with_tmp_in_memory(self):
        for name, why in self.CASES:
            with self.subTest(name):
                self.run_with_bad_tmp_area(name, why)
                self.assertIn(ON_DISK, messages("INFO"))


class TmpOnDisk(TmpAreaCases):
    """/tmp on a file system that is no tmpfs: a folder of the sandbox's /var (an overlay) bound
    over it. When the checkout or the build tree lies under /tmp, the first folder below /tmp on
    its way is bound back with every mount below it: the sandbox binds each tree back at its own
    path, so a tree that lies deeper is a mount of its own inside that folder, which a bind of the
    folder alone would leave out."""

    def setUp(self):
        self.held = tempfile.mkdtemp(prefix="vlk-host-tmp-", dir="/run")
        subprocess.run(["mount", "--rbind", "/tmp", self.held], check=True)
        os.makedirs("/var/tmp", exist_ok=True)
        self.disk_tmp = tempfile.mkdtemp(prefix="disk-tmp-", dir="/var/tmp")
        os.chmod(self.disk_tmp, 0o1777)
        subprocess.run(["mount", "--bind", self.disk_tmp, "/tmp"], check=True)
        try:
            for top in sorted({self.top_under_tmp(path) for path in (SOURCE, BINARY)} - {None}):
                os.mkdir(os.path.join("/tmp", top), 0o755)
                subprocess.run(["mount", "--rbind", os.path.join(self.held, top),
                                os.path.join("/tmp", top)], check=True)
            for path in (os.path.abspath(__file__), os.path.join(STANDINS, "libav_good.so")):
                self.assertTrue(os.path.isfile(path), "out of reach with /tmp on disk: " + path)
            fs = subprocess.run(["stat", "-f", "-c", "%T", "/tmp"], check=True,
                                capture_output=True, text=True).stdout.strip()
            self.assertNotEqual(fs, "tmpfs")
            super().setUp()
        except BaseException:
            self.unmount_tmp()
            raise

    @staticmethod
    def top_under_tmp(path):
        """The first folder below /tmp on the way to `path`; None when it lies elsewhere."""
        parts = os.path.realpath(path).split(os.sep)
        return parts[2] if len(parts) > 2 and parts[1] == "tmp" else None

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.unmount_tmp()

    def unmount_tmp(self):
        # A lazy unmount takes the folders bound back below /tmp with it.
        subprocess.run(["umount", "-l", "/tmp"], check=True)
        subprocess.run(["umount", "-l", self.held], check=True)
        os.rmdir(self.held)
        shutil.rmtree(self.disk_tmp, ignore_errors=True)

    def test_bad_tmp_area_with_tmp_on_disk(self):
        for name, why in self.CASES:
            with self.subTest(name):
                self.run_with_bad_tmp_area(name, why)
                self.assertNotIn(ON_DISK, messages("INFO"))
                # Made anew and worked in: root's alone, and empty once the run is over.
                st = os.lstat(TMP_AREA)
                self.assertTrue(stat.S_ISDIR(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
                self.assertEqual([e for e in os.listdir(TMP_AREA) if e != "vmon-lock"], [])

    def test_bad_disk_area_with_tmp_on_disk(self):
        for name, why in self.CASES:
            with self.subTest(name):
                clear_state()
                reset_state()
                install_av_client(b"old")
                self.make(DISK_AREA, name)
                before = os.lstat(DISK_AREA)
                self.assertEqual(self.run_install().returncode, 0)
                self.assertInstalled()
                self.assertNotIn(ON_DISK, messages("INFO"))
                self.check_moved_aside(DISK_AREA, name, why, before)
                st = os.lstat(TMP_AREA)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))


if __name__ == "__main__":
    unittest.main(verbosity=2)

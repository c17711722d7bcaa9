#!/usr/bin/python3
"""What another local user (uid 65534) and a second start can do to the update program's
directories and its single-instance lock: runs of the real program in the sandbox."""
import os
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

NOBODY = 65534
WORK = "/tmp/.velkarin"
RUN_DIR = "/var/run/velkarin"
PID_FILE = "/var/run/velkarin/update.pid"
REFUSAL = "Another instance of this program is running.\n"

# Another user's loop at the work area's name, until its standard input closes. "remake" makes
# the name again whenever it is gone; "fill" does too, and keeps creating files in every
# directory of its own it has made there, also once it is no longer at that name.
ATTACKER = r"""
import os, select, sys
path, how = sys.argv[1], sys.argv[2]
fd, ino, n = -1, None, 0
while n % 1000 != 999 or not select.select([sys.stdin], [], [], 0)[0]:
    n += 1
    try:
        os.mkdir(path, 0o777)
    except OSError:
        pass
    if how != "fill":
        continue
    try:
        st = os.lstat(path)
    except OSError:
        continue
    if st.st_uid == os.getuid() and st.st_ino != ino:
        try:
            new_fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            continue
        if fd >= 0:
            os.close(fd)
        fd, ino = new_fd, st.st_ino
    if fd >= 0:
        try:
            os.close(os.open("f%d" % (n % 1000), os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        except OSError:
            pass
"""

# Opens the file read-only, as any user who may read it can, and holds a read lock on it.
# Holds a read lock on the file argv[1] until its standard input closes; with a program in
# argv[2], that program goes on holding it (record locks survive exec): a set-user-ID one then
# runs with root's effective ID and the lock taker's real ID.
READ_LOCKER = r"""
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.lockf(fd, fcntl.LOCK_SH)
print("held", flush=True)
if len(sys.argv) > 2:
    os.set_inheritable(fd, True)
    os.execv(sys.argv[2], sys.argv[2:])
sys.stdin.read()
"""


def as_nobody(argv, **kwargs):
    return subprocess.Popen(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                             "--clear-groups", *argv], **kwargs)


def owner_and_mode(path):
    st = os.lstat(path)
    return st.st_uid, stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)


def clear_work_area():
    for name in os.listdir("/tmp"):
        if name == ".velkarin" or name.startswith(".velkarin"):
            path = os.path.join("/tmp", name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


class LocalUsers(ProgramTestCase):
    def start_waiting_run(self):
        """A run that waits on a distribution server which never sends its package."""
        dist = self.start(DistServer({"fault": "stall_after_http_header"}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        run = subprocess.Popen([PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        wait_for(lambda: dist.requests(), timeout=30, what="the first run's request")
        self.assertIsNone(run.poll())
        return run

    def test_another_user_at_the_work_areas_name_stops_no_start(self):
        for how in ("fill", "remake"):
            with self.subTest(how=how):
                clear_work_area()
                attacker = as_nobody([PYTHON, "-c", ATTACKER, WORK, how], stdin=subprocess.PIPE)
                try:
                    codes, work = [], []
                    for n in range(20):
                        wait_for(lambda: os.path.exists(WORK) and os.lstat(WORK).st_uid == NOBODY,
                                 what="the other user's directory")
                        codes.append(run_update("-h").returncode)
                        work.append(owner_and_mode(WORK))
                        # The name goes back to the other user for the next start.
                        os.rename(WORK, "/tmp/.velkarin-start-%d" % n)
                    self.assertEqual(codes, [0] * 20)
                    self.assertEqual(work, [(0, stat.S_IFDIR, 0o750)] * 20)
                finally:
                    attacker.stdin.close()
                    attacker.wait()
                    clear_work_area()

    def test_a_directory_that_cannot_be_made_is_logged(self):
        # A read-only file system where a directory is missing: nothing another user can do, but
        # the reason must reach the log as well as standard error.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "vlk-ro", "/var/lib"], check=True)
        try:
            result = run_update("-h")
        finally:
            subprocess.run(["umount", "/var/lib"], check=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Failed to create structure: /var/lib/velkarin [30]\n", result.stderr)
        self.assertEqual(messages("EROR"), ["Failed to setup Velkarin directories",
                                            "Failed to setup environment for update"])

    def test_another_users_read_lock_on_a_left_over_pid_file(self):
        # The second holder waits at the prompt of a set-user-ID program it has become.
        for holder_exec in ([], ["/usr/bin/passwd"]):
            with self.subTest(holder_exec=holder_exec):
                self.another_users_read_lock(holder_exec)
                os.unlink(PID_FILE)

    def another_users_read_lock(self, holder_exec):
        # Left by a run that was killed, at the mode older runs gave it.
        with open(PID_FILE, "w") as f:
            f.write("4194303")
        os.chmod(PID_FILE, 0o644)
        holder = as_nobody([PYTHON, "-c", READ_LOCKER, PID_FILE, *holder_exec],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            codes = [run_update("-h").returncode for _ in range(3)]
            self.assertEqual(codes, [0, 0, 0])
            run = self.start_waiting_run()
            self.assertEqual(owner_and_mode(PID_FILE), (0, stat.S_IFREG, 0o600))
            with open(PID_FILE) as f:
                self.assertEqual(f.read(), str(run.pid))
            result = run_update("-h")
            self.assertEqual((result.returncode, result.stdout.decode()), (1, REFUSAL))
            run.kill()
            run.wait()
        finally:
            holder.stdin.close()
            holder.kill()
            holder.wait()
            holder.stdout.close()

    def test_second_start_leaves_the_running_ones_folders_alone(self):
        # The last case: a work area not even ours any more is still left to the running one,
        # since the second start is refused before it looks at any folder but the lock's.
        cases = [(0o755, 0o700, 0), (0o750, 0o700, 0), (0o751, 0o750, NOBODY)]
        for run_dir_mode, work_mode, work_owner in cases:
            with self.subTest(run_dir_mode=oct(run_dir_mode), work_mode=oct(work_mode),
                              work_owner=work_owner):
                run = self.start_waiting_run()
                os.chmod(RUN_DIR, run_dir_mode)
                os.chmod(WORK, work_mode)
                os.chown(WORK, work_owner, -1)
                with open(os.path.join(WORK, "in-progress"), "w") as f:
                    f.write("work")
                work_area = sorted(os.listdir(WORK))

                result = run_update("-h")
                self.assertEqual((result.returncode, result.stdout.decode()), (1, REFUSAL))
                with open(PID_FILE) as f:
                    self.assertEqual(f.read(), str(run.pid))
                self.assertTrue(stat.S_ISSOCK(os.lstat(CONFIG_SOCKET).st_mode))
                self.assertEqual(sorted(os.listdir(WORK)), work_area)
                # The first run still holds its lock.
                self.assertEqual(run_update("-h").returncode, 1)
                self.assertIsNone(run.poll())
                run.kill()
                run.wait()
                for peer in reversed(self.peers):
                    peer.stop()
                self.peers = []


if __name__ == "__main__":
    unittest.main(verbosity=2)

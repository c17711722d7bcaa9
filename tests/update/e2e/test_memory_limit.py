#!/usr/bin/python3
"""The real program inside a memory cgroup of 128 MiB installs a main antivirus signature of
1023 MiB of plain data, signed, over plain HTTP and over TLS: what it holds must not grow with
the package, neither in its own memory nor in files on /tmp (a tmpfs here, whose pages are
memory too and count against the cgroup).

The program is installed under /opt/velkarin and keeps its state under /var/lib/velkarin, both
folders of the build tree bound over the sandbox's own (which are memory), so that the installed
signature and whatever the program keeps on disk are on disk. A machine where no memory cgroup
can be made fails this test: it never passes by skipping the limit."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403
import large_package  # noqa: E402

LIMIT = 128 << 20
MIB = 1 << 20
# The program takes at most 1 GiB of plain data from one package, the parameters object's
# included, so the signature object stays a little below it.
PLAIN_SIZE = 1023 * MIB
CHUNK = 16 * MIB
INSTALLED = "/opt/velkarin/vir_sig/vir_high"
WORK = os.path.join(BINARY, "tests/memory_limit")
# What /tmp may hold at the end beyond its start: the program's small files, never the data.
TMP_SLACK = 8 * MIB
# A run that thrashes rather than ends is stopped here and fails.
RUN_TIMEOUT = 100


def plain_chunks():
    """The signature header, then zeros: deflate takes them at better than 200:1, so the package
    is a few MiB and is built in seconds, and the engine stand-in reads only the header."""
    zeros = bytes(CHUNK)
    yield large_package.SIGNATURE_HEADER
    left = PLAIN_SIZE - len(large_package.SIGNATURE_HEADER)
    while left > 0:
        n = min(left, CHUNK)
        yield zeros if n == CHUNK else zeros[:n]
        left -= n


def mountinfo():
    """(mount point, root within its file system, file system type, super options) of every
    mount."""
    mounts = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            before, after = line.split(" - ", 1)
            fields, tail = before.split(), after.split()
            mounts.append((fields[4], fields[3], tail[0], tail[2] if len(tail) > 2 else ""))
    return mounts


def own_cgroups():
    """{controller list text: path} of this process's cgroups ("" for the unified one)."""
    found = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            found[controllers] = path
    return found


def below(mount_point, mount_root, path):
    """The folder of cgroup `path` under a hierarchy mounted at mount_point from mount_root."""
    if mount_root != "/" and path.startswith(mount_root):
        path = path[len(mount_root):]
    return os.path.join(mount_point, path.lstrip("/"))


class MemoryCgroup:
    """A child of this process's own memory cgroup with a limit of `limit` bytes, swap included:
    the memory controller of cgroup v1 where it is mounted, else that of a cgroup2 mount.
    Raises AssertionError, saying what it found, when neither can be made."""

    def __init__(self, name, limit):
        self.version, parent = self.find_parent()
        # Other sandboxes may run this test beside us under the same parent, with the same
        # process IDs in namespaces of their own.
        self.path = os.path.join(parent, "%s-%s" % (name, os.urandom(6).hex()))
        os.mkdir(self.path)
        if self.version == 1:
            self.write("memory.limit_in_bytes", limit)
            if os.path.exists(os.path.join(self.path, "memory.memsw.limit_in_bytes")):
                self.write("memory.memsw.limit_in_bytes", limit)
        else:
            self.write("memory.max", limit)
            if os.path.exists(os.path.join(self.path, "memory.swap.max")):
                self.write("memory.swap.max", 0)

    @staticmethod
    def find_parent():
        groups = own_cgroups()
        seen = []
        for point, root, fstype, options in mountinfo():
            if fstype == "cgroup" and "memory" in options.split(","):
                for controllers, path in groups.items():
                    if "memory" in controllers.split(","):
                        return 1, below(point, root, path)
                seen.append("cgroup v1 memory at %s, but this process is in no memory cgroup"
                            % point)
        for point, root, fstype, _ in mountinfo():
            if fstype != "cgroup2" or "" not in groups:
                continue
            parent = below(point, root, groups[""])
            with open(os.path.join(parent, "cgroup.controllers")) as f:
                controllers = f.read().split()
            if "memory" not in controllers:
                seen.append("cgroup2 at %s without the memory controller (%s)" % (
                    point, " ".join(controllers) or "none"))
                continue
            control = os.path.join(parent, "cgroup.subtree_control")
            with open(control) as f:
                enabled = f.read().split()
            if "memory" not in enabled:
                try:
                    with open(control, "w") as f:
                        f.write("+memory")
                except OSError as e:
                    seen.append("cgroup2 %s: cannot give its children the memory controller "
                                "(%s)" % (parent, e))
                    continue
            return 2, parent
        raise AssertionError("no memory cgroup can be made here: " +
                             ("; ".join(seen) or "neither cgroup v1 memory nor cgroup2 mounted"))

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(str(value))

    def read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return f.read()

    def oom_kills(self):
        """How many processes the kernel's OOM killer ended in this cgroup, or None where the
        kernel does not count them."""
        text = self.read("memory.oom_control" if self.version == 1 else "memory.events")
        for line in text.splitlines():
            name, _, value = line.partition(" ")
            if name == "oom_kill":
                return int(value)
        return None

    def figures(self):
        """What the cgroup saw, for a failure's message."""
        if self.version == 1:
            return "failcnt %s, max_usage %.1f MiB, oom_control %s" % (
                self.read("memory.failcnt").strip(),
                int(self.read("memory.max_usage_in_bytes")) / MIB,
                self.read("memory.oom_control").replace("\n", " ").strip())
        peak = (int(self.read("memory.peak")) / MIB
                if os.path.exists(os.path.join(self.path, "memory.peak")) else float("nan"))
        return "peak %.1f MiB, events %s" % (peak, self.read("memory.events").replace("\n", " "))

    def remove(self):
        with open(os.path.join(self.path, "cgroup.procs")) as f:
            for pid in f.read().split():
                os.kill(int(pid), 9)
        wait_for(lambda: self.read("cgroup.procs").strip() == "", what="the cgroup to empty")
        os.rmdir(self.path)


def used(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


class MemoryLimit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Made first, so that a machine without one fails before any work.
        MemoryCgroup("vlk-memory-limit-probe", LIMIT).remove()
        shutil.rmtree(WORK, ignore_errors=True)
        cls.mounts = []
        for folder, place in (("opt", "/opt/velkarin"), ("var_lib", "/var/lib/velkarin")):
            on_disk = os.path.join(WORK, folder)
            os.makedirs(place, exist_ok=True)
            # What the sandbox put there (OpenSSL's legacy provider) comes along.
            shutil.copytree(place, on_disk, symlinks=True)
            os.chmod(on_disk, 0o755)
            subprocess.run(["mount", "--bind", on_disk, place], check=True)
            cls.mounts.append(place)
        install_program()
        package_path = os.path.join(WORK, "package.bin")
        cls.entry = large_package.write_package(plain_chunks(), package_path, level=1)
        with open(package_path, "rb") as f:
            cls.package = f.read()
        for path in (package_path, package_path + ".stored"):
            os.unlink(path)
        cls.pki = make_server_pki(tempfile.mkdtemp(prefix="pki-"))

    @classmethod
    def tearDownClass(cls):
        for target in reversed(cls.mounts):
            subprocess.run(["umount", target], check=False)
        shutil.rmtree(WORK, ignore_errors=True)

    def setUp(self):
        reset_state()
        # The previous release of the signature, judged by the engine installed before the run.
        install_av_client(b"previous release")
        self.peers = []

    def tearDown(self):
        for peer in reversed(self.peers):
            peer.stop()
        # A gigabyte left in the build tree would outlast the test.
        shutil.rmtree("/opt/velkarin/vir_sig", ignore_errors=True)

    def install_over(self, transport):
        """One run of `update -o` for the signature in a cgroup of its own, the package served
        over `transport`; asserts what the run must show."""
        tls = transport == "tls"
        responder = large_package.Responder(self.package, self.entry, self.pki if tls else None)
        self.addCleanup(responder.close)
        section = ("update { use_custom_server: true server: \"127.0.0.1\" port: %d "
                   "failoverport: %d fail_over_to_qob: false use_legacy_qob: 0 ocsp_mode: 0 }"
                   % (responder.port, responder.port) if tls else
                   system_section("127.0.0.1", responder.port, responder.port))
        self.peers.append(ConfigService({3: section}))
        cgroup = MemoryCgroup("vlk-memory-limit-" + transport, LIMIT)
        self.addCleanup(cgroup.remove)
        tmp_start = used("/tmp")
        # The shell joins the cgroup, then becomes the program: nothing of this process's own
        # memory is charged to it.
        run = subprocess.Popen(
            ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"',
             os.path.join(cgroup.path, "cgroup.procs"), PROGRAM, "-o", large_package.OBJECT_ID],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            _, stderr = run.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            run.kill()
            _, stderr = run.communicate()
            self.fail("the run did not end within %d s in %d MiB (%s)" % (
                RUN_TIMEOUT, LIMIT // MIB, cgroup.figures()))
        tmp_end = used("/tmp")

        code = run.returncode
        errors = messages("EROR")
        what = "exit %s%s; %s; /tmp %+.1f MiB; errors logged: %r; stderr: %r" % (
            code, " (killed by signal %d)" % -code if code < 0 else "", cgroup.figures(),
            (tmp_end - tmp_start) / MIB, errors[-5:], stderr[-500:])
        kills = cgroup.oom_kills()
        self.assertFalse(kills, "killed by the OOM killer (%s times): %s" % (kills, what))
        self.assertEqual(code, 0, what)
        self.assertIn("Installed component 'AV Main Signature' (%s)" % large_package.OBJECT_ID,
                      messages("INFO", "comp_update"), what)
        self.assertEqual(os.path.getsize(INSTALLED), PLAIN_SIZE, what)
        self.assertEqual(sha256_of(INSTALLED), self.entry["sha256"], what)
        self.assertLess(tmp_end - tmp_start, TMP_SLACK, what)

    def test_over_plain_http(self):
        self.install_over("http")

    def test_over_tls(self):
        self.install_over("tls")


if __name__ == "__main__":
    unittest.main(verbosity=2)

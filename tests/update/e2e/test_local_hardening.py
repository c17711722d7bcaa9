#!/usr/bin/python3
"""End-to-end runs of the update program in the sandbox against what its parent, a peer and
another local user can leave it: a permissive umask, closed standard descriptors, control bytes in
a peer's reply, a link or a foreign folder where the log goes."""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

PID_FILE = "/var/run/velkarin/update.pid"
MACHINE_ID = "/etc/velkarin/custom_machine_id.conf"
LOG_DIR = "/var/log/velkarin"
NOBODY = 65534
# A line of the log as the program writes it, but of a peer's making.
FORGED = (b"20991231 23:59:59.000 TZ=+0000 [update:INFO] comp_update:1 Installed component "
          b"'AV Engine' (07002000VVEN04100)")
# Sets the terminal's title, then clears the screen.
TERMINAL = b"\x1b]0;owned\x07\x1b[2J"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def av_object(type_code, category, data, flags=65537):
    return {"type": type_code, "firmware": "07002000", "version": version(category, "00"),
            "data_hex": data.hex(), "flags": flags}


def start_program(args, shell_prefix):
    """The program started through a shell that first runs shell_prefix (a umask, redirections
    closing descriptors) and then replaces itself with it, so the program's pid is the child's."""
    return subprocess.Popen(["/bin/sh", "-c", shell_prefix + ' exec "$0" "$@"', PROGRAM, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def as_nobody(script):
    """Runs a shell script as uid and gid 65534, without supplementary groups."""
    return subprocess.run(["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY),
                           "--clear-groups", "/bin/sh", "-c", script], capture_output=True)


REFUSING_PROXY = r"""
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(8)
reply = bytes.fromhex(sys.argv[2])
while True:
    conn, _ = listener.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            break
        request += data
    conn.sendall(reply)
    conn.close()
"""


class Base(ProgramTestCase):
    def serve_av(self, objects, **config):
        dist = self.start(DistServer(dict({"params": [["PEER_IP", "192.0.2.44"]],
                                           "objects": objects}, **config)))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        return dist


class Umask(Base):
    """Started with umask 000, as daemons that call umask(0) start their children: nothing the
    run creates or installs is writable by group or others."""

    def test_run_started_with_umask_000(self):
        new_engine = standin("libav_v7.so")
        main_sig = b"VLKAVSIG 00002.00005\nmain signature body"
        ext_sig = b"VLKAVSIG 00002.00006\nextended signature body"
        install_av_client(b"old")
        # What an earlier run under that umask left: an engine and a signature anyone may write.
        os.chmod("/opt/velkarin/libav.so", 0o666)
        os.chmod("/opt/velkarin/vir_sig/vir_high", 0o666)
        # And one signature installed for the first time.
        os.unlink("/opt/velkarin/vir_sig/vir_ext")
        self.serve_av([av_object("VVEN", "041", new_engine),
                       av_object("VVDB", "040", main_sig),
                       av_object("VVDB", "053", ext_sig, flags=65536)])

        program = start_program(["-v", "-f", "AV"], "umask 000;")
        out, err = program.communicate(timeout=120)
        self.assertEqual(program.returncode, 0, err)
        for name, data in (("libav.so", new_engine), ("vir_sig/vir_high", main_sig),
                           ("vir_sig/vir_ext", ext_sig)):
            path = os.path.join("/opt/velkarin", name)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, name)
            self.assertEqual(oct(mode_of(path)), oct(0o644), name)
        self.assertEqual(oct(mode_of(LOG_FILE)), oct(0o644))
        self.assertEqual(oct(mode_of(LOG_DIR)), oct(0o751))

        # The user of the attack cannot write into the engine the next root run loads.
        tried = as_nobody("exec 3>>/opt/velkarin/libav.so")
        self.assertNotEqual(tried.returncode, 0)
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), new_engine)

        # Nothing else the run left in the suite's folders is writable by others either.
        paths = []
        for top in ("/opt/velkarin", LOG_DIR, "/var/run/velkarin", "/tmp/.velkarin",
                    "/var/lib/velkarin", "/etc/velkarin"):
            paths.append(top)
            for root, dirs, files in os.walk(top):
                paths += [os.path.join(root, name) for name in dirs + files]
        writable = []
        for path in paths:
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode) or stat.S_ISSOCK(st.st_mode):
                continue
            if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
                writable.append("%s %o" % (path, stat.S_IMODE(st.st_mode)))
        self.assertEqual(writable, [])


class PeerText(Base):
    """A peer's reply carries terminal control sequences and a forged log line after a bare CR or
    LF: neither the log nor the -v console holds a control byte or a line of the peer's making."""

    def assert_no_control_bytes(self, data, where):
        self.assertTrue(data.endswith(b"\n"), where)
        for raw in data[:-1].split(b"\n"):
            self.assertIsNone(re.search(rb"[\x00-\x1f\x7f]", raw), (where, raw))
            self.assertFalse(raw.startswith(b"20991231"), (where, raw))
            self.assertIsNotNone(LINE.match(raw.decode("utf-8", "replace")), (where, raw))

    def run_and_check(self, shown):
        """Runs with -v; shown: texts that the log and the console must hold escaped."""
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(LOG_FILE, "rb") as f:
            log = f.read()
        for data, where in ((log, "log"), (result.stdout, "console")):
            self.assert_no_control_bytes(data, where)
            for text in shown:
                self.assertIn(text, data, where)
        return log

    def test_http_connect_proxy_refusal(self):
        port = free_port()
        reply = (b"HTTP/1.1 407 Go away" + TERMINAL + b"\r" + FORGED + b"\r\n"
                 b"Server: proxy" + TERMINAL + b"\r" + FORGED + b"\r\n"
                 b"X-Note: a\n" + FORGED + b"\r\n"
                 b"Content-Length: 0\r\n\r\n")
        proxy = self.start(Process([PYTHON, "-c", REFUSING_PROXY, str(port), reply.hex()]))
        wait_for(lambda: listening(port), what="proxy")
        self.start(ConfigService({3: system_section(
            "127.0.0.1", 9, 9,
            extra='proxy { update: true type: "http" address: "127.0.0.1" port: %d }' % port)}))
        # A bare CR is a space within its line, as the program reads a header: the forged text
        # after it stays in the line it came in, shown (cut short with the line) after a space,
        # never as a line of its own. The line after the lone LF is no field, and not shown.
        escaped = rb"\x1b]0;owned\x07\x1b[2J"
        self.run_and_check([b"407 Go away" + escaped + b" " + FORGED[:20],
                            b"proxy" + escaped + b" " + FORGED[:20]])
        self.assertIsNone(proxy.proc.poll())

    def test_distribution_server_reply(self):
        dist = self.start(DistServer({
            "status_line": "HTTP/1.1 200 OK" + TERMINAL.decode() + "\r" + FORGED.decode(),
            "headers": ["Server: dist" + TERMINAL.decode() + "\r" + FORGED.decode()],
            "params": [["PEER_IP", "192.0.2.9"],
                       ["ResponseItem", "x" + TERMINAL.decode() + "\r" + FORGED.decode() + ":1"]],
            "objects": [{"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
                         "data": "Address=10.1.1.1:80|TimeZone=+8\n", "flags": 65537,
                         "description": "d\x1b]0;t\x07\x1b[2J\rX"}]}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        self.run_and_check([rb"OK\x1b]0;owned\x07\x1b[2J", rb"dist\x1b]0;owned\x07",
                            rb"x\x1b]0;owned\x07\x1b[2J\r2099"])
        self.assertEqual(peer_ip(), "192.0.2.9")


# Bytes a terminal or a viewer acts on, or that are no UTF-8 at all: C1 controls as single bytes
# (CSI, OSC, ST), an overlong '/', a byte no UTF-8 holds, a surrogate, a stray continuation byte.
RAW = b"\x9b2J\x9d0;t\x9c|\xc0\xaf|\xe0\x80\xaf|\xff|\xed\xa0\x80|\x80"
# Each byte of them escaped.
RAW_SHOWN = rb"\x9b2J\x9d0;t\x9c|\xc0\xaf|\xe0\x80\xaf|\xff|\xed\xa0\x80|\x80"
# The bidirectional override and isolate, and the line and paragraph separators, among text
# that stays as it is.
BIDI = "<p>\u202eRLO\u2067RLI\u2028LS\u2029PS caf\u00e9".encode()
BIDI_SHOWN = rb"<p>\xe2\x80\xaeRLO\xe2\x81\xa7RLI\xe2\x80\xa8LS\xe2\x80\xa9PS caf" + "\u00e9".encode()
# What a log line must not hold once decoded.
NOT_PLAIN = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069\u2028\u2029]")


class PeerBytes(Base):
    """A distribution server's reply carries C1 controls as single bytes, invalid and overlong
    UTF-8, bidirectional overrides and isolates and line separators, in a header and in a body
    that is no package: the log and the -v console show each of their bytes escaped, and hold
    nothing but valid UTF-8 without such code points."""

    def test_reply_header_and_excerpt(self):
        port = free_port()
        body = BIDI + b"</p>"
        reply = (b"HTTP/1.1 404 Not" + RAW + b"\r\nServer: s" + RAW + b"\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
        server = self.start(Process([PYTHON, "-c", REFUSING_PROXY, str(port), reply.hex()]))
        wait_for(lambda: listening(port), what="server")
        self.start(ConfigService({3: system_section("127.0.0.1", port, port)}))
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(LOG_FILE, "rb") as f:
            log = f.read()
        for data, where in ((log, "log"), (result.stdout, "console")):
            text = data.decode("utf-8")  # strictly: no invalid or overlong UTF-8 left
            self.assertIsNone(NOT_PLAIN.search(text), where)
            self.assertIn(b"404 Not" + RAW_SHOWN, data, where)
            self.assertIn(b"s" + RAW_SHOWN, data, where)
            self.assertIn(b"it begins \"" + BIDI_SHOWN + b"</p>\"", data, where)
        self.assertIsNone(server.proc.poll())


class StandardDescriptors(Base):
    """Started with standard input, output or error closed, or all three: the pid file holds the
    pid while the run goes on, and the installed engine its own bytes."""

    def test_closed_standard_descriptors(self):
        new_engine = standin("libav_v7.so")
        cases = ["<&-", ">&-", "2>&-", "<&- >&- 2>&-"]
        for closing in cases:
            with self.subTest(closing=closing):
                reset_state()
                install_av_client(b"old")
                # A first start says on standard error that it has no identifier file yet.
                if os.path.exists(MACHINE_ID):
                    os.unlink(MACHINE_ID)
                dist = self.serve_av([av_object("VVEN", "041", new_engine)],
                                     fault="delay_body", delay=2.0)
                try:
                    program = start_program(["-v", "-f", "AV"], closing)
                    # The reply's body is held back: the run is in progress, console lines and
                    # standard error messages behind it.
                    wait_for(lambda: len(dist.requests()) == 1, timeout=30, what="request")
                    with open(PID_FILE, "rb") as f:
                        held = f.read()
                    program.communicate(timeout=120)
                finally:
                    for peer in reversed(self.peers):
                        peer.stop()
                    self.peers = []
                self.assertEqual(held.rstrip(b"\0"), str(program.pid).encode())
                self.assertEqual(program.returncode, 0)
                with open("/opt/velkarin/libav.so", "rb") as f:
                    self.assertEqual(f.read(), new_engine)
                self.assertIn("Installed component 'AV Engine' (07002000VVEN04100)",
                              messages("INFO", "comp_update"))
                # The pid file goes with the run.
                self.assertFalse(os.path.exists(PID_FILE))


class LogFolder(Base):
    """A member of the group that may write /var/log puts a link to a root-only folder, or a
    folder of its own, where the program's log folder was. The program moves that aside whole,
    makes a new folder of root's own, says so in one line, and logs the run there; the link's
    target is neither written into nor changed."""

    TARGET = "/var/lib/root-only"

    def setUp(self):
        super().setUp()
        st = os.stat("/var/log")
        self.var_log = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
        self.addCleanup(self.restore)

    def prepare(self):
        """/var/log writable by group 65534, the program's own log folder in it, and a folder
        that only root may enter."""
        os.chown("/var/log", 0, NOBODY)
        os.chmod("/var/log", 0o775)
        os.makedirs(LOG_DIR, exist_ok=True)
        os.chmod(LOG_DIR, 0o751)
        os.makedirs(self.TARGET)
        os.chmod(self.TARGET, 0o700)
        keep = os.path.join(self.TARGET, "keep")
        with open(keep, "w") as f:
            f.write("root's own\n")
        os.chmod(keep, 0o600)

    def restore(self):
        """Whatever a run left: the log folder of root's own again, nothing beside it."""
        if os.path.islink(LOG_DIR) or os.path.isfile(LOG_DIR):
            os.unlink(LOG_DIR)
        elif os.path.isdir(LOG_DIR) and os.stat(LOG_DIR).st_uid != 0:
            shutil.rmtree(LOG_DIR)
        for name in os.listdir("/var/log"):
            path = os.path.join("/var/log", name)
            if not name.startswith("velkarin.") or path == LOG_DIR + ".old":
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        if os.path.isdir(LOG_DIR + ".old"):
            if os.path.exists(LOG_DIR):
                shutil.rmtree(LOG_DIR + ".old")
            else:
                os.rename(LOG_DIR + ".old", LOG_DIR)
        uid, gid, mode = self.var_log
        os.chown("/var/log", uid, gid)
        os.chmod("/var/log", mode)
        shutil.rmtree(self.TARGET, ignore_errors=True)

    def test_link_or_foreign_folder_planted_by_another_user(self):
        cases = [
            "ln -s %s %s" % (self.TARGET, LOG_DIR),
            "mkdir -m 0755 %s && echo theirs > %s/update.log" % (LOG_DIR, LOG_DIR),
        ]
        for plant in cases:
            with self.subTest(plant=plant):
                self.prepare()
                try:
                    self.check_claimed(plant)
                finally:
                    self.restore()

    def check_claimed(self, plant):
        planted = as_nobody("mv %s %s.old && %s" % (LOG_DIR, LOG_DIR, plant))
        self.assertEqual(planted.returncode, 0, planted.stderr)
        before = os.lstat(LOG_DIR)

        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"Refused", result.stderr)

        # A new folder of root's own, with the run's log in it.
        after = os.lstat(LOG_DIR)
        self.assertTrue(stat.S_ISDIR(after.st_mode))
        self.assertEqual((after.st_uid, oct(stat.S_IMODE(after.st_mode))), (0, oct(0o751)))
        self.assertIn("Failed to retrieve client attributes and config", messages("EROR"))
        # One line says where what stood there went; the console has it too.
        moved = [m for m in messages("WARN", "client_util") if m.startswith("Moved")]
        self.assertEqual(len(moved), 1, log_lines())
        m = re.fullmatch(r"Moved a foreign log folder aside to (/var/log/velkarin\.\w{6}) and "
                         r"made a new one", moved[0])
        self.assertIsNotNone(m, moved[0])
        self.assertIn(moved[0].encode(), result.stdout)

        # What was planted, whole, under that name.
        aside = os.lstat(m.group(1))
        self.assertEqual((aside.st_ino, aside.st_mode, aside.st_uid),
                         (before.st_ino, before.st_mode, before.st_uid))
        if not os.path.islink(m.group(1)):
            self.assertEqual(os.listdir(m.group(1)), ["update.log"])
            with open(os.path.join(m.group(1), "update.log")) as f:
                self.assertEqual(f.read(), "theirs\n")

        # The link's target is as it was.
        self.assertEqual(oct(mode_of(self.TARGET)), oct(0o700))
        self.assertEqual(os.listdir(self.TARGET), ["keep"])
        keep = os.path.join(self.TARGET, "keep")
        self.assertEqual(oct(mode_of(keep)), oct(0o600))
        with open(keep) as f:
            self.assertEqual(f.read(), "root's own\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Helpers for end-to-end runs of the real update program inside the test sandbox.

Every helper works on the suite's real paths; the sandbox (tests/sandbox) keeps the host out of
reach. Peers are started as separate processes and stopped by their process id.
"""
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ["VLK_SOURCE_DIR"]
BINARY = os.environ["VLK_BINARY_DIR"]

# Whatever uses these helpers writes the system's paths, so, like the suite's C++ programs that do,
# it runs only inside tests/sandbox; the suite's check says where that is, and says it under the
# name of the script that asks.
_SANDBOX_CHECK = os.path.join(BINARY, "tests/support/sandbox_check")
if not os.access(_SANDBOX_CHECK, os.X_OK):
    sys.exit("%s is missing: build first (scripts/build)" % _SANDBOX_CHECK)
_asking = sys.argv[0] if sys.argv[0] not in ("", "-c") else "python3"
_sandbox = subprocess.run([_asking], executable=_SANDBOX_CHECK)
if _sandbox.returncode != 0:
    sys.exit(_sandbox.returncode)

PROGRAM = "/opt/velkarin/update"
LOG_FILE = "/var/log/velkarin/update.log"
SHM_FILE = "/var/run/vlkc.s"
PEER_IP_OFFSET = 8020
CONFIG_SOCKET = "/var/run/velkarin/5b0e9c27a41f6d38c2e7b904d16a3f5c.ipc"
CONFIG_SERVICE = os.path.join(BINARY, "tests/peers/config_service/config_service")
DIST_SERVER = os.path.join(SOURCE, "tests/peers/dist_server/dist_server.py")
WS_PEER = os.path.join(SOURCE, "tests/peers/ws_peer/ws_peer.py")
STANDINS = os.path.join(BINARY, "standins")
ENC_VALUE = os.path.join(BINARY, "tests/update/e2e/enc_value")
CLIENT_CA = os.path.join(BINARY, "credentials/client-ca.pem")
PYTHON = "/usr/bin/python3"
INSTALLED_ROOT = "/opt/velkarin/root.envelope"
TRUST_STATE = "/var/lib/velkarin/trust.json"
SIGNING = os.path.join(BINARY, "signing")

LINE = re.compile(
    r"^\d{8} \d\d:\d\d:\d\d\.\d{3} TZ=[+-]\d{4} \[(?P<module>[^:\]]+):(?P<level>\w+)\] "
    r"(?P<source>\S+):\d+ (?P<message>.*)$")


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def put(source, path, mode):
    """Copies source to path under a name of its own beside it, then renames it over path.
    Writing into path itself fails while anything still runs it (ETXTBSY), and the kernel lets
    a program's file be written again only once the last reference to its memory is gone, which
    can be after the program was reaped (any reader of its /proc files holds that memory for a
    moment); a rename is never refused for that."""
    folder = os.path.dirname(path)
    fd, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out, open(source, "rb") as f:
            shutil.copyfileobj(f, out)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def install_program():
    os.makedirs("/opt/velkarin", exist_ok=True)
    put(os.path.join(BINARY, "update/update"), PROGRAM, 0o755)
    # The root the program trusts; the peer signs with the same build's development keys.
    put(os.path.join(BINARY, "signing/root.envelope"), INSTALLED_ROOT, 0o644)
    # The suite's services keep their sockets here; it must already be as the program wants it,
    # or the program's start-up would remake it under a running service.
    os.makedirs("/var/run/velkarin", exist_ok=True)
    os.chmod("/var/run/velkarin", 0o751)


def reset_state():
    for path in (LOG_FILE, LOG_FILE + ".1", LOG_FILE + ".2"):
        if os.path.exists(path):
            os.unlink(path)
    for path in ("/tmp/.velkarin/update", "/var/lib/velkarin/update", "/opt/velkarin/vir_sig",
                 "/opt/velkarin/vcm_sig"):
        shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(TRUST_STATE):
        os.unlink(TRUST_STATE)
    for name in ("libav.so", "libvcm.so"):
        path = os.path.join("/opt/velkarin", name)
        if os.path.exists(path):
            os.unlink(path)
    set_peer_ip("")


def set_peer_ip(text):
    with open(SHM_FILE, "r+b") as f:
        f.seek(PEER_IP_OFFSET)
        f.write(text.encode().ljust(40, b"\0")[:40])


def peer_ip():
    with open(SHM_FILE, "rb") as f:
        f.seek(PEER_IP_OFFSET)
        return f.read(40).split(b"\0", 1)[0].decode()


def log_lines():
    """(level, source, message) of every log line; continuation lines join their message."""
    if not os.path.exists(LOG_FILE):
        return []
    lines = []
    with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
        for raw in f.read().splitlines():
            m = LINE.match(raw)
            if m:
                lines.append([m["level"], m["source"], m["message"]])
            elif lines:
                lines[-1][2] += "\n" + raw
    return [tuple(line) for line in lines]


def messages(level=None, source=None):
    return [m for (lv, src, m) in log_lines()
            if (level is None or lv == level) and (source is None or src == source)]


class Process:
    def __init__(self, argv, **kwargs):
        self.proc = subprocess.Popen(argv, **kwargs)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class ConfigService(Process):
    """The stand-in configuration service, answering request codes from text-format fixtures."""

    def __init__(self, fixtures, mode="normal"):
        self.dir = tempfile.mkdtemp(prefix="config-")
        for code, text in fixtures.items():
            with open(os.path.join(self.dir, "%d.txtpb" % code), "w") as f:
                f.write(text)
        ready = os.path.join(self.dir, "ready")
        # A stopped service leaves its socket file behind.
        if os.path.exists(CONFIG_SOCKET):
            os.unlink(CONFIG_SOCKET)
        super().__init__([CONFIG_SERVICE, "--fixtures", self.dir, "--mode", mode, "--ready", ready])
        wait_for(lambda: os.path.exists(ready), what="configuration service")


class DistServer(Process):
    """The distribution-server test peer (plain HTTP unless tls holds the certificate files); it
    signs every response with the build's development keys."""

    def __init__(self, config, tls=None):
        self.dir = tempfile.mkdtemp(prefix="dist-")
        self.config_path = os.path.join(self.dir, "config.json")
        self.record = os.path.join(self.dir, "record")
        os.makedirs(self.record)
        self.configure(config)
        port_file = os.path.join(self.dir, "port")
        argv = [PYTHON, DIST_SERVER, "--port-file", port_file, "--config", self.config_path,
                "--record", self.record, "--signing", SIGNING]
        if tls:
            argv += ["--tls", "--cert", tls["cert"], "--key", tls["key"],
                     "--client-ca", tls["client_ca"]]
        super().__init__(argv)
        def port_written():
            if not os.path.exists(port_file):
                return False
            with open(port_file) as f:
                return f.read().strip() != ""
        wait_for(port_written, what="distribution server")
        with open(port_file) as f:
            self.port = int(f.read())

    def configure(self, config):
        with open(self.config_path, "w") as f:
            json.dump(config, f)

    def request_params(self):
        """The parameters of each request received so far, as dictionaries."""
        params = []
        for request in self.requests():
            command = [o for o in request["package"]["objects"] if o["type"] == "KZOC"]
            params.append(dict(command[0]["params"]) if command else {})
        return params

    def requests(self):
        """Decoded requests received so far, in arrival order."""
        found = []
        n = 1
        while os.path.exists(os.path.join(self.record, "request-%d.json" % n)):
            with open(os.path.join(self.record, "request-%d.json" % n)) as f:
                found.append(json.load(f))
            n += 1
        return found


class WebsocketPeer(Process):
    def __init__(self, port=48213):
        self.dir = tempfile.mkdtemp(prefix="ws-")
        self.record = os.path.join(self.dir, "messages")
        ready = os.path.join(self.dir, "ready")
        super().__init__([PYTHON, WS_PEER, "--port", str(port), "--record", self.record,
                          "--port-file", "/var/run/velkarin/vlk_http_service_port.txt",
                          "--ready", ready])
        wait_for(lambda: os.path.exists(ready), what="websocket peer")

    def messages(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]


@contextlib.contextmanager
def running(*args):
    """The program started with args, its output dropped; on the way out, killed and reaped if it
    is still running, so that a failed check leaves no run behind."""
    proc = subprocess.Popen([PROGRAM, *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_update(*args, user=None, timeout=120):
    argv = [PROGRAM, *args]
    if user is not None:
        argv = ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups", *argv]
    return subprocess.run(argv, capture_output=True, timeout=timeout)


def run_update_measured(*args):
    """Runs the program as run_update does, and returns its exit code, its peak resident memory
    in KiB and its standard output. The peak includes what this process held when it started
    the program (the kernel carries that over the exec): compare runs with each other."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([PROGRAM, *args], stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped: Popen must not wait again
        out.seek(0)
        return proc.returncode, usage.ru_maxrss, out.read()


def log_file_lines():
    """The number of lines in the log file and its rotated copies."""
    count = 0
    for path in (LOG_FILE, LOG_FILE + ".1", LOG_FILE + ".2"):
        if os.path.exists(path):
            with open(path, "rb") as f:
                count += sum(1 for _ in f)
    return count


def standin(name):
    """The bytes of a stand-in built under the build tree ("libav_good.so", ...)."""
    with open(os.path.join(STANDINS, name), "rb") as f:
        return f.read()


def install_av_client(signature_body):
    """A client with the stand-in antivirus engine and both signatures (1.1, then signature_body)
    already installed."""
    with open("/opt/velkarin/libav.so", "wb") as f:
        f.write(standin("libav_good.so"))
    os.makedirs("/opt/velkarin/vir_sig", exist_ok=True)
    for name in ("vir_high", "vir_ext"):
        with open(os.path.join("/opt/velkarin/vir_sig", name), "wb") as f:
            f.write(b"VLKAVSIG 00001.00001\n" + signature_body)


def system_section(server, port, failoverport, fail_over_to_qob=False, tls=False, extra=""):
    return ("update { use_custom_server: true server: %s port: %d failoverport: %d "
            "fail_over_to_qob: %s use_legacy_qob: %d } %s" %
            (json.dumps(server), port, failoverport, "true" if fail_over_to_qob else "false",
             0 if tls else 1, extra))


def version(category, group, stamp="0009900099"):
    """A 20-character object version whose positions 16-17 are the group and 18-20 the
    category: what makes an object's ID. The stamp's first ten characters are the object's
    major and minor (five digits each); by default 99.99, above every version the tests install,
    so that a run without a kept trust state takes the object."""
    text = stamp.ljust(15, "0")[:15] + group + category
    assert len(text) == 20
    return text


def enciphered(value):
    """The "Enc " form in which the configuration service hands out a secret."""
    return subprocess.run([ENC_VALUE, value], check=True, capture_output=True,
                          text=True).stdout.strip()


def make_server_pki(directory):
    """A CA that the sandbox's system bundle trusts, and a server certificate for 127.0.0.1."""
    script = (
        "set -e; cd %s; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=E2E Test CA' "
        "-keyout ca.key -out ca.pem; "
        "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
        "-out server.csr; "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
        "-extfile san.ext -out server.pem; cat server.pem ca.pem > chain.pem; "
        "cat ca.pem >> /etc/ssl/certs/ca-certificates.crt" % directory)
    subprocess.run(["bash", "-c", script], check=True, capture_output=True)
    return {"cert": os.path.join(directory, "chain.pem"),
            "key": os.path.join(directory, "server.key"), "client_ca": CLIENT_CA}


def run_update_peak_and_lines(*args):
    """Runs the program as run_update_measured does, and returns its exit code, its peak
    resident memory in KiB and the number of lines it wrote on standard output. The output is
    counted piece by piece, never held whole: whatever this process holds when it starts the next
    program counts in that program's peak."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen([PROGRAM, *args], stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped: Popen must not wait again
        out.seek(0)
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: out.read(1 << 16), b""))
        return proc.returncode, usage.ru_maxrss, lines


import unittest  # noqa: E402  (for the base class below only)


class ProgramTestCase(unittest.TestCase):
    """A test of the installed program against peers that each test starts with start() and
    that are stopped, last first, when it ends."""

    @classmethod
    def setUpClass(cls):
        install_program()

    def setUp(self):
        reset_state()
        self.peers = []

    def tearDown(self):
        for peer in reversed(self.peers):
            peer.stop()

    def start(self, peer):
        self.peers.append(peer)
        return peer


def fill(path):
    """Writes zeros into the file `path` until its file system is full."""
    block = bytes(64 * 1024)
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError as e:
            if e.errno != 28:  # ENOSPC
                raise

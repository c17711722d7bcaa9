#!/usr/bin/python3
"""What the real program leaves of the proxy credential in the memory it gives back. A preloaded
library (tests/support/free_scan.c) searches every block the program frees for the password,
the token that Basic authentication makes of it and the Base64 of the password alone, each as
made and in lower case, as the filter of what a reply shows searches for them. The program runs
with -v through HTTP CONNECT and through SOCKS5, each asking for the credential, and through an
HTTP CONNECT proxy that asks for NTLM (the GSS-API's gss-ntlmssp, which is handed the password:
its own blocks are searched too, for the password and for the proxy's challenge token; not for
the UTF-16 form of the password that gss-ntlmssp 1.2 makes to hash it, which it frees without
zeroing it, as the README says); the proxy then answers inside the tunnel itself with a reply that is no
package, so that its header and its body pass that filter. No block given back holds any of
them. And at the program's end, nothing anywhere in its memory holds the password, user and
password joined, or their token (tests/support/exit_scan.c)."""
import base64
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403
from test_reply_secrets import (  # noqa: E402
    SERVER, USER, ScriptedProxy, answers, http_granted, send, socks5_granted)

FREE_SCAN_LIB = os.environ["VLK_FREE_SCAN_LIB"]
# Long enough that any copy of it lives on the heap, and unlike anything else the program holds.
PASSWORD = "Wq8zTk3LrX9vM2pN7hB4cJ6dQs1fYg5eU0a"
TOKEN = base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
ALONE = base64.b64encode(PASSWORD.encode()).decode()
WATCHED = [PASSWORD, PASSWORD.lower(), TOKEN, TOKEN.lower(), ALONE, ALONE.lower()]


def ntlm_challenge():
    """An NTLM challenge message (MS-NLMP 2.2.1.2) of domain CORP, laid out here by hand."""
    name = "CORP".encode("utf-16-le")
    info = b""
    for av_id, value in ((2, name), (1, "PROXY".encode("utf-16-le")), (7, bytes(8))):
        info += struct.pack("<HH", av_id, len(value)) + value
    info += struct.pack("<HH", 0, 0)
    flags = 0xE28A8205
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), 56)
            + struct.pack("<I", flags) + bytes(range(1, 9)) + bytes(8)
            + struct.pack("<HHI", len(info), len(info), 56 + len(name))
            + bytes([6, 2, 0, 0, 0, 0, 0, 15]) + name + info)


CHALLENGE = base64.b64encode(ntlm_challenge()).decode()
NTLM_WATCHED = [PASSWORD.encode(), PASSWORD.lower().encode(), CHALLENGE.encode(),
                CHALLENGE.lower().encode()]


def ntlm_granted():
    refused = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM%s\r\n" \
              "Content-Length: 0\r\n\r\n"
    return [["read_until", "0d0a0d0a"], send(refused % ""),
            ["read_until", "0d0a0d0a"], send(refused % (" " + CHALLENGE)),
            ["read_until", "0d0a0d0a"], send("HTTP/1.1 200 Connection established\r\n\r\n")]
REPLY = ("HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\nServer: proxy\r\nVia: 1.1 proxy\r\n\r\n"
         + "<html><body>Access denied</body></html>".ljust(100, "."))


class FreedSecrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()

    def test_no_freed_block_holds_the_credential(self):
        watched = [t.encode() for t in WATCHED]
        for case, kind, handshake, sent, texts in (
                ("http", "http", http_granted(), TOKEN, watched),
                ("socks5", "socks5", socks5_granted(PASSWORD), PASSWORD, watched),
                ("ntlm", "http", ntlm_granted(), "NTLM TlRMTVNTUAAD", NTLM_WATCHED)):
            with self.subTest(case):
                reset_state()
                proxy = ScriptedProxy(handshake + answers(REPLY))
                config = ConfigService({3: system_section(
                    SERVER, 80, 80,
                    extra='proxy { update: true type: "%s" address: "127.0.0.1" port: %d '
                          'username: "%s" password: "%s" }' % (kind, proxy.port, USER,
                                                               enciphered(PASSWORD)))})
                report = os.path.join(tempfile.mkdtemp(prefix="free-scan-"), "report")
                env = dict(os.environ, LD_PRELOAD=FREE_SCAN_LIB, VLK_FREE_SCAN_REPORT=report,
                           VLK_FREE_SCAN_TEXTS=",".join(t.hex() for t in texts))
                try:
                    subprocess.run([PROGRAM, "-v"], capture_output=True, env=env, timeout=120)
                    received = proxy.received()
                finally:
                    config.stop()
                    proxy.stop()
                # The credential was sent, and the reply passed the filter: there was something
                # to find.
                self.assertIn(sent.encode(), received)
                self.assertTrue(any("HTTP response:" in m for m in messages()), log_lines())
                self.assertTrue(any(m.startswith("The reply is not an update package")
                                    for m in messages()), log_lines())
                found = ""
                if os.path.exists(report):
                    with open(report) as f:
                        found = f.read()
                counts = [found.count("found %d " % i) for i in range(len(texts))]
                self.assertEqual(counts, [0] * len(texts), found)

    def test_nothing_left_at_exit(self):
        """The whole memory of the program as it ends (what a core then holds: the heap, the
        main stack and the stacks that its ended threads leave for the next ones), searched by
        a preloaded library of the test's own (tests/support/exit_scan.c) for the password,
        user and password as Basic joins them, and their Base64 token: through a proxy that
        grants the Basic answer and one that refuses it, with tokens of 20, 32 and 56
        characters."""
        refuse = ("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                  "realm=\"p\"\r\nContent-Length: 0\r\n\r\n")
        refusing = [["read_until", "0d0a0d0a"], send(refuse), ["read_until", "0d0a0d0a"],
                    send(refuse), ["stall"]]
        for user, password in ((USER, PASSWORD), ("proxyuser", "Kx7-Qm2pZr9w"),
                               ("alice", "Wq8zTk3Lr")):
            plain = user + ":" + password
            token = base64.b64encode(plain.encode()).decode()
            for case, handshake in (("granted", http_granted() + answers(REPLY)),
                                    ("refused", refusing)):
                with self.subTest(case, token=len(token)):
                    reset_state()
                    proxy = ScriptedProxy(handshake)
                    config = ConfigService({3: system_section(
                        SERVER, 80, 80,
                        extra='proxy { update: true type: "http" address: "127.0.0.1" port: %d '
                              'username: "%s" password: "%s" }' % (proxy.port, user,
                                                                   enciphered(password)))})
                    report = os.path.join(tempfile.mkdtemp(prefix="exit-scan-"), "report")
                    env = dict(os.environ, LD_PRELOAD=os.environ["VLK_EXIT_SCAN_LIB"],
                               VLK_EXIT_SCAN_REPORT=report,
                               VLK_EXIT_SCAN_TEXTS=",".join(t.encode().hex()
                                                            for t in (token, plain, password)))
                    try:
                        subprocess.run([PROGRAM, "-v"], capture_output=True, env=env,
                                       timeout=120)
                        received = proxy.received()
                    finally:
                        config.stop()
                        proxy.stop()
                    # The token went out: there was something to leave behind.
                    self.assertIn(("Basic " + token).encode(), received)
                    with open(report) as f:
                        found = f.read()
                    self.assertEqual(found, "scanned\n")


class NotDumpable(unittest.TestCase):
    """The running program, holding the proxy password, is not dumpable. The kernel lets a
    process of the same user with the same capabilities open another's memory only when that one
    is dumpable: so the program runs as root without CAP_SYS_PTRACE, a dumpable process so started
    is open to a reader of the same kind, and the program is not. Root with that privilege (as
    gcore and the scans of these tests have it) still reads its memory."""

    WITHOUT_PTRACE = ["setpriv", "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace", "--"]

    @classmethod
    def setUpClass(cls):
        install_program()

    def opens_memory(self, pid):
        """Whether a root process without CAP_SYS_PTRACE may open the memory of process pid."""
        return subprocess.run(
            self.WITHOUT_PTRACE + [PYTHON, "-c", "import sys; open(sys.argv[1], 'rb').close()",
                                   "/proc/%d/mem" % pid],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def test_the_running_program_is_not_dumpable(self):
        reset_state()
        # The proxy takes the CONNECT and never answers: the program waits, password in hand.
        proxy = ScriptedProxy([["read_until", "0d0a0d0a"], ["stall"]])
        config = ConfigService({3: system_section(
            SERVER, 80, 80,
            extra='proxy { update: true type: "http" address: "127.0.0.1" port: %d '
                  'username: "%s" password: "%s" }' % (proxy.port, USER, enciphered(PASSWORD)))})
        dumpable = subprocess.Popen(self.WITHOUT_PTRACE + ["sleep", "60"])
        program = subprocess.Popen(self.WITHOUT_PTRACE + [PROGRAM], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: b"CONNECT " in proxy.received(), timeout=60, what="the CONNECT")
            self.assertIsNone(program.poll())
            # setpriv has become the program and the sleep by now: the same process ids.
            self.assertTrue(self.opens_memory(dumpable.pid))
            self.assertFalse(self.opens_memory(program.pid))
            # Root with the privilege reads its memory still.
            with open("/proc/%d/maps" % program.pid) as f:
                start = int(f.readline().split("-")[0], 16)
            with open("/proc/%d/mem" % program.pid, "rb") as f:
                f.seek(start)
                self.assertEqual(len(f.read(16)), 16)
        finally:
            for proc in (program, dumpable):
                proc.kill()
                proc.wait()
            config.stop()
            proxy.stop()


if __name__ == "__main__":
    unittest.main()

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
password joined, their token, the password in UTF-16LE or its NT hash (tests/support/exit_scan.c):
after Basic, granted and refused, and after NTLM granted by the scripted proxy and by Apache with
gss-ntlmssp. (The UTF-16 copy that gss-ntlmssp frees unzeroed is not found whole there: the
allocator writes its links over the first 16 bytes of a block it is given back.)"""
import base64
import json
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

sys.path.insert(0, os.path.join(SOURCE, "tests/peers/kerberos"))
import enterprise  # noqa: E402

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
        user and password as Basic joins them, their Base64 token, and the password as NTLM
        works on it (in UTF-16LE, and its NT hash): through a proxy that grants the Basic
        answer and one that refuses it, with tokens of 20, 32 and 56 characters."""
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
                    try:
                        found = exit_scan("127.0.0.1", proxy.port, user, password,
                                          [t.encode() for t in (token, plain, password)]
                                          + ntlm_forms(password))
                        received = proxy.received()
                    finally:
                        proxy.stop()
                    # The token went out: there was something to leave behind.
                    self.assertIn(("Basic " + token).encode(), received)
                    self.assertEqual(found, "scanned\n")

    def test_nothing_left_at_exit_after_ntlm(self):
        """The same search at the end of a run granted with NTLM, where gss-ntlmssp works on the
        password in UTF-16LE and hashes it, in frames of its own that it does not zero: by the
        scripted proxy with its challenge laid out by hand, and by Apache with mod_auth_gssapi
        and gss-ntlmssp (tests/peers/kerberos/enterprise.py) that checks the answer."""
        # The MD4 of this test, checked against RFC 1320's own examples.
        self.assertEqual(md4(b"abc").hex(), "a448017aaf21d8525fc10ae87aa6729d")
        self.assertEqual(md4(b"message digest").hex(), "d9130a8164549fe818874806e1c7014b")
        self.assertEqual(md4(b"1234567890" * 8).hex(), "e33b4ddc9c38f2199c3e7b164fcc0536")
        with self.subTest("scripted"):
            reset_state()
            proxy = ScriptedProxy(ntlm_granted() + answers(REPLY))
            try:
                found = exit_scan("127.0.0.1", proxy.port, USER, PASSWORD,
                                  [PASSWORD.encode()] + ntlm_forms(PASSWORD))
                received = proxy.received()
            finally:
                proxy.stop()
            # The answer to the challenge went out.
            self.assertIn(b"NTLM TlRMTVNTUAAD", received)
            self.assertEqual(found, "scanned\n")
        with self.subTest("apache"):
            reset_state()
            started = []
            try:
                realm = enterprise.Realm()
                started.append(realm)
                # A machine outside the realm: NTLM, not Negotiate.
                realm.remove_client_credentials()
                apache = enterprise.Apache(realm)
                started.append(apache)
                dist = DistServer({"params": [["PEER_IP", "192.0.2.61"]], "objects": []})
                started.append(dist)
                found = exit_scan(enterprise.PROXY_HOST, apache.port,
                                  "%s\\%s" % (enterprise.DOMAIN, enterprise.USER),
                                  enterprise.PASSWORD,
                                  [enterprise.PASSWORD.encode()]
                                  + ntlm_forms(enterprise.PASSWORD),
                                  server=("127.0.0.1", dist.port))
                # The proxy granted the tunnel to the NTLM answer, and the server was reached.
                self.assertIn("Proxy asks for Negotiate, NTLM; using NTLM", messages("INFO"))
                self.assertEqual(len(dist.requests()), 1)
            finally:
                for server in reversed(started):
                    server.stop()
            self.assertEqual(found, "scanned\n")


def exit_scan(proxy_host, proxy_port, user, password, texts, server=(SERVER, 80)):
    """Runs the program with -v through the HTTP proxy at proxy_host:proxy_port with `user` and
    `password`, the exit scan searching for each of `texts` (bytes): what the scan reported."""
    config = ConfigService({3: system_section(
        server[0], server[1], server[1],
        extra='proxy { update: true type: "http" address: "%s" port: %d username: %s '
              'password: "%s" }' % (proxy_host, proxy_port, json.dumps(user),
                                    enciphered(password)))})
    report = os.path.join(tempfile.mkdtemp(prefix="exit-scan-"), "report")
    env = dict(os.environ, LD_PRELOAD=os.environ["VLK_EXIT_SCAN_LIB"],
               VLK_EXIT_SCAN_REPORT=report, VLK_EXIT_SCAN_TEXTS=",".join(t.hex() for t in texts))
    try:
        subprocess.run([PROGRAM, "-v"], capture_output=True, env=env, timeout=120)
    finally:
        config.stop()
    with open(report) as f:
        return f.read()


def ntlm_forms(password):
    """The password as NTLM works on it: in UTF-16LE, and its NT hash (the MD4 of that)."""
    wide = password.encode("utf-16-le")
    return [wide, md4(wide)]


def md4(data):
    """MD4 (RFC 1320), written here: OpenSSL 3, which the NTLM library hashes with, keeps MD4
    out of its default provider, and the test's hash must not be the library's own."""
    mask = 0xFFFFFFFF

    def rotate(x, n):
        return ((x << n) | (x >> (32 - n))) & mask

    message = (data + b"\x80" + b"\0" * ((55 - len(data)) % 64)
               + struct.pack("<Q", len(data) * 8))
    state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    rounds = ((lambda x, y, z: (x & y) | (~x & z), 0, range(16), (3, 7, 11, 19)),
              (lambda x, y, z: (x & y) | (x & z) | (y & z), 0x5A827999,
               (0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), (3, 5, 9, 13)),
              (lambda x, y, z: x ^ y ^ z, 0x6ED9EBA1,
               (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15), (3, 9, 11, 15)))
    for at in range(0, len(message), 64):
        words = struct.unpack("<16I", message[at:at + 64])
        a, b, c, d = state
        for mix, constant, order, shifts in rounds:
            for i, k in enumerate(order):
                a = rotate((a + mix(b, c, d) + words[k] + constant) & mask, shifts[i % 4])
                a, b, c, d = d, a, b, c
        state = [(v + w) & mask for v, w in zip(state, (a, b, c, d))]
    return struct.pack("<4I", *state)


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

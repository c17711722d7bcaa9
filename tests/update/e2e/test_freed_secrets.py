#!/usr/bin/python3
"""What the real program leaves of the proxy credential in the memory it gives back. A preloaded
library (tests/support/free_scan.c) searches every block the program frees for the password,
the token that Basic authentication makes of it and the Base64 of the password alone, each as
made and in lower case, as the filter of what a reply shows searches for them. The program runs
with -v through HTTP CONNECT and through SOCKS5, each asking for the credential; the proxy then
answers inside the tunnel itself with a reply that is no package, so that its header and its
body pass that filter. No block given back holds any of them."""
import base64
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403
from test_reply_secrets import (  # noqa: E402
    SERVER, USER, ScriptedProxy, answers, http_granted, socks5_granted)

FREE_SCAN_LIB = os.environ["VLK_FREE_SCAN_LIB"]
# Long enough that any copy of it lives on the heap, and unlike anything else the program holds.
PASSWORD = "Wq8zTk3LrX9vM2pN7hB4cJ6dQs1fYg5eU0a"
TOKEN = base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
ALONE = base64.b64encode(PASSWORD.encode()).decode()
WATCHED = [PASSWORD, PASSWORD.lower(), TOKEN, TOKEN.lower(), ALONE, ALONE.lower()]
REPLY = ("HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\nServer: proxy\r\nVia: 1.1 proxy\r\n\r\n"
         + "<html><body>Access denied</body></html>".ljust(100, "."))


class FreedSecrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()

    def test_no_freed_block_holds_the_credential(self):
        for kind, handshake, sent in (("http", http_granted(), TOKEN),
                                      ("socks5", socks5_granted(PASSWORD), PASSWORD)):
            with self.subTest(kind):
                reset_state()
                proxy = ScriptedProxy(handshake + answers(REPLY))
                config = ConfigService({3: system_section(
                    SERVER, 80, 80,
                    extra='proxy { update: true type: "%s" address: "127.0.0.1" port: %d '
                          'username: "%s" password: "%s" }' % (kind, proxy.port, USER,
                                                               enciphered(PASSWORD)))})
                report = os.path.join(tempfile.mkdtemp(prefix="free-scan-"), "report")
                env = dict(os.environ, LD_PRELOAD=FREE_SCAN_LIB, VLK_FREE_SCAN_REPORT=report,
                           VLK_FREE_SCAN_TEXTS=",".join(t.encode().hex() for t in WATCHED))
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
                counts = [found.count("found %d " % i) for i in range(len(WATCHED))]
                self.assertEqual(counts, [0] * len(WATCHED), found)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""End-to-end runs of the update program through a proxy that repeats the credential it was sent:
in its answer to CONNECT, and in its own answer inside the tunnel (as an intercepting proxy
answers), over HTTP CONNECT and SOCKS5 with user name and password. Neither update.log nor the
console of a -v run shows the token, the password or the user name, in any form the proxy
chose; the replies' status lines are logged."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

PROXY_PEER = os.path.join(SOURCE, "tests/peers/proxy_peer/proxy_peer.py")
USER = "tester"
PASSWORD = "s3cret-Pass"
TOKEN = base64.b64encode((USER + ":" + PASSWORD).encode()).decode()
SERVER = "update.example.net"
FRAGMENT = 4  # the shortest run of the token's characters the log must not show


class ScriptedProxy(Process):
    """The suite's scripted proxy peer, playing one script on every connection."""

    def __init__(self, script):
        record = os.path.join(tempfile.mkdtemp(prefix="proxy-"), "record.hex")
        super().__init__([PYTHON, "-S", PROXY_PEER, "--record", record, "--script",
                          json.dumps(script)], stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())


def send(text):
    return ["send", text.encode().hex()]


def answers(reply):
    """The proxy takes a request header (CONNECT's, or the transport's inside the tunnel), answers
    it itself, and reads whatever follows until the program closes."""
    return [["read_until", "0d0a0d0a"], send(reply), ["stall"]]


def http_granted():
    return [["read_until", "0d0a0d0a"], send("HTTP/1.1 200 Connection established\r\n\r\n")]


def socks5_granted():
    auth = bytes([1, len(USER)]) + USER.encode() + bytes([len(PASSWORD)]) + PASSWORD.encode()
    return [["read", 4], ["send", "0502"], ["read", len(auth)], ["send", "0100"],
            ["read", 5 + len(SERVER) + 2], ["send", "050000017f0000010050"]]


def letters(text):
    return "".join(c for c in text.lower() if c.isascii() and c.isalnum())


def shown(text):
    """What text shows of the credential, in any letter case, or None: four characters in a row
    of the token (also when cut into pieces by anything that is not a letter or digit), the
    password or the user name (and so the two joined)."""
    for fold in (str.lower, letters):
        folded = fold(text)
        token = fold(TOKEN)
        for at in range(len(token) - FRAGMENT + 1):
            if token[at:at + FRAGMENT] in folded:
                return token[at:at + FRAGMENT]
    for secret in (PASSWORD, USER):
        if secret.lower() in text.lower():
            return secret
    return None


REFUSED = "HTTP/1.1 407 Proxy Authentication Required\r\n"
INSIDE = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
PIECES = " ".join(TOKEN[at:at + 3] for at in range(0, len(TOKEN), 3))

CASES = [
    # (name, proxy type, script, the line the run must log)
    ("token inside the tunnel, HTTP CONNECT", "http",
     http_granted() + answers(
         INSIDE + "X-Your-Request: Proxy-Authorization: Basic " + TOKEN + "\r\n\r\n"),
     "HTTP response:\nHTTP/1.1 403 Forbidden\nContent-Length: 0"),
    ("password inside the tunnel, SOCKS5", "socks5",
     socks5_granted() + answers(INSIDE + "X-Blocked-Password: " + PASSWORD + "\r\n\r\n"),
     "HTTP response:\nHTTP/1.1 403 Forbidden\nContent-Length: 0"),
    ("lower-cased token in the CONNECT reply", "http",
     answers(REFUSED + "Via: 1.1 p (" + TOKEN.lower() + ")\r\n\r\n"),
     "HTTP proxy response:\nHTTP/1.1 407 Proxy Authentication Required\nVia: 1.1 p ((hidden))"),
    ("token in pieces of three in the CONNECT reply", "http",
     answers(REFUSED + "Server: " + PIECES + "\r\n\r\n"),
     "HTTP proxy response:\nHTTP/1.1 407 Proxy Authentication Required\nServer: (hidden)"),
    ("password alone, user and password apart in the CONNECT reply", "http",
     answers(REFUSED + "Server: " + PASSWORD.upper() + "\r\nVia: user=" + USER +
             ", password=" + PASSWORD + "\r\n\r\n"),
     "HTTP proxy response:\nHTTP/1.1 407 Proxy Authentication Required\nServer: (hidden)\n"
     "Via: user=(hidden), password=(hidden)"),
]


class ReplySecrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()

    def test_echoed_credential_is_never_logged(self):
        stored = enciphered(PASSWORD)
        for name, kind, script, line in CASES:
            with self.subTest(name):
                reset_state()
                proxy = ScriptedProxy(script)
                config = ConfigService({3: system_section(
                    SERVER, 80, 80,
                    extra='proxy { update: true type: "%s" address: "127.0.0.1" port: %d '
                          'username: "%s" password: "%s" }' % (kind, proxy.port, USER, stored))})
                try:
                    result = run_update("-v")
                finally:
                    config.stop()
                    proxy.stop()
                console = result.stdout.decode(errors="replace")
                with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
                    log = f.read()
                self.assertIsNone(shown(log), log)
                self.assertIsNone(shown(console), console)
                # The log writer shows the message's line breaks escaped, all on one line.
                self.assertIn(line.replace("\n", "\\n"), "\n".join(messages()))
                self.assertIn(line.split("\n")[1], console)


if __name__ == "__main__":
    unittest.main()

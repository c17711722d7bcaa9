#!/usr/bin/python3
"""End-to-end runs of the update program through a proxy that repeats the credential it was sent:
in its answer to CONNECT, and in its own answer inside the tunnel (as an intercepting proxy
answers), header and body, over HTTP CONNECT and SOCKS5 with user name and password. Neither
update.log nor the console of a -v run shows the token, the password or the user name, in any
form the proxy chose; the replies' status lines, and how a body that is no package begins, are
logged."""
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
        self.record = record
        super().__init__([PYTHON, "-S", PROXY_PEER, "--record", record, "--script",
                          json.dumps(script)], stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def received(self):
        """Every byte the proxy received so far."""
        with open(self.record) as f:
            return bytes.fromhex("".join(f.read().split()))


def send(text):
    return ["send", text.encode().hex()]


def answers(reply):
    """The proxy takes a request header (CONNECT's, or the transport's inside the tunnel), answers
    it itself, and reads whatever follows until the program closes."""
    return [["read_until", "0d0a0d0a"], send(reply), ["stall"]]


def http_granted():
    """The first request (no credential) refused asking for Basic, the second one granted."""
    return [["read_until", "0d0a0d0a"],
            send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                 "realm=\"p\"\r\nContent-Length: 0\r\n\r\n"),
            ["read_until", "0d0a0d0a"], send("HTTP/1.1 200 Connection established\r\n\r\n")]


def socks5_granted(password=PASSWORD):
    secret = password.encode()
    auth = bytes([1, len(USER)]) + USER.encode() + bytes([len(secret)]) + secret
    return [["read", 4], ["send", "0502"], ["read", len(auth)], ["send", "0100"],
            ["read", 5 + len(SERVER) + 2], ["send", "050000017f0000010050"]]


def letters(text):
    return "".join(c for c in text.lower() if c.isascii() and c.isalnum())


def fragment_shown(text, token):
    """Four characters in a row of token that text shows, in any letter case, also when cut into
    pieces by anything that is not a letter or digit; or None."""
    for fold in (str.lower, letters):
        folded = fold(text)
        wanted = fold(token)
        for at in range(len(wanted) - FRAGMENT + 1):
            if wanted[at:at + FRAGMENT] in folded:
                return wanted[at:at + FRAGMENT]
    return None


def shown(text):
    """What text shows of the credential, in any letter case, or None: four characters in a row
    of the token (also when cut into pieces by anything that is not a letter or digit), the
    password or the user name (and so the two joined)."""
    fragment = fragment_shown(text, TOKEN)
    if fragment is not None:
        return fragment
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


# A password with a space and letters outside ASCII, and the copies a proxy can make of it:
# (name, what the proxy repeats, the header lines it repeats it in, the lines the log shows).
WIDE = "Gr\u00fc\u00dfe aus K\u00f6ln"
WIDE_TOKEN = base64.b64encode((USER + ":" + WIDE).encode()).decode()
WIDE_ALONE = base64.b64encode(WIDE.encode()).decode()
SPLIT = WIDE[:7] + "\r\nVia: " + WIDE[7:]
ECHOES = [
    ("split across two header lines", SPLIT, "Server: " + SPLIT, "Server: (hidden)\nVia: (hidden)"),
    ("the Base64 of the password alone", WIDE_ALONE, None, None),
    ("percent-encoded twice", "".join("%%25%02X" % b for b in WIDE.encode()), None, None),
    ("decimal character references", "".join("&#%d;" % ord(c) for c in WIDE), None, None),
    ("hexadecimal character references", "".join("&#x%x;" % ord(c) for c in WIDE), None, None),
    ("'+' for the space", "".join(c if c.isascii() and c.isalnum() else "+" if c == " " else
                                  "".join("%%%02X" % b for b in c.encode()) for c in WIDE),
     None, None),
    ("upper-cased", WIDE.upper(), None, None),
]
FILLER = "-" * 64


def wide_shown(text):
    """What text shows of the wide password, as the proxy repeated it or in Base64, or None."""
    for echo in [e[1] for e in ECHOES] + [WIDE, WIDE[:7], WIDE[7:]]:
        if echo in text:
            return echo
    for token in (WIDE_TOKEN, WIDE_ALONE):
        fragment = fragment_shown(text, token)
        if fragment is not None:
            return fragment
    return None


def wide_cases():
    """Each echo, in the header and at the start of the body of the proxy's own answer inside
    the tunnel, through each proxy: (name, proxy type, script, the lines the log must show)."""
    cases = []
    for name, echo, lines, shown_lines in ECHOES:
        lines = lines or "Via: " + echo
        shown_lines = shown_lines or "Via: (hidden)"
        body = echo + "\r\n" + FILLER
        length = "Content-Length: %d" % len(body.encode())
        reply = "HTTP/1.1 403 Forbidden\r\n" + length + "\r\n" + lines + "\r\n\r\n" + body
        # Of the body, its first 64 bytes are read; the echo at their start is hidden, also
        # where they cut it short.
        kept = body.encode()[:64]
        rest = kept[min(len(echo.encode()), 64):].decode()
        expected = ["HTTP response:\nHTTP/1.1 403 Forbidden\n" + length + "\n" + shown_lines,
                    "The reply is not an update package (HTTP status 403); it begins "
                    "\"(hidden)" + rest + "\""]
        for kind, handshake in (("http", http_granted()), ("socks5", socks5_granted(WIDE))):
            cases.append((name + ", " + kind, kind, handshake + answers(reply), expected))
    return cases


class ReplySecrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()

    def run_through(self, kind, script, password):
        """Runs the program with -v through the scripted proxy; its console and its log."""
        reset_state()
        proxy = ScriptedProxy(script)
        config = ConfigService({3: system_section(
            SERVER, 80, 80,
            extra='proxy { update: true type: "%s" address: "127.0.0.1" port: %d '
                  'username: "%s" password: "%s" }' % (kind, proxy.port, USER,
                                                       enciphered(password)))})
        try:
            result = run_update("-v")
        finally:
            config.stop()
            proxy.stop()
        with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
            return result.stdout.decode(errors="replace"), f.read()

    def test_what_a_proxy_makes_of_the_password_is_never_logged(self):
        for name, kind, script, expected in wide_cases():
            with self.subTest(name):
                console, log = self.run_through(kind, script, WIDE)
                self.assertIsNone(wide_shown(log), log)
                self.assertIsNone(wide_shown(console), console)
                logged = "\n".join(messages())
                for line in expected:
                    # The log writer shows the message's line breaks escaped, all on one line.
                    escaped = line.replace("\r", "\\r").replace("\n", "\\n")
                    self.assertIn(escaped, logged, log)
                    self.assertIn(escaped.split("\\n")[-1], console)

    def test_echoed_credential_is_never_logged(self):
        for name, kind, script, line in CASES:
            with self.subTest(name):
                console, log = self.run_through(kind, script, PASSWORD)
                self.assertIsNone(shown(log), log)
                self.assertIsNone(shown(console), console)
                # The log writer shows the message's line breaks escaped, all on one line.
                self.assertIn(line.replace("\n", "\\n"), "\n".join(messages()))
                self.assertIn(line.split("\n")[1], console)


if __name__ == "__main__":
    unittest.main()

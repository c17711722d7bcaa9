#!/usr/bin/python3
"""Release documents, and roots no trusted key signed (read for their version alone), that no
strict reader takes, from a hostile server, against the real program: nested deeply, signed and
unsigned, with an unlimited stack (its threads then get 2 MiB) and with a stack of 2 MiB (a
parser that recursed on the document would end the run with SIGSEGV); with a byte-order mark, a
NUL or bytes after the value; with a NUL in the text a line quotes. Each is refused with one
line, the next server is tried and delivers, and the run's status record is written."""
import calendar
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

RECORD = "/var/lib/velkarin/update-status.json"
MAIN_SIG = b"VLKAVSIG 00002.00005\nmain signature body"
UNSIGNED = "Refused release document: 0 of 1 signatures of the release keys of root version 1"
TOO_DEEP = "Refused release document: nested deeper than 64 levels at byte 64"


def av_signature():
    return {"type": "VVDB", "firmware": "07002000", "version": version("040", "00"),
            "data_hex": MAIN_SIG.hex(), "flags": 65537}


def run_with_stack(limit):
    """One run of -f AV with RLIMIT_STACK at `limit` (bytes, or RLIM_INFINITY)."""
    def set_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (limit, limit))
    return subprocess.run([PROGRAM, "-v", "-f", "AV"], capture_output=True, timeout=120,
                          preexec_fn=set_stack)


class StrictJson(ProgramTestCase):
    def setUp(self):
        super().setUp()
        install_av_client(b"old")
        if os.path.exists(RECORD):
            os.unlink(RECORD)
        self.keys = tempfile.TemporaryDirectory(prefix="keys-")
        stranger = Ed25519PrivateKey.generate()
        with open(os.path.join(self.keys.name, "stranger.key"), "wb") as f:
            f.write(stranger.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))

    def tearDown(self):
        self.keys.cleanup()
        super().tearDown()

    def test_deep_release_documents_are_refused_and_the_next_server_tried(self):
        open_arrays = "[" * 65536
        balanced = "[" * 32768 + "]" * 32768
        documents = [
            ("65,536 [ unsigned", open_arrays, [], UNSIGNED),
            ("32k balanced nesting unsigned", balanced, [], UNSIGNED),
            ("32k balanced nesting signed", balanced, ["release"], TOO_DEEP),
        ]
        self.each_refused_on_both_stacks(
            documents, lambda payload, keys: {"release_payload": payload, "release_keys": keys})

    def each_refused_on_both_stacks(self, documents, config_of):
        """Each (name, payload, keys, line) of `documents` served as `config_of` makes it, on an
        unlimited and on a 2 MiB stack: refused with its line, and the next server tried."""
        stacks = [("unlimited stack", resource.RLIM_INFINITY), ("2 MiB stack", 2 << 20)]
        for name, payload, keys, line in documents:
            for stack_name, limit in stacks:
                with self.subTest(name, stack=stack_name):
                    self.tearDown()
                    self.setUp()
                    self.refused_then_next(config_of(payload, keys), line,
                                           lambda: run_with_stack(limit))

    def test_deep_roots_read_for_their_version_alone_are_refused(self):
        # A root no trusted key signed is read only for its version, by the same strict reader:
        # nested past the bound, it is refused before its version is known, on either stack.
        head = '{"type":"root","version":2,"x":'
        deep_line = ("Refused root document: nested deeper than 64 levels at byte %d"
                     % (len(head) + 63))
        open_arrays = head + "[" * (65536 - len(head))
        balanced = head + "[" * 32000 + "]" * 32000 + "}"
        # The version after the nesting: the reader cannot stop before it.
        late = '{"type":"root","x":' + "[" * 32000 + "]" * 32000 + ',"version":1}'
        late_line = ("Refused root document: nested deeper than 64 levels at byte %d"
                     % (len('{"type":"root","x":') + 63))
        documents = [
            ("65,000 [ unsigned", open_arrays, [], deep_line),
            ("32k balanced nesting unsigned", balanced, [], deep_line),
            ("32k balanced nesting signed by a stranger's key", balanced, ["stranger.key"],
             deep_line),
            ("the version after 32k levels, unsigned", late, [], late_line),
        ]
        self.each_refused_on_both_stacks(
            documents, lambda payload, keys: {"root_payloads": [[
                payload, [os.path.join(self.keys.name, k) for k in keys]]]})

    def test_signed_documents_not_strict_are_refused_and_quoted_whole(self):
        expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
        nul_type = ('{"type":"release\\u0000 and more","version":1,"expires":"%s","objects":[]}'
                    % expires)
        cases = [
            ("a byte-order mark", "\xef\xbb\xbf{}",
             "Refused release document: it begins with a byte-order mark"),
            ("a NUL after the value", "{}\x00junk",
             "Refused release document: a NUL byte at byte 2"),
            ("bytes after the value", "{} x",
             "Refused release document: bytes after the JSON value at byte 3"),
            # The line quotes the type whole, the NUL as \x00 (and the log writes every
            # backslash doubled).
            ("a NUL in the type", nul_type,
             'Refused release document: its type is "release\\\\x00 and more"'),
        ]
        for name, payload, line in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.refused_then_next({"release_payload": payload}, line,
                                       lambda: run_update("-v", "-f", "AV"))

    def refused_then_next(self, signing, line, run):
        """A run against a server that sends the release payload of `signing`, then a good one:
        the refusal's line, the next server tried, its object installed, the record written."""
        bad = self.start(DistServer({"objects": [av_signature()], "signing": signing}))
        good = self.start(DistServer({"objects": [av_signature()]}))
        self.start(ConfigService({3: system_section("127.0.0.1", bad.port, good.port)}))
        started = int(time.time())
        result = run()
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = messages("EROR")
        self.assertTrue(any(line in m for m in errors), errors)
        self.assertEqual(len(bad.requests()), 1)
        self.assertEqual(len(good.requests()), 1)
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), MAIN_SIG)
        with open(RECORD) as f:
            record = json.load(f)
        self.assertEqual(record["outcome"], "updated")
        ended = calendar.timegm(time.strptime(record["run_end"], "%Y-%m-%dT%H:%M:%SZ"))
        self.assertGreaterEqual(ended, started - 1)

if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""End-to-end runs against a distribution server whose response text and server list are far
larger than real ones, and whose parameter objects far more, though small on the wire: what
parsing them costs, in memory beyond the objects' own bytes and in log lines, stays within a fixed
amount whatever they hold."""
import itertools
import json
import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

KIB = 1024
# The program's bounds, as a user sees them.
TEXT_BOUND = 64 * KIB  # longest response parameter text taken
PAIRS_KEPT = 64  # parameters kept of one text
ITEMS_LOGGED = 64  # response items logged
LIST_BOUND = 64 * KIB  # bytes of the server list read
LINES_READ = 256  # lines of the server list read

# What a run may hold beyond the baseline run and the objects it received, plain and compressed.
# Measured: under 1 MiB for every case below; splitting the text into one string per
# separator, as before, cost 36 times the text.
MARGIN_KIB = 2 * KIB
# Log lines of a refused response beyond the baseline run's: the failure of each of the two
# servers and of the exchange, in place of the baseline's response lines.
REFUSED_LINES = 10

REAL_TEXT = "PEER_IP=127.0.0.1|ResponseItem=x:1\r\n\r\n"
REAL_LIST = "Address=10.1.1.1:80|TimeZone=+8\nAddress=10.2.2.2:8080|TimeZone=-5\n"


def repeated(unit, count):
    """`count` copies of `unit`, in pieces of about 64 KiB."""
    per = max(1, (64 * KIB) // len(unit))
    while count > 0:
        n = min(per, count)
        yield unit * n
        count -= n


def numbered(pattern, count, start=0):
    """pattern % i for i from start, count of them, in pieces of about 64 KiB."""
    piece = []
    size = 0
    for i in range(start, start + count):
        piece.append(pattern % i)
        size += len(piece[-1])
        if size >= 64 * KIB:
            yield "".join(piece)
            piece, size = [], 0
    yield "".join(piece)


def serve(dist, text, server_list):
    """Has dist answer with a response parameter text and a server list, each an iterable of
    pieces, both stored compressed and enciphered. The pieces go into the peer's configuration one
    by one: this process must stay small, since what it holds counts in the peak of the program it
    starts. Returns what the program may hold of the two, in KiB: their plain size, and twice
    their compressed size (the received package, and its buffer's old copy while it grows)."""
    size = 0
    temporary = dist.config_path + ".tmp"
    with open(temporary, "w") as f:
        f.write('{"params": null, "objects": [')
        for n, (type_code, pieces) in enumerate((("KZOR", text), ("QOBI", server_list))):
            compressor = zlib.compressobj()
            f.write('%s{"type": "%s", "firmware": "00000000", "version": "%s", "flags": 65537, '
                    '"data": "' % (", " if n else "", type_code, version("000", "00")))
            for piece in pieces:
                f.write(json.dumps(piece)[1:-1])
                size += len(piece) + 2 * len(compressor.compress(piece.encode()))
            size += 2 * len(compressor.flush())
            f.write('"}')
        f.write("]}")
    os.replace(temporary, dist.config_path)
    return size // KIB


class ParseBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()
        reset_state()
        cls.dist = DistServer({})
        cls.config = ConfigService({3: system_section("127.0.0.1", cls.dist.port, cls.dist.port)})
        serve(cls.dist, [REAL_TEXT], [REAL_LIST])
        cls.baseline = cls.run_once()

    @classmethod
    def tearDownClass(cls):
        cls.config.stop()
        cls.dist.stop()

    @staticmethod
    def run_once():
        reset_state()
        code, peak_kib, console = run_update_peak_and_lines("-v")
        return {"code": code, "peak": peak_kib, "log": log_file_lines(), "console": console}

    def check(self, name, text, server_list, lines, expect):
        """One run; `lines` is the most log and console lines beyond the baseline run's, and
        expect(info, warnings, errors) checks what they say."""
        with self.subTest(name):
            data_kib = serve(self.dist, text, server_list)
            run = self.run_once()
            base = self.baseline
            figures = "%s: %r, baseline %r, %d KiB of data" % (name, run, base, data_kib)
            self.assertEqual(run["code"], 0, figures)
            # Counted before anything is read back, so that a flood fails here.
            self.assertLessEqual(run["log"] - base["log"], lines, figures)
            self.assertLessEqual(run["console"] - base["console"], lines, figures)
            self.assertLess(run["peak"] - base["peak"], data_kib + MARGIN_KIB, figures)
            expect(messages("INFO"), messages("WARN"), messages("EROR"))

    def refused(self, info, warnings, errors):
        self.assertIn("Failed to download components: Message too long", errors)
        self.assertEqual(errors[-1], "Failed to send metadata to ZRV: Message too long")
        self.assertEqual(peer_ip(), "")
        self.assertEqual([m for m in info if m.startswith(("Received", "Got QOBI"))], [])

    def test_response_text(self):
        def items_logged(info, warnings, errors):
            self.assertEqual(errors, [])
            self.assertEqual([m for m in info if m.startswith("Received component")],
                             ["Received component: a [1]"] * ITEMS_LOGGED)
            self.assertEqual(warnings, ["Dropped response items past the first %d of the "
                                        "response: %d" % (ITEMS_LOGGED, 15000 - ITEMS_LOGGED)])
            self.assertEqual(peer_ip(), "127.0.0.1")

        def pairs_kept(info, warnings, errors):
            self.assertEqual(errors, [])
            self.assertEqual(warnings, ["Dropped parameters past the first %d of the text: %d"
                                        % (PAIRS_KEPT, pairs - PAIRS_KEPT)])
            # The first parameter is kept; the response items come after the bound.
            self.assertEqual(peer_ip(), "127.0.0.1")
            self.assertEqual([m for m in info if m.startswith("Received component")], [])
            self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)", info)

        def text(*parts):
            """The parts in order; a part is a text or an iterable of pieces, taken lazily."""
            return itertools.chain.from_iterable([p] if isinstance(p, str) else p for p in parts)

        head = "PEER_IP=127.0.0.1|ResponseItem="
        end = "\r\n\r\n"
        # Parameters of the last case: the first, those before the bound, the response items,
        # those after them, and a last one.
        pairs = 1 + (PAIRS_KEPT - 1) + 1 + 7000 + 1
        cases = [
            # 31 KB on the wire.
            ("a ResponseItem of 32,000,000 stars", text(head, repeated("*", 32000000), end),
             REFUSED_LINES, self.refused),
            # 4 KB on the wire.
            ("a ResponseItem of 1,000,000 items", text(head, repeated("a:1*", 1000000), end),
             REFUSED_LINES, self.refused),
            ("a ResponseItem just short of ten times the text bound",
             text(head, repeated("a:1*", 9 * TEXT_BOUND // 4), end), REFUSED_LINES,
             self.refused),
            ("4,000,000 parameters",
             text("PEER_IP=127.0.0.1|", numbered("k%d=v|", 4000000), "x=y", end),
             REFUSED_LINES, self.refused),
            # More response items than are logged, within the text bound.
            ("items within the text bound", text(head, repeated("a:1*", 15000), end),
             ITEMS_LOGGED + 1, items_logged),
            # More parameters than are kept, within the text bound: the response items are
            # one of those past the bound.
            ("parameters within the text bound",
             text("PEER_IP=127.0.0.1|", numbered("k%d=v|", PAIRS_KEPT - 1, 1),
                  "ResponseItem=b:2|", numbered("k%d=v|", 7000, PAIRS_KEPT), "x=y", end),
             2, pairs_kept),
        ]
        for name, text, lines, expect in cases:
            self.check(name, text, [REAL_LIST], lines, expect)

    def test_server_list(self):
        long_line = "Address=10.3.3.3:80|TimeZone=1|Note=%s\n" % ("n" * 263)
        self.assertEqual(len(long_line), 300)
        long_lines_read = LIST_BOUND // len(long_line)

        def lines_read(count, dropped_bytes, dropped_lines):
            def expect(info, warnings, errors):
                self.assertEqual(errors, [])
                entries = [m for m in info if m.startswith("Got QOBI server entry")]
                self.assertEqual(entries, ["Got QOBI server entry: 10.3.3.3:80 (tz: 1)"] * count)
                expected = []
                if dropped_bytes:
                    expected.append("Dropped server list lines past its first %d bytes: %d "
                                    "bytes" % (LIST_BOUND, dropped_bytes))
                if dropped_lines:
                    expected.append("Dropped server list lines past the first %d of the list: "
                                    "%d" % (LINES_READ, dropped_lines))
                self.assertEqual(warnings, expected)
                self.assertEqual(peer_ip(), "127.0.0.1")
            return expect

        short_line = "Address=10.3.3.3:80|TimeZone=1\n"
        short_lines_in_bound = LIST_BOUND // len(short_line)
        cases = [
            # 78 KB on the wire.
            ("a server list of 4,000,000 lines", repeated(short_line, 4000000),
             LINES_READ + 2,
             lines_read(LINES_READ, (4000000 - short_lines_in_bound) * len(short_line),
                        short_lines_in_bound - LINES_READ)),
            ("server list lines longer than a real one's", repeated(long_line, 1000),
             long_lines_read + 1,
             lines_read(long_lines_read, (1000 - long_lines_read) * len(long_line), 0)),
        ]
        for name, server_list, lines, expect in cases:
            self.check(name, [REAL_TEXT], server_list, lines, expect)


class ParameterObjects(unittest.TestCase):
    """Parameter objects by the thousand, each of the longest text the program takes and a few
    hundred bytes on the wire: only the last is read, and each one's text is let go as the next
    begins, so the run's peak stays under the memory goal whatever their number. So in a signed
    response, and when an attacker on the path, who holds no key, puts them in place of what
    follows a genuine response's signature object (refused only once the package is read)."""

    # The memory goal of a run: its peak resident memory, whatever a package holds.
    GOAL_KIB = 64 * KIB
    # What a run may hold beyond one with a single parameter object: one text at a time, and a
    # few hundred bytes for each object of the package. Every text held until the package ends
    # cost 64 KiB each, 256 MiB for 4095.
    MARGIN_KIB = 8 * KIB
    # The most objects of a package that get lines of their own.
    LOGGED = 256
    # A genuine object that the attacker's copies take the place of: room for 4095 of them.
    GENUINE = {"type": "XXXX", "firmware": "07002000", "version": version("099", "00"),
               "data_size": 2 << 20, "flags": 0}

    @classmethod
    def setUpClass(cls):
        install_program()
        cls.dist = DistServer({})
        cls.config = ConfigService({3: system_section("127.0.0.1", cls.dist.port, cls.dist.port)})

    @classmethod
    def tearDownClass(cls):
        cls.config.stop()
        cls.dist.stop()

    @staticmethod
    def parameter_object():
        head = "PEER_IP=127.0.0.1|Filler="
        text = head + "f" * (TEXT_BOUND - len(head)) + "\r\n\r\n"
        return {"type": "KZOR", "firmware": "00000000", "version": "0" * 20, "data": text,
                "flags": 65537}

    def run_with(self, config):
        reset_state()
        self.dist.configure(config)
        code, peak_kib, _ = run_update_peak_and_lines("-v")
        return code, peak_kib

    def test_many_parameter_objects(self):
        _, baseline = self.run_with({"objects": [self.GENUINE]})
        refused = ("Refused package: signed object 07002000XXXX09900 version %s is missing or "
                   "did not unpack" % version("099", "00"))
        cases = [
            ("a signed response", count,
             {"params": None, "flood": {"count": count, "object": self.parameter_object()}})
            for count in (1, 1000, 4095)
        ] + [
            ("an on-path swap", 4095,
             {"objects": [self.GENUINE],
              "swap_after_signature": {"count": 4095, "object": self.parameter_object()}}),
        ]
        for name, count, config in cases:
            with self.subTest(name, count=count):
                code, peak = self.run_with(config)
                figures = "%s, %d parameter objects: peak %.1f MiB, %.1f MiB with one" % (
                    name, count, peak / KIB, baseline / KIB)
                print(figures, file=sys.stderr)
                self.assertLess(peak, self.GOAL_KIB, figures)
                self.assertLess(peak - baseline, self.MARGIN_KIB, figures)
                # Every one of them came and was unpacked (the signature object is the first).
                if count + 1 > self.LOGGED:
                    self.assertIn("Unpacked objects past the first %d of the package without a "
                                  "line each: %d (0 failed)" % (self.LOGGED,
                                                                count + 1 - self.LOGGED),
                                  messages("WARN", "package_reader"), figures)
                if name == "a signed response":
                    self.assertEqual(code, 0, figures)
                    self.assertEqual(peer_ip(), "127.0.0.1")
                    if count > 1:
                        self.assertIn("Ignored response parameter objects before the last: %d"
                                      % (count - 1), messages("WARN", "zrv"))
                else:
                    errors = messages("EROR")
                    self.assertIn(refused, errors, figures)
                    self.assertIn("Failed to download components: signed object missing from "
                                  "the package", errors, figures)
                    self.assertEqual(peer_ip(), "")

if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""A signer and a distribution server's package coding, written from docs/signing.md alone.

Nothing here imports the client's code or the test peer's: the package and object coding, the
envelope, the pre-authentication encoding and the documents are made from the text, with
Python's struct, zlib, hashlib and json and the system's cryptography package. Then:

- the golden packages of tests/update/kzo/golden read, by the text's rules, as their manifests say;
- the client's own reader and checks (docs_signer_check: the program's package reader and signed
  response, fed the package in pieces) accept what this signer makes, and refuse what the text
  says they refuse;
- the test peer's signer (tests/peers/dist_server) makes the same bytes of the same inputs:
  Ed25519 is deterministic, so two signers that follow one text agree byte for byte.

Usage: docs_signer_test.py DOCS_SIGNER_CHECK   (VLK_SOURCE_DIR, VLK_BINARY_DIR in the environment)
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import types
import unittest
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SOURCE = os.environ.get("VLK_SOURCE_DIR", os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
BINARY = os.environ.get("VLK_BINARY_DIR", os.path.join(SOURCE, "build"))
CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(BINARY, "tests",
                                                              "docs_signer_check")
DOC = os.path.join(SOURCE, "docs", "signing.md")


def build_setting(name, default):
    """A build setting as the build's cache holds it (the text: a setting, with this default)."""
    try:
        with open(os.path.join(BINARY, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.rstrip("\n").split("=", 1)[1]
    except OSError:
        pass
    return default


# ---- Sections 2 and 3: packages and objects -------------------------------------------------

DES_KEY = build_setting("VLK_PROTOCOL_DES_KEY", "Kp7wQz2B").encode("latin-1")
DES_IV = build_setting("VLK_PROTOCOL_DES_IV", "Kp7wQz2B").encode("latin-1")
PACKAGE_SALT = b"M5tQ"
OBJECT_SALT = b"R7kW"
ENCIPHERED = 0x10000
COMPRESSED = 0x1


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def text_field(text, width):
    raw = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return raw[:width].ljust(width, b"\0")


def des(data, encrypt):
    # Single DES as Triple DES with K1 = K2 = K3 (section 3.2).
    cipher = Cipher(algorithms.TripleDES(DES_KEY), modes.CBC(DES_IV))
    step = cipher.encryptor() if encrypt else cipher.decryptor()
    return step.update(data) + step.finalize()


def encipher(plain):
    pad = 8 - len(plain) % 8  # PKCS#7: 1 to 8 bytes, always
    return des(plain + bytes([pad]) * pad, True)


def decipher(stored):
    padded = des(stored, False)
    pad = padded[-1]
    if not 1 <= pad <= 8 or padded[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad pad bytes")
    return padded[:-pad]


def store(plain, flags):
    data = zlib.compress(plain) if flags & COMPRESSED else plain
    return encipher(data) if flags & ENCIPHERED else data


def unstore(stored, flags):
    if not stored:
        return b""
    data = decipher(stored) if flags & ENCIPHERED else stored
    return zlib.decompressobj().decompress(data) if flags & COMPRESSED else data


def object_id(firmware, obj_type, version):
    f, t, v = text_field(firmware, 8), text_field(obj_type, 4), text_field(version, 20)
    return (f + t + v[17:20] + v[15:17]).decode("latin-1")


def make_object(obj_type, description, version, firmware, plain, flags=ENCIPHERED,
                data_offset=128, stored=None, data_checksum=None, bad_header=False,
                data_length=None):
    """An object's bytes; with `data_length`, only its header, announcing that many stored
    bytes."""
    stored = store(plain, flags) if stored is None else stored
    header = bytearray(128)
    header[0:4] = text_field(obj_type, 4)
    header[4:24] = text_field(description, 20)
    header[24:44] = text_field(version, 20)
    struct.pack_into("<III", header, 44, flags, len(stored) if data_length is None else data_length,
                     data_offset)
    header[56:64] = text_field(firmware, 8)
    struct.pack_into("<I", header, 120, crc32(plain) if data_checksum is None else data_checksum)
    checksum = crc32(bytes(header[:124]) + OBJECT_SALT)
    struct.pack_into("<I", header, 124, checksum ^ (1 if bad_header else 0))
    # An offset below 128 (refused) puts the data right after the header all the same.
    return bytes(header) + bytes(max(0, data_offset - 128)) + stored


def make_package(objects, timestamp=None, count=None, trailing=b"", total_length=None):
    """A package's bytes; with `total_length`, only its start, the header announcing that
    length."""
    body = b"".join(objects) + trailing
    header = bytearray(64)
    header[0:4] = b"ZQKV"
    struct.pack_into("<III", header, 12, len(objects) if count is None else count,
                     len(body) if total_length is None else total_length, 64)
    header[24:36] = (timestamp or time.strftime("%Y%m%d%H%M", time.gmtime())).encode()
    struct.pack_into("<I", header, 60, crc32(bytes(header[:60]) + PACKAGE_SALT))
    return bytes(header) + body


def read_objects(data, start):
    """The objects of a package body as section 2 walks them: dicts, or None for a header that
    does not check."""
    count, total, header_length = struct.unpack_from("<III", data, 12)
    assert len(data) == 64 + total
    out, pos = [], header_length if start is None else start
    for _ in range(count):
        h = data[pos:pos + 128]
        flags, length, offset = struct.unpack_from("<III", h, 44)
        stored = data[pos + offset:pos + offset + length]
        if struct.unpack_from("<I", h, 124)[0] != crc32(h[:124] + OBJECT_SALT):
            out.append(None)
        else:
            plain = unstore(stored, flags)
            if length and struct.unpack_from("<I", h, 120)[0] != crc32(plain):
                raise ValueError("data checksum")
            out.append({"type": h[0:4], "description": h[4:24].split(b"\0")[0],
                        "version": h[24:44], "firmware": h[56:64], "plain": plain})
        pos += offset + length
    return out


# ---- Sections 6 to 9: the envelope and the documents ---------------------------------------

PAYLOAD_TYPE = b"application/vnd.velkarin.update+json"


def pae(payload):
    return b"DSSEv1 %d %s %d %s" % (len(PAYLOAD_TYPE), PAYLOAD_TYPE, len(payload), payload)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def key_id(key):
    return hashlib.sha256(raw_public(key)).digest()


def signed(payload, keys, message=pae):
    return payload, [(key_id(k), k.sign(message(payload))) for k in keys]


def envelope(documents):
    out = b"VSE1" + struct.pack("<I", len(documents))
    for payload, signatures in documents:
        out += struct.pack("<I", len(payload)) + payload + struct.pack("<I", len(signatures))
        out += b"".join(kid + sig for kid, sig in signatures)
    return out


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def dump(document):
    return json.dumps(document, separators=(",", ":")).encode()


def entry(oid, version, plain):
    return {"id": oid, "version": version, "length": len(plain),
            "sha256": hashlib.sha256(plain).hexdigest()}


def root_payload(version, expires, roles):
    """roles: {"root": ([keys], threshold), "release": ..., "response": ...}"""
    keys, out_roles = {}, {}
    for name, (role_keys, threshold) in roles.items():
        for k in role_keys:
            keys[key_id(k).hex()] = {"keytype": "ed25519", "public": raw_public(k).hex()}
        out_roles[name] = {"keyids": [key_id(k).hex() for k in role_keys],
                           "threshold": threshold}
    return dump({"type": "root", "version": version, "expires": utc(expires), "keys": keys,
                 "roles": out_roles})


def release_payload(version, expires, entries):
    return dump({"type": "release", "version": version, "expires": utc(expires),
                 "objects": entries})


def response_payload(version, expires, nonce, signed_at, release_version, objects_length,
                     entries):
    return dump({"type": "response", "version": version, "expires": utc(expires),
                 "nonce": nonce, "time": utc(signed_at), "release_version": release_version,
                 "objects_length": objects_length, "objects": entries})


def signature_object(envelope_bytes, flags=ENCIPHERED, bad_header=False):
    return make_object("VSIG", "Update Signatures", "0" * 20, "00000000", envelope_bytes, flags,
                       bad_header=bad_header)


# ---- The world of one test run -------------------------------------------------------------

KEYS = {name: Ed25519PrivateKey.generate()
        for name in ("root1", "release1", "response1", "root2", "release2", "root3")}
NOW = int(time.time())
FAR = NOW + 10 * 365 * 86400
VERSION = "00000000000000000041"  # group 00, category 041
FIRMWARE = "07002000"


def roles(root, release="release1", response="response1"):
    return {"root": ([KEYS[root]], 1), "release": ([KEYS[release]], 1),
            "response": ([KEYS[response]], 1)}


ROOT1 = root_payload(1, FAR, roles("root1"))
ROOT2 = root_payload(2, FAR, roles("root2", release="release2"))
ROOT3 = root_payload(3, FAR, roles("root3", release="release2"))


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))


# The component objects of a default response: every storage of section 3.2.
COMPONENTS = [
    {"type": "VVDB", "version": VERSION, "plain": pattern(3000, 1), "flags": 0},
    {"type": "VVDB", "version": "00001000020000000041", "plain": b"text " * 4000,
     "flags": COMPRESSED},
    {"type": "VVEN", "version": VERSION, "plain": pattern(65536, 2), "flags": ENCIPHERED},
    {"type": "ZOVE", "version": VERSION, "plain": b"table " * 9000,
     "flags": ENCIPHERED | COMPRESSED},
]
PARAMS = b"PEER_IP=127.0.0.1|ResponseItem=a:1\r\n\r\n"
# A parameter text of its whole bound (section 4): 65536 bytes of text and the closing line.
LONGEST_PARAMS = b"PEER_IP=127.0.0.1|Filler=".ljust(65536, b"f") + b"\r\n\r\n"
GIB = 1 << 30


class GiBOfZeros:
    """An object's plain data of exactly 1 GiB of zero bytes, made piece by piece: its CRC-32 and
    SHA-256, and its zlib stream (section 3.2), a few MiB."""

    def __init__(self):
        piece = bytes(16 << 20)
        digest, self.crc, compressor, stream = hashlib.sha256(), 0, zlib.compressobj(1), []
        for _ in range(GIB // len(piece)):
            digest.update(piece)
            self.crc = zlib.crc32(piece, self.crc)
            stream.append(compressor.compress(piece))
        stream.append(compressor.flush())
        self.sha256, self.compressed = digest.hexdigest(), b"".join(stream)

    def stored_length(self, flags):
        """Its stored length under `flags`, by section 3.2."""
        data = len(self.compressed) if flags & COMPRESSED else GIB
        return data + 8 - data % 8 if flags & ENCIPHERED else data


def component_entry(c):
    return entry(object_id(FIRMWARE, c["type"], c["version"]), c["version"], c["plain"])


def response_package(nonce, roots=(), release_keys=("release1",), response_keys=("response1",),
                     list_kzor=False, length_delta=0, trailing=b"", count_trailing=True,
                     components=COMPONENTS, extra_objects=(), signature_flags=ENCIPHERED,
                     signature_last=False, response_prefix=b"", response_suffix=b"",
                     response_extra=None, release_text=None, message=pae,
                     response_expires=NOW + 3600, signed_at=NOW, params=PARAMS,
                     signature_bad_header=False, unsent=()):
    """A response package made as the text says, with one thing changed at a time. `params`:
    the parameter text of the "KZOR" object, None for no "KZOR"; `unsent`: entries that both
    documents list and the package does not carry."""
    kzor = [] if params is None else [
        make_object("KZOR", "KZO Response", "0" * 20, "00000000", params)]
    objects = kzor + [make_object(c["type"], c["type"], c["version"], FIRMWARE, c["plain"],
                                    c["flags"], data_offset=c.get("data_offset", 128),
                                    data_checksum=c.get("data_checksum"),
                                    bad_header=c.get("bad_header", False))
                        for c in components] + list(extra_objects)
    entries = [component_entry(c) for c in components if not c.get("unlisted")] + list(unsent)
    if list_kzor:
        entries.append(entry(object_id("00000000", "KZOR", "0" * 20), "0" * 20, params))
    objects_length = sum(len(o) for o in objects) + (len(trailing) if count_trailing else 0)
    release = release_text or release_payload(1, FAR, entries)
    response = response_payload(1, response_expires, nonce, signed_at, 1,
                                objects_length + length_delta, entries)
    if response_extra is not None:  # a member the format does not name, put first
        response = b'{"extra":' + response_extra + b"," + response[1:]
    response = response_prefix + response + response_suffix
    docs = [signed(r, [KEYS[k] for k in keys]) for r, keys in roots]
    docs.append(signed(release, [KEYS[k] for k in release_keys]))
    docs.append(signed(response, [KEYS[k] for k in response_keys], message))
    head = signature_object(envelope(docs), signature_flags, signature_bad_header)
    objects = objects + [head] if signature_last else [head] + objects
    return make_package(objects, trailing=trailing), entries


def refusal_texts():
    """What section 10 says the error of a refused package may be: the texts it lists, and the
    errors of the package coding that sections 2 and 3 quote."""
    with open(DOC, encoding="utf-8") as f:
        doc = f.read()

    def section(number):
        start = doc.index("\n## %d. " % number)
        return doc[start:doc.index("\n## ", start + 1)]
    listed = re.search(r"^TEXT is the text of the refusal's error: (.*?)\n\n", section(10),
                       re.S | re.M)
    assert listed, "no list of refusal texts in section 10"
    quoted = re.findall(r'"([^"]*)"', listed.group(1) + section(2) + section(3))
    return {" ".join(text.split()) for text in quoted}


REFUSAL_TEXTS = refusal_texts()


class Verifier:
    """The client's judgement (docs_signer_check) of the package a builder makes for its nonce.
    A refusal whose text section 10 does not list fails the test that meets it."""

    def __init__(self, directory, root_document, state=None):
        """`state`: the trust state's members (section 11), its bytes, or None for no state."""
        self.root = os.path.join(directory, "root.envelope")
        with open(self.root, "wb") as f:
            f.write(envelope([root_document]))
        folder = os.path.join(directory, "state")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        self.state = os.path.join(folder, "trust.json")
        if state is not None:
            with open(self.state, "wb") as f:
                f.write(state if isinstance(state, bytes) else json.dumps(state).encode())
            os.chmod(self.state, 0o644)

    def judge(self, build):
        child = subprocess.Popen([CHECK, self.root, self.state], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = child.stdout.readline().decode()
        if not first.startswith("nonce "):
            child.kill()
            out, err = child.communicate()
            raise AssertionError("no nonce: %r %r %r" % (first, out, err))
        package = build(first.split()[1])
        out, err = child.communicate(package, timeout=60)
        out = out.decode()
        if out.startswith("refused "):
            text = out[len("refused "):].rstrip("\n")
            if text not in REFUSAL_TEXTS:
                raise AssertionError("refused with %r, which section 10 does not list (%s)"
                                     % (text, ", ".join(sorted(REFUSAL_TEXTS))))
        return child.returncode, out, err.decode(errors="replace")


class SignerAgainstClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.verifier = Verifier(cls.dir.name, signed(ROOT1, [KEYS["root1"]]))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def judge(self, **options):
        made = {}

        def build(nonce):
            package, made["entries"] = response_package(nonce, **options)
            return package
        status, out, err = self.verifier.judge(build)
        return status, out, err, made.get("entries", [])

    def assert_accepted(self, **options):
        status, out, err, entries = self.judge(**options)
        self.assertEqual(status, 0, out + err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "accepted")
        got = sorted(line for line in lines[1:] if line.startswith("object "))
        want = sorted("object %s %s %d %s" % (e["id"], e["version"], e["length"], e["sha256"])
                      for e in entries)
        self.assertEqual(got, want)
        params = options.get("params", PARAMS)
        if params is not None:
            self.assertIn("params " + params.decode().split("\r\n")[0], lines)
        else:
            self.assertFalse([line for line in lines if line.startswith("params")], lines)
        return out + err

    def assert_refused(self, because, **options):
        """Refused, with a line matching the regular expression `because`."""
        status, out, err, _ = self.judge(**options)
        self.assertEqual(status, 1, out + err)
        self.assertTrue(out.startswith("refused "), out)
        self.assertRegex(err, because)
        return out + err

    def assert_refused_exactly(self, message, lines, **options):
        """Refused with the error `message`, the client's error lines exactly `lines`."""
        status, out, err, _ = self.judge(**options)
        self.assertEqual((status, out), (1, "refused %s\n" % message), out + err)
        self.assertEqual(error_lines(err), lines, err)

    def test_every_storage_and_signature_object_storage_is_accepted(self):
        for flags in (0, COMPRESSED, ENCIPHERED, ENCIPHERED | COMPRESSED):
            with self.subTest(signature_flags=flags):
                self.assert_accepted(signature_flags=flags)

    def test_objects_length_counts_every_byte_after_the_signature_object(self):
        # Bytes after the last object count in "objects_length" and are then dropped.
        self.assert_accepted(trailing=b"\xee" * 100)
        self.assert_accepted(components=[dict(COMPONENTS[0], data_offset=200)] + COMPONENTS[1:])
        for options in ({"length_delta": 1}, {"length_delta": -1},
                        {"trailing": b"\xee" * 100, "count_trailing": False}):
            with self.subTest(**{k: str(v)[:20] for k, v in options.items()}):
                self.assert_refused("announces", **options)

    def test_listed_lengths_past_the_budget_are_refused(self):
        # Section 10, step 5: an object listed (and never sent) that takes the sum past the
        # budget of one package refuses it from its head, with the budget's line and text.
        past = {"id": object_id(FIRMWARE, "VVDB", "00000000000000000053"),
                "version": "00000000000000000053", "length": GIB, "sha256": "00" * 32}
        listed = sum(len(c["plain"]) for c in COMPONENTS) + GIB
        self.assert_refused_exactly(
            "signed objects past the plain-data budget of a package",
            ["Refused package: the objects the signed response version 1 lists come to %d bytes "
             "of plain data, past the budget of 1073741824 bytes of one package" % listed],
            unsent=[past])

    def test_one_object_of_exactly_1_gib(self):
        # Section 10, step 5: beside a parameter object of its whole bound, one object of the
        # whole budget fits when its stored form leaves room for the headers and the signature
        # object within the total length of section 2: compressed, it is taken; stored as it is
        # or only enciphered, its package announces more than that and is refused from its
        # header, before anything else is read. Two parameter objects of their whole bound take
        # room from it: it is cut.
        zeros = GiBOfZeros()
        listed = {"id": object_id(FIRMWARE, "VVDB", VERSION), "version": VERSION, "length": GIB,
                  "sha256": zeros.sha256}
        kzor = make_object("KZOR", "KZO Response", "0" * 20, "00000000", LONGEST_PARAMS)

        def package(nonce, flags, kzors):
            """The package, or only its start when the object is not compressed (its bytes,
            1 GiB, are never read), and the total length its header announces."""
            length = zeros.stored_length(flags)
            if flags & COMPRESSED:
                stored = zeros.compressed
                obj = make_object("VVDB", "x", VERSION, FIRMWARE, b"", flags,
                                  stored=encipher(stored) if flags & ENCIPHERED else stored,
                                  data_checksum=zeros.crc)
            else:
                obj = make_object("VVDB", "x", VERSION, FIRMWARE, b"", flags, stored=b"",
                                  data_checksum=zeros.crc, data_length=length)
            objects_length = kzors * len(kzor) + 128 + length
            release = signed(release_payload(1, FAR, [listed]), [KEYS["release1"]])
            response = signed(response_payload(1, NOW + 3600, nonce, NOW, 1, objects_length,
                                               [listed]), [KEYS["response1"]])
            head = signature_object(envelope([release, response]))
            total = len(head) + objects_length
            return make_package([head] + [kzor] * kzors + [obj], total_length=total), total

        cut = ("Refused object %s version %s: cut at its bound of %d bytes"
               % (listed["id"], VERSION, GIB - len(LONGEST_PARAMS)))
        for flags, kzors, refusal in ((ENCIPHERED | COMPRESSED, 1, None),
                                      (0, 1, "Message too long"),
                                      (ENCIPHERED, 1, "Message too long"),
                                      (ENCIPHERED | COMPRESSED, 2,
                                       "signed object missing from the package")):
            with self.subTest(flags=flags, parameter_objects=kzors):
                made = {}

                def build(nonce, flags=flags, kzors=kzors):
                    data, made["total"] = package(nonce, flags, kzors)
                    return data
                status, out, err = self.verifier.judge(build)
                self.assertEqual(made["total"] <= GIB, flags & COMPRESSED != 0, made["total"])
                if refusal is not None:
                    self.assertEqual((status, out), (1, "refused %s\n" % refusal), out + err)
                    if kzors > 1:
                        self.assertIn(cut, err)
                    continue
                self.assertEqual(status, 0, out + err)
                self.assertIn("object %s %s %d %s" % (listed["id"], VERSION, GIB, zeros.sha256),
                              out.splitlines())
                self.assertIn("params " + LONGEST_PARAMS[:-4].decode(), out.splitlines())

    def test_parameter_object_must_not_be_listed(self):
        self.assert_refused(r"KZOR00000 version 0{20} is missing", list_kzor=True)

    def test_parameter_object_and_peer_ip_are_optional(self):
        # Section 4: a response without "KZOR", or whose "KZOR" has no "PEER_IP", is taken.
        self.assert_accepted(params=None)
        self.assert_accepted(params=b"ResponseItem=a:1\r\n\r\n")

    def test_signature_object_must_come_first(self):
        self.assert_refused_exactly(
            "no signature object at the head of the package",
            ["Refused package: no signature object (00000000VSIG00000) at its head"],
            signature_last=True)

    def test_signature_object_whose_header_does_not_check(self):
        self.assert_refused_exactly(
            "no signature object at the head of the package",
            ["Refused package: no signature object (00000000VSIG00000) at its head: the first "
             "object's header checksum does not match"],
            signature_bad_header=True)

    def test_data_offset_below_the_header_is_refused(self):
        # Section 3.1: the data of an object cannot start inside its own 128-byte header.
        for offset in (0, 64, 127):
            with self.subTest(data_offset=offset):
                self.assert_refused_exactly(
                    "KZO object data offset below the object header's 128 bytes", [],
                    components=[dict(COMPONENTS[0], data_offset=offset)] + COMPONENTS[1:])

    def test_objects_dropped_for_their_header(self):
        bad = dict(COMPONENTS[0], bad_header=True)
        # Listed: it never comes, and its entry is never matched.
        self.assert_refused("07002000VVDB04100 version %s is missing" % VERSION,
                            components=[bad] + COMPONENTS[1:])
        # Not listed: dropped, and the package stands.
        extra = make_object("VVDB", "stray", VERSION, FIRMWARE, b"stray", bad_header=True)
        self.assert_accepted(extra_objects=[extra])

    def test_an_object_that_came_and_failed_uses_up_its_entry(self):
        broken = dict(COMPONENTS[2], data_checksum=0)
        good = make_object(COMPONENTS[2]["type"], "again", COMPONENTS[2]["version"], FIRMWARE,
                           COMPONENTS[2]["plain"])
        out = self.assert_refused("07002000VVEN04100 version %s is missing" % VERSION,
                                  components=[broken] + COMPONENTS[:2] + COMPONENTS[3:],
                                  extra_objects=[good])
        self.assertIn("Dropped object 07002000VVEN04100", out)

    def test_unlisted_objects_are_dropped(self):
        unlisted = dict(COMPONENTS[0], unlisted=True)
        out = self.assert_accepted(components=[unlisted] + COMPONENTS[1:])
        self.assertIn("Dropped object 07002000VVDB04100 version %s" % VERSION, out)

    def test_object_longer_than_signed_is_refused(self):
        # Signed at its length, sent one byte longer, in each storage.
        for c in COMPONENTS:
            with self.subTest(flags=c["flags"]):
                status, out, err = self.verifier.judge(
                    lambda nonce, c=c: self.one_object(nonce, c, c["plain"] + b"x"))
                self.assertEqual(status, 1, out + err)
                status, out, err = self.verifier.judge(
                    lambda nonce, c=c: self.one_object(nonce, c, c["plain"]))
                self.assertEqual(status, 0, out + err)

    @staticmethod
    def one_object(nonce, component, sent_plain):
        """A response listing `component` as signed, carrying `sent_plain` as its data."""
        kzor = make_object("KZOR", "KZO Response", "0" * 20, "", PARAMS)
        obj = make_object(component["type"], "x", component["version"], FIRMWARE, sent_plain,
                          component["flags"])
        listed = [component_entry(component)]
        release = signed(release_payload(1, FAR, listed), [KEYS["release1"]])
        response = signed(response_payload(1, NOW + 3600, nonce, NOW, 1, len(kzor) + len(obj),
                                           listed), [KEYS["response1"]])
        return make_package([signature_object(envelope([release, response])), kzor, obj])

    def test_signatures_cover_the_pae_not_the_bare_payload(self):
        self.assert_refused("Refused response document: 0 of 1 signatures",
                            message=lambda payload: payload)

    def test_strict_json_after_the_value(self):
        self.assert_accepted(response_suffix=b" \t\r\n")
        self.assert_refused("Refused response document", response_suffix=b" {}")

    def test_nesting_of_64_levels_is_taken(self):
        # The top-level object and 63 arrays.
        self.assert_accepted(response_extra=b"[" * 63 + b"]" * 63)

    def test_nesting_past_64_levels_is_refused(self):
        self.assert_refused("64", response_extra=b"[" * 64 + b"]" * 64)

    def test_byte_order_mark_is_refused(self):
        self.assert_refused("Refused response", response_prefix=b"\xef\xbb\xbf")

    def test_nul_after_the_value_is_refused(self):
        self.assert_refused("Refused response", response_suffix=b"\0 {}")

    def test_signatures_are_checked_before_the_json_is_read(self):
        # Not JSON, and not signed by a release key: refused for its signatures.
        self.assert_refused("0 of 1 signatures of the release keys",
                            release_text=b"[" * 1000, release_keys=("root1",))
        # The same for the response, its line the only one: its text is never read.
        self.assert_refused_exactly(
            "signature threshold not met",
            ["Refused response document: 0 of 1 signatures of the response keys of root "
             "version 1 (not counted: key %s)" % short("release1")],
            response_prefix=b"[" * 1000, response_keys=("release1",))

    def test_rotation(self):
        root1 = (ROOT1, ("root1",))
        root2 = (ROOT2, ("root1", "root2"))
        root3 = (ROOT3, ("root2", "root3"))
        # Roots from the client's next version up, or from its own; the release signed by a key
        # only root 2 trusts.
        self.assert_accepted(roots=[root2], release_keys=("release2",))
        self.assert_accepted(roots=[root2, root3], release_keys=("release2",))
        self.assert_accepted(roots=[root1, root2, root3], release_keys=("release2",))
        # Section 10, step 2: each refusal with its own line, naming the rule it broke.
        threshold = "signature threshold not met"
        order = "root version out of order"
        not_counted = "Refused root version %d: 0 of 1 signatures of the root keys of root " \
                      "version %d (not counted: key %s)"
        for name, message, line, options in (
                ("new root without the old keys", threshold, not_counted % (2, 1, short("root2")),
                 {"roots": [(ROOT2, ("root2",))]}),
                ("new root without its own keys", threshold, not_counted % (2, 2, short("root1")),
                 {"roots": [(ROOT2, ("root1",))]}),
                ("a version skipped", threshold, not_counted % (3, 1, short("root2") + ","
                                                                + short("root3")),
                 {"roots": [root3]}),
                ("a version skipped, signed by the trusted keys and its own", order,
                 "Refused root version 3: the trusted root is version 1, and a newer root must "
                 "be its version + 1 (2)",
                 {"roots": [(ROOT3, ("root1", "root3"))]}),
                ("release key of a root not sent", threshold,
                 "Refused release document: 0 of 1 signatures of the release keys of root "
                 "version 1 (not counted: key %s)" % short("release2"),
                 {"release_keys": ("release2",)}),
                ("root 2 twice", order, "Refused root version 2: root version 2 came before it",
                 {"roots": [root2, root2]}),
                ("versions going down", order,
                 "Refused root version 2: root version 3 came before it",
                 {"roots": [root2, root3, root2]})):
            with self.subTest(name):
                self.assert_refused_exactly(message, [line], **options)

    def test_freshness(self):
        for name, because, options in (
                ("expired", "expired", {"response_expires": NOW - 10}),
                ("signed two hours ago", "before the host clock", {"signed_at": NOW - 7200}),
                ("signed two hours ahead", "behind", {"signed_at": NOW + 7200})):
            with self.subTest(name):
                self.assert_refused(because, **options)
        status, out, err = self.verifier.judge(lambda nonce: response_package("00" * 32)[0])
        self.assertEqual(status, 1, out + err)
        self.assertIn("not this request's", err)


def short(key_name):
    """A key as a refusal line names it: the first 4 bytes of its key ID, in hex."""
    return key_id(KEYS[key_name]).hex()[:8]


def error_lines(log):
    """The messages of the client's error lines (level 3 and below) in its log, but the engine
    component's: no engine is installed where this runs, and step 6 asks it for its version."""
    out = []
    for line in log.splitlines():
        level, _, rest = line.partition(" ")
        source, _, message = rest.partition(": ")
        if level.isdigit() and int(level) <= 3 and source != "av_api":
            out.append(message)
    return out


class KeptRoot(unittest.TestCase):
    """A trust state written from section 11: its one-document root is the trusted one."""

    def test_kept_root_and_release_version(self):
        kept = envelope([signed(ROOT2, [KEYS["root1"], KEYS["root2"]])])
        for release_version, accepted in ((1, True), (2, False)):
            with self.subTest(release_version=release_version), \
                    tempfile.TemporaryDirectory() as directory:
                verifier = Verifier(directory, signed(ROOT1, [KEYS["root1"]]), {
                    "root": kept.hex(), "release_version": release_version,
                    "response_time": utc(NOW - 60)})
                # No root in the envelope: the release key only root 2 trusts.
                status, out, err = verifier.judge(
                    lambda nonce: response_package(nonce, release_keys=("release2",))[0])
                if accepted:
                    self.assertEqual(status, 0, out + err)
                else:
                    self.assertEqual(status, 1, out + err)
                    self.assertIn("version 2 was accepted before", err)


    # Section 11: what "a state this program wrote" is. Its root 2 is used only when the file is
    # one; otherwise root 1 stands in and refuses the release only root 2's key signed.
    def test_a_state_this_program_wrote(self):
        kept = envelope([signed(ROOT2, [KEYS["root1"], KEYS["root2"]])]).hex()
        two = envelope([signed(ROOT2, [KEYS["root1"], KEYS["root2"]])] * 2).hex()
        good = '"root":"%s","release_version":1,"response_time":"%s"' % (kept, utc(NOW - 60))
        cases = [
            ("as the program writes it", "{%s}" % good, True),
            ("a member not named", '{"note":[1,{"a":2}],%s}' % good, True),
            ("white space around", " \n{ %s }\n " % good.replace(",", " ,\t"), True),
            ("the hex in capitals", "{%s}" % good.replace(kept, kept.upper()), False),
            ("half a byte of hex more", "{%s}" % good.replace(kept, kept + "0"), False),
            ("an envelope of two documents", "{%s}" % good.replace(kept, two), False),
            ("no release version", "{%s}" % good.replace('"release_version":1,', ""), False),
            ("a negative release version", "{%s}" % good.replace(":1,", ":-1,"), False),
            ("a fraction", "{%s}" % good.replace(":1,", ":1.0,"), False),
            ("past 32 bits", "{%s}" % good.replace(":1,", ":4294967296,"), False),
            ("a time without its Z", "{%s}" % good.replace("Z\"", "\""), False),
            ("a member twice", '{"release_version":1,%s}' % good, False),
            ("a byte-order mark", "\ufeff{%s}" % good, False),
            ("an array", "[{%s}]" % good, False),
            ("past its size", "{%s}" % good + " " * 4198400, False),
        ]
        for name, text, taken in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                verifier = Verifier(directory, signed(ROOT1, [KEYS["root1"]]),
                                    text.encode("utf-8"))
                status, out, err = verifier.judge(
                    lambda nonce: response_package(nonce, release_keys=("release2",))[0])
                if taken:
                    self.assertEqual(status, 0, out + err)
                    self.assertEqual(error_lines(err), [])
                    continue
                self.assertEqual(status, 1, out + err)
                why = ("larger than 4198400 bytes" if name == "past its size"
                       else "not a state this program wrote")
                self.assertEqual(error_lines(err)[-2:], [
                    "Refused trust state %s: %s" % (verifier.state, why),
                    "Refused release document: 0 of 1 signatures of the release keys of root "
                    "version 1 (not counted: key %s)" % short("release2")])

    # Section 10, step 2: roots the client already holds are passed over.
    def test_one_rotation_response_serves_clients_at_every_version(self):
        chain = [(ROOT2, ("root1", "root2")), (ROOT3, ("root2", "root3"))]
        kept = {2: envelope([signed(ROOT2, [KEYS["root1"], KEYS["root2"]])]),
                3: envelope([signed(ROOT3, [KEYS["root2"], KEYS["root3"]])])}
        for version in (2, 3):
            with tempfile.TemporaryDirectory() as directory:
                verifier = Verifier(directory, signed(ROOT1, [KEYS["root1"]]), {
                    "root": kept[version].hex(), "release_version": 1,
                    "response_time": utc(NOW - 60)})
                status, out, err = verifier.judge(lambda nonce: response_package(
                    nonce, roots=chain, release_keys=("release2",))[0])
                self.assertEqual(status, 0, "client at %d: %s" % (version, out + err))


class BuildRoot(unittest.TestCase):
    """The development root the build signs reads as sections 6, 9.2 and 13 say."""

    def test_development_root(self):
        with open(os.path.join(BINARY, "signing", "root.envelope"), "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"VSE1" + struct.pack("<I", 1))
        (length,) = struct.unpack_from("<I", data, 8)
        payload = data[12:12 + length]
        (count,) = struct.unpack_from("<I", data, 12 + length)
        self.assertEqual(len(data), 16 + length + 96 * count)
        root = json.loads(payload)
        self.assertEqual((root["type"], root["version"]), ("root", 1))
        for role in ("root", "release", "response"):
            self.assertEqual(root["roles"][role]["threshold"], 1)
            self.assertEqual(len(root["roles"][role]["keyids"]), 1)
        kid, sig = data[16 + length:48 + length], data[48 + length:112 + length]
        self.assertEqual([kid.hex()], root["roles"]["root"]["keyids"])
        public = bytes.fromhex(root["keys"][kid.hex()]["public"])
        self.assertEqual(hashlib.sha256(public).digest(), kid)
        Ed25519PublicKey.from_public_bytes(public).verify(sig, pae(payload))


class SigningCommand(unittest.TestCase):
    """Section 15: the signing command's usage is the one the text quotes."""

    def test_usage_as_the_text_quotes_it(self):
        with open(DOC, encoding="utf-8") as f:
            lines = f.read().splitlines()
        first = lines.index("    usage: update-sign keygen KEY")
        quoted = []
        for line in lines[first:]:
            if not line.startswith("    "):
                break
            quoted.append(line[4:])
        result = subprocess.run([os.path.join(BINARY, "update", "update-sign")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.splitlines(), ["update-sign: no command"] + quoted)


class GoldenPackages(unittest.TestCase):
    """The golden packages read by this text's rules as their manifests say."""

    GOLDEN = os.path.join(SOURCE, "tests", "update", "kzo", "golden")

    def manifest(self, obj):
        def hexed(b):
            return b.hex() if b else "-"
        return " ".join([hexed(obj["type"]), hexed(obj["description"]), hexed(obj["version"]),
                         hexed(obj["firmware"]), str(len(obj["plain"])),
                         hashlib.sha256(obj["plain"]).hexdigest()])

    def test_golden(self):
        names = sorted(n for n in os.listdir(self.GOLDEN) if n.endswith((".pkg", ".obj")))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name), open(os.path.join(self.GOLDEN, name), "rb") as f:
                data = f.read()
                if name.endswith(".obj"):
                    # One object: wrapped in a package header of the text's own.
                    data = make_package([data])
                objects = [o for o in read_objects(data, None) if o is not None]
                with open(os.path.join(self.GOLDEN, name[:-4] + ".txt")) as m:
                    self.assertEqual([self.manifest(o) for o in objects], m.read().splitlines())

    def test_des_key_and_iv_as_the_text_gives_them(self):
        # Section 3.2 gives the values: the suite's settings, as this build holds them.
        with open(DOC, encoding="utf-8") as f:
            text = f.read()
        for name, setting, value in (("key", "VLK_PROTOCOL_DES_KEY", DES_KEY),
                                     ("initialisation vector", "VLK_PROTOCOL_DES_IV", DES_IV)):
            with self.subTest(name):
                match = re.search(r"^ *\| %s \| `%s` \| ((?:[0-9a-f]{2} ){7}[0-9a-f]{2}) \|"
                                  % (name, setting), text, re.M)
                self.assertIsNotNone(match, "no row for the %s in section 3.2" % name)
                self.assertEqual(bytes.fromhex(match.group(1)), value)

    def test_checksums(self):
        self.assertEqual(crc32(b"123456789"), 0xCBF43926)
        self.assertEqual(crc32(b""), 0)
        self.assertEqual(len(encipher(b"")), 8)
        self.assertEqual(len(encipher(b"12345678")), 16)
        self.assertEqual(DES_KEY, b"Kp7wQz2B", "the suite's default setting")


class SameBytesAsThePeer(unittest.TestCase):
    """The peer's signer, given the same keys, time and inputs, makes the same bytes."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(SOURCE, "tests", "peers", "dist_server"))
        import dist_server  # noqa: E402  the peer, for comparison only
        import signing  # noqa: E402
        cls.peer, cls.signing = dist_server, signing
        cls.dir = tempfile.TemporaryDirectory()
        for role in ("root", "release", "response"):
            with open(os.path.join(cls.dir.name, role + ".key"), "wb") as f:
                f.write(KEYS[role + "1"].private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                    serialization.NoEncryption()))
        # Both read the clock; both get the same one.
        fixed = types.SimpleNamespace(
            time=lambda: NOW, strftime=time.strftime,
            gmtime=lambda seconds=None: time.gmtime(NOW if seconds is None else seconds))
        signing.time = fixed
        dist_server.time = fixed

    @classmethod
    def tearDownClass(cls):
        cls.signing.time = time
        cls.peer.time = time
        cls.dir.cleanup()

    def test_root_envelope(self):
        peer_root = self.signing.root_document(1, FAR, {
            "root": ([KEYS["root1"]], 1), "release": ([KEYS["release1"]], 1),
            "response": ([KEYS["response1"]], 1)})
        self.assertEqual(peer_root, ROOT1)
        self.assertEqual(self.signing.envelope([self.signing.sign(ROOT1, [KEYS["root1"]])]),
                         envelope([signed(ROOT1, [KEYS["root1"]])]))

    def test_signature_object_data(self):
        nonce = hashlib.sha256(b"nonce").hexdigest()
        entries = [component_entry(c) for c in COMPONENTS]
        rotation = os.path.join(self.dir.name, "root2.envelope")
        with open(rotation, "wb") as f:
            f.write(envelope([signed(ROOT2, [KEYS["root1"], KEYS["root2"]])]))
        signer = self.signing.Signer(self.dir.name)
        for settings, roots in (({}, []), ({"roots": [rotation]}, [(ROOT2, ("root1", "root2"))])):
            with self.subTest(roots=len(roots)):
                theirs = signer.signature_object_data(settings, nonce, entries, entries, 12345)
                docs = [signed(r, [KEYS[k] for k in keys]) for r, keys in roots]
                docs.append(signed(release_payload(1, NOW + 30 * 86400, entries),
                                   [KEYS["release1"]]))
                docs.append(signed(response_payload(1, NOW + 3600, nonce, NOW, 1, 12345,
                                                    entries), [KEYS["response1"]]))
                self.assertEqual(theirs, envelope(docs))

    def test_peer_package_reads_as_the_text_says(self):
        """A whole package of the peer, read back by the text's rules alone."""
        nonce = hashlib.sha256(b"peer").hexdigest()
        config = {"params": [["PEER_IP", "192.0.2.1"]], "objects": [
            {"type": c["type"], "firmware": FIRMWARE, "version": c["version"],
             "data_hex": c["plain"].hex(), "flags": c["flags"]} for c in COMPONENTS]}
        head, body = self.peer.build_package(config, "192.0.2.1",
                                             self.signing.Signer(self.dir.name), nonce)
        package = head + body
        self.assertEqual(crc32(package[:60] + PACKAGE_SALT), struct.unpack_from("<I", head, 60)[0])
        count, total, header_length = struct.unpack_from("<III", head, 12)
        self.assertEqual((len(body), header_length, count), (total, 64, 2 + len(COMPONENTS)))
        signature, *rest = read_objects(package, None)
        self.assertEqual(object_id(signature["firmware"], signature["type"],
                                   signature["version"]), "00000000VSIG00000")
        data_length, data_offset = struct.unpack_from("<II", package, 64 + 48)
        self.assertEqual(data_offset, 128)
        # The envelope: release then response, each signed over its PAE.
        data, pos, docs = signature["plain"], 8, []
        self.assertEqual(data[:4], b"VSE1")
        for _ in range(struct.unpack_from("<I", data, 4)[0]):
            (length,) = struct.unpack_from("<I", data, pos)
            payload = data[pos + 4:pos + 4 + length]
            (n,) = struct.unpack_from("<I", data, pos + 4 + length)
            pos += 8 + length
            for i in range(n):
                kid, sig = data[pos:pos + 32], data[pos + 32:pos + 96]
                key = next(k for k in KEYS.values() if key_id(k) == kid)
                key.public_key().verify(sig, pae(payload))  # raises when it does not verify
                pos += 96
            docs.append(json.loads(payload))
        self.assertEqual(pos, len(data))
        self.assertEqual([d["type"] for d in docs], ["release", "response"])
        response = docs[1]
        self.assertEqual(response["nonce"], nonce)
        self.assertEqual(response["objects_length"], total - 128 - data_length)
        self.assertEqual(response["objects"], [component_entry(c) for c in COMPONENTS])
        self.assertEqual(rest[0]["type"], b"KZOR")
        self.assertEqual(rest[0]["plain"], b"PEER_IP=192.0.2.1\r\n\r\n")
        self.assertEqual([o["plain"] for o in rest[1:]], [c["plain"] for c in COMPONENTS])

    def test_objects_and_package_header(self):
        for c in COMPONENTS:
            with self.subTest(flags=c["flags"]):
                theirs = self.peer.make_object({
                    "type": c["type"], "firmware": FIRMWARE, "version": c["version"],
                    "description": "d", "data_hex": c["plain"].hex(), "flags": c["flags"]})
                self.assertEqual(theirs, make_object(c["type"], "d", c["version"], FIRMWARE,
                                                     c["plain"], c["flags"]))
        body = [make_object("KZOR", "KZO Response", "0" * 20, "", PARAMS)]
        stamp = time.strftime("%Y%m%d%H%M", time.gmtime(NOW))
        self.assertEqual(self.peer.make_package_header(b"".join(body), 1, {}),
                         make_package(body, timestamp=stamp)[:64])


if __name__ == "__main__":
    unittest.main(verbosity=2)

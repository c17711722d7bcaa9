#!/usr/bin/python3
"""Writes golden packages and objects of the update protocol, byte by byte from the wire tables,
without any of the program's own code: Python's struct, zlib and hashlib, and DES from the
system's 'cryptography' package (triple DES with one key repeated is single DES).

Usage: make_golden.py OUTPUT_DIR

For each fixture NAME it writes NAME.pkg (a package) or NAME.obj (one object: header and stored
data) and NAME.txt, one line per object the client must read from it:
    type description version firmware data_size data_sha256
text fields in hex ('-' when empty), description as the reader cuts it (before the first zero).
Everything is deterministic (fixed time stamps and versions), so rerunning gives the same bytes.
"""
import hashlib
import os
import struct
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DES_KEY = b"Kp7wQz2B"
DES_IV = b"Kp7wQz2B"
OBJECT_SALT = b"R7kW"
PACKAGE_SALT = b"M5tQ"
ENCIPHERED = 0x10000
COMPRESSED = 0x1
TIMESTAMP = b"202612121530"
VERSION = b"0000000000" + b"2612121530"


def pattern(size, seed):
    """Binary data."""
    return bytes(((i * 131 + seed * 17 + (i >> 8)) & 0xFF) for i in range(size))


def text_data(size):
    """Compressible text, about 3:1 or better."""
    line = b"signature %08d: velkarin update golden data\n"
    out = bytearray()
    i = 0
    while len(out) < size:
        out += line % i
        i += 1
    return bytes(out[:size])


def field(text, width):
    return text[:width].ljust(width, b"\0")


def des_cbc(data):
    pad = 8 - len(data) % 8
    data = data + bytes([pad]) * pad
    encryptor = Cipher(algorithms.TripleDES(DES_KEY), modes.CBC(DES_IV)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def store(plain, flags):
    data = plain
    if flags & COMPRESSED:
        data = zlib.compress(data)
    if flags & ENCIPHERED:
        data = des_cbc(data)
    return data


class Obj:
    def __init__(self, type_, description, version, firmware, plain, flags=ENCIPHERED,
                 data_offset=128, gap=b"", checksum=None, stored=None, bad_header=False,
                 expect=True):
        self.type = type_
        self.description = description
        self.version = version
        self.firmware = firmware
        self.plain = plain
        self.flags = flags
        self.data_offset = data_offset
        self.gap = gap
        self.checksum = zlib.crc32(plain) if checksum is None else checksum
        self.stored = store(plain, flags) if stored is None else stored
        self.bad_header = bad_header
        self.expect = expect

    def to_bytes(self):
        header = (field(self.type, 4) + field(self.description, 20) + field(self.version, 20) +
                  struct.pack("<III", self.flags, len(self.stored), self.data_offset) +
                  field(self.firmware, 8) + bytes(56) + struct.pack("<I", self.checksum))
        checksum = zlib.crc32(header + OBJECT_SALT)
        if self.bad_header:
            checksum ^= 0x00000100
        header += struct.pack("<I", checksum)
        assert len(header) == 128
        return header + self.gap + self.stored

    def manifest(self):
        def hexed(b):
            return b.hex() if b else "-"
        description = field(self.description, 20).split(b"\0")[0]
        # A received object keeps its data empty when data_length is 0.
        plain = self.plain if self.stored else b""
        return " ".join([hexed(field(self.type, 4)), hexed(description),
                         hexed(field(self.version, 20)), hexed(field(self.firmware, 8)),
                         str(len(plain)), hashlib.sha256(plain).hexdigest()])


def package(objects, header_length=64, filler=b"", extra=b"", magic=b"ZQKV", firmware=b"",
            count=None):
    body = filler + b"".join(o.to_bytes() for o in objects) + extra
    header = (field(magic, 4) + field(firmware, 8) +
              struct.pack("<III", len(objects) if count is None else count, len(body),
                          header_length) +
              field(TIMESTAMP, 12) + bytes(24))
    header += struct.pack("<I", zlib.crc32(header + PACKAGE_SALT))
    assert len(header) == 64
    return header + body


def write(out_dir, name, data, objects):
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)
    stem = name.rsplit(".", 1)[0]
    with open(os.path.join(out_dir, stem + ".txt"), "w") as f:
        for o in objects:
            if o.expect:
                f.write(o.manifest() + "\n")


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    group_category = b"000000000000000" + b"00041"  # group 00, category 041

    # A request as the client packs it: every object enciphered, not compressed, data at 128,
    # no package firmware. Data sizes around the cipher block and the 64 KiB step.
    request = [
        Obj(b"KZOC", b"KZO Command", VERSION, b"",
            b"Persistent=false|Protocol=2.0\r\n\r\n"),
        Obj(b"VVEN", b"Velkarin Engine Executables", group_category, b"07002000",
            pattern(65536, 1)),
        Obj(b"VVDB", b"Velkarin Virus Definition", VERSION, b"07002000", b""),
        Obj(b"AVDB", b"Virus Definition", VERSION, b"0700", pattern(8, 2)),
        Obj(b"NIDS", b"Attack Definition", VERSION, b"07002000", pattern(7, 3)),
    ]
    write(out_dir, "request.pkg", package(request), request)

    # A response as a server may send it: every storage flag, ignored flag bits, a gap before
    # data, an empty object with a stale checksum, full-width and short text fields, bytes after
    # the last object.
    response = [
        Obj(b"KZOR", b"KZO Response", VERSION, b"",
            b"PEER_IP=192.0.2.7|ResponseItem=a:1*b:2\r\n\r\n"),
        Obj(b"VVDB", b"plain", group_category, b"07002000", pattern(1000, 4), flags=0),
        Obj(b"VVDB", b"compressed", group_category, b"07002000", text_data(200000),
            flags=COMPRESSED),
        Obj(b"VVDB", b"enciphered", group_category, b"07002000", pattern(65536 * 2 - 8, 5),
            flags=ENCIPHERED),  # stored length exactly 2 x 64 KiB
        Obj(b"VVDB", b"both", group_category, b"07002000", text_data(300001),
            flags=ENCIPHERED | COMPRESSED),
        Obj(b"VVDB", b"ignored bit", VERSION, b"07002000", pattern(33, 6), flags=0x100),
        Obj(b"VVDB", b"all bits", VERSION, b"07002000", text_data(5000), flags=0xFFFFFFFF),
        Obj(b"VVDB", b"Exactly twenty chars", VERSION, b"07002000", b"x", gap=b"\xAA" * 8,
            data_offset=136),
        Obj(b"AV\0\0", b"zero", b"1234", b"07\0", b"", checksum=0xDEADBEEF, stored=b""),
    ]
    write(out_dir, "response.pkg", package(response, extra=b"trailing bytes"), response)

    # The first object starts where header_length says, past 16 bytes of anything.
    shifted = [Obj(b"KZOR", b"KZO Response", VERSION, b"", b"A=1\r\n\r\n")]
    write(out_dir, "header80.pkg",
          package(shifted, header_length=80, filler=bytes(range(16))), shifted)

    # Three objects; the second's header checksum is wrong, so it is dropped.
    dropped = [
        Obj(b"KZOR", b"KZO Response", VERSION, b"", b"A=1\r\n\r\n"),
        Obj(b"VVDB", b"bad", VERSION, b"07002000", b"bad header", bad_header=True, expect=False),
        Obj(b"VVDB", b"good", VERSION, b"07002000", b"good object"),
    ]
    write(out_dir, "bad_object.pkg", package(dropped), dropped)

    # Other magic bytes, but a checksum computed over them: accepted.
    write(out_dir, "magic.pkg", package([], magic=b"ABCD", firmware=b"07002000"), [])
    write(out_dir, "empty.pkg", package([]), [])

    # Single objects: one as the client packs it, one enciphered and compressed.
    one = Obj(b"VVEN", b"Velkarin Engine Executables", group_category, b"07002000",
              pattern(100, 7))
    write(out_dir, "vven.obj", one.to_bytes(), [one])
    both = Obj(b"ZOVE", b"Velkarin Endpoint Compliance Table", VERSION, b"07002000",
               text_data(70000), flags=ENCIPHERED | COMPRESSED)
    write(out_dir, "both.obj", both.to_bytes(), [both])


if __name__ == "__main__":
    main()

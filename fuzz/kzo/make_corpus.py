#!/usr/bin/python3
"""Writes the seed corpus of the protocol fuzz targets: small valid packages in every storage
flag combination (built with the independent golden writer of tests/update/kzo) and a few
parameter texts.

Usage: make_corpus.py OUTPUT_DIR   (writes OUTPUT_DIR/package and OUTPUT_DIR/params)

A package seed starts with the mode byte of fuzz_package.cpp (3: repair checksums and length).
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../tests/update/kzo"))
import make_golden as g  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "package"), exist_ok=True)
    os.makedirs(os.path.join(out, "params"), exist_ok=True)
    version = g.VERSION
    group_category = b"000000000000000" + b"00041"
    seeds = {
        "empty": g.package([]),
        "request": g.package([g.Obj(b"KZOC", b"KZO Command", version, b"",
                                    b"Persistent=false|Protocol=2.0\r\n\r\n")]),
        "flags": g.package([
            g.Obj(b"KZOR", b"KZO Response", version, b"", b"PEER_IP=192.0.2.7\r\n\r\n"),
            g.Obj(b"VVDB", b"plain", group_category, b"07002000", g.pattern(40, 1), flags=0),
            g.Obj(b"VVDB", b"zip", group_category, b"07002000", g.text_data(600), flags=1),
            g.Obj(b"VVDB", b"des", group_category, b"07002000", g.pattern(24, 2)),
            g.Obj(b"VVDB", b"both", group_category, b"07002000", g.text_data(900),
                  flags=0x10001),
        ]),
        "header80": g.package([g.Obj(b"KZOR", b"KZO Response", version, b"", b"A=1\r\n\r\n")],
                              header_length=80, filler=bytes(16)),
        "gap": g.package([g.Obj(b"VVDB", b"gap", version, b"07002000", b"x", gap=bytes(8),
                                data_offset=136)], extra=b"tail"),
        "bad_object": g.package([
            g.Obj(b"VVDB", b"bad", version, b"07002000", b"bad", bad_header=True),
            g.Obj(b"VVDB", b"good", version, b"07002000", b"good"),
        ]),
        "zip_bomb": g.package([g.Obj(b"VVDB", b"bomb", version, b"07002000", bytes(1 << 20),
                                     flags=0x10001)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, "package", name), "wb") as f:
            f.write(b"\x03" + data)
    with open(os.path.join(out, "package", "raw_flags"), "wb") as f:
        f.write(b"\x00" + seeds["flags"])

    texts = {
        "empty": b"\r\n\r\n",
        "request": b"Protocol=2.0|Persistent=false|ObjectCount=1\r\n\r\n",
        "response": b"PEER_IP=192.0.2.7|ResponseItem=a:1*b:2\r\n\r\n",
        "server_line": b"host=update.example.test|port=443|region=eu",
        "odd": b"|=|==|a=b=c||\r\n\r\nx=1",
    }
    for name, data in texts.items():
        with open(os.path.join(out, "params", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

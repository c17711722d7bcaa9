#!/usr/bin/python3
"""Writes the seed corpus of the appliance-transfer packet target: packets as an appliance sends
them, written out byte by byte here, and their framing faults. The first byte of each file is the
target's mode (1: scrambled connection, 0: plain); the packet follows unscrambled (the target
scrambles it on the wire).

Usage: make_corpus.py OUTPUT_DIR   (writes the folder packet under OUTPUT_DIR)
"""
import pathlib
import struct
import sys

PLAIN, SCRAMBLED = b"\x00", b"\x01"
CAPACITY = 65496


def opt(code, data):
    return bytes([code, 0, 0, 0]) + struct.pack(">I", 8 + len(data)) + data


def packet(options, ptype=1, flags=0, seq=1, version=1, length=None):
    body = b"".join(options)
    if length is None:
        length = 12 + len(body)
    return bytes([ptype, flags, version, 0]) + struct.pack(">II", seq, length) + body


def ack(number, text):
    return opt(1, struct.pack(">H", number) + text)


def main():
    out = pathlib.Path(sys.argv[1]) / "packet"
    ok = packet([ack(0, b"OK")])
    items = [opt(5, b"%x" % n) for n in (0x1a2b, 0x3c4d5e, 0xffffffffffffffff)]
    answer = packet([ack(0, b"OK"), opt(70, b"\x1f\x8b" + bytes(30)), opt(63, b"v1.00042\0")],
                    ptype=36, seq=9)
    full = packet([opt(7, bytes(range(256)) * ((CAPACITY - 20) // 256) +
                       bytes((CAPACITY - 20) % 256))])
    seeds = {
        "ack_ok": PLAIN + ok,
        "ack_ok_scrambled": SCRAMBLED + ok,
        "ack_refused": PLAIN + packet([ack(5, b"Invalid password")]),
        "list_more": SCRAMBLED + packet(items, flags=1),
        "list_end": PLAIN + packet(items[:1], flags=2),
        "signature_answer": SCRAMBLED + answer,
        "no_options": PLAIN + packet([]),
        "option_below_header": PLAIN + packet([bytes([7, 0, 0, 0, 0, 0, 0, 7]) + b"xxxx"]),
        "option_past_packet": SCRAMBLED + packet([bytes([7, 0, 0, 0, 0, 0, 1, 0]) + b"xxxx"]),
        "option_zero_length": PLAIN + packet([ack(0, b"OK"), bytes(8)]),
        "too_long": PLAIN + packet([], length=70000),
        "below_header": PLAIN + packet([], length=4),
        "two_packets": PLAIN + ok + ok,
        "truncated": SCRAMBLED + packet([opt(7, bytes(100))])[:60],
        "header_only_cut": PLAIN + ok[:7],
        "scrambled_flag_plain": PLAIN + packet([ack(0, b"OK")], flags=4),
        "version_2": SCRAMBLED + packet([ack(0, b"OK")], version=2),
        "full": PLAIN + full,
    }
    out.mkdir(parents=True, exist_ok=True)
    for file_name, data in seeds.items():
        (out / file_name).write_bytes(data)


if __name__ == "__main__":
    main()

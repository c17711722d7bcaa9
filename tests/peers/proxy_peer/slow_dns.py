#!/usr/bin/python3
"""A DNS server for tests that answers every query late.

Usage: slow_dns.py --delay SECONDS [--address 127.0.0.1] [--port 53]

Answers each A query with the given IPv4 address, and every other query with no records, after
the delay. Prints "ready" on standard output once it listens on 127.0.0.1 (UDP).
"""

import argparse
import socket
import struct
import threading
import time


def answer(query, address):
    ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
    # Walk the question's name to find its type.
    pos = 12
    while query[pos] != 0:
        pos += 1 + query[pos]
    qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
    question = query[12:pos + 5]
    records = b""
    count = 0
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
        count = 1
    header = struct.pack("!HHHHHH", ident, 0x8180, qdcount, count, 0, 0)
    return header + question + records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay", type=float, required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=53)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", args.port))
    print("ready", flush=True)

    def reply(query, client):
        time.sleep(args.delay)
        try:
            server.sendto(answer(query, args.address), client)
        except (OSError, IndexError, struct.error):
            pass

    while True:
        query, client = server.recvfrom(512)
        threading.Thread(target=reply, args=(query, client), daemon=True).start()


if __name__ == "__main__":
    main()

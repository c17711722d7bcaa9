#!/usr/bin/python3
"""Scripted proxy peer for tests: plays one script on every connection it accepts.

Usage: proxy_peer.py --record FILE --script JSON [--port PORT]

Prints the port it listens on (127.0.0.1) as one line on standard output once it is ready.
Every byte received is appended, hex-encoded, to the record file (one line per step that read),
and the file is flushed before the next step runs, so a client that has seen the peer's answer
finds its own request already recorded.

The script is a JSON list of steps, played on every connection, or an object
{"connections": [SCRIPT, ...]} whose Nth script is played on the Nth connection (the last one on
every connection after it). Steps:
  ["read", N]              read exactly N bytes (the connection ends early when the client closes)
  ["read_until", HEX]      read until the bytes HEX have arrived
  ["send", HEX]            send these bytes
  ["send_repeat", HEX, N]  send these bytes N times over
  ["wait", SECONDS]        wait before the next step (what was sent before goes out on its own)
  ["close"]                close the connection
  ["stall"]                read and record, never answer, until the client closes
  ["stream", HEX]          send HEX over and over until the client stops reading or closes
  ["echo"]                 send back everything received until the client closes
"""

import argparse
import json
import socket
import sys
import threading
import time


def recv_exact(conn, count, sink):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
        sink(chunk)
    return data


def play(conn, script, record_path, lock):
    received = bytearray()

    def sink(chunk):
        received.extend(chunk)

    def flush():
        with lock, open(record_path, "a") as record:
            record.write(received.hex() + "\n")
        received.clear()

    try:
        for step in script:
            kind = step[0]
            if kind == "read":
                got = recv_exact(conn, step[1], sink)
                flush()
                if got is None:
                    return
            elif kind == "read_until":
                delimiter = bytes.fromhex(step[1])
                seen = b""
                while delimiter not in seen:
                    chunk = conn.recv(1)
                    if not chunk:
                        break
                    seen += chunk
                    sink(chunk)
                flush()
                if delimiter not in seen:
                    return
            elif kind == "send":
                conn.sendall(bytes.fromhex(step[1]))
            elif kind == "send_repeat":
                conn.sendall(bytes.fromhex(step[1]) * step[2])
            elif kind == "wait":
                time.sleep(step[1])
            elif kind == "close":
                return
            elif kind in ("stall", "echo"):
                # Records what comes until the client closes; "echo" also sends it back.
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    sink(chunk)
                    flush()
                    if kind == "echo":
                        conn.sendall(chunk)
                return
            elif kind == "stream":
                block = bytes.fromhex(step[1]) * 64
                while True:
                    conn.sendall(block)
            else:
                raise ValueError("unknown step " + repr(kind))
    except OSError:
        pass
    finally:
        if received:
            flush()
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    script = json.loads(args.script)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    open(args.record, "w").close()
    print(listener.getsockname()[1], flush=True)

    scripts = script["connections"] if isinstance(script, dict) else [script]
    lock = threading.Lock()
    accepted = 0
    while True:
        conn, _ = listener.accept()
        played = scripts[min(accepted, len(scripts) - 1)]
        accepted += 1
        threading.Thread(target=play, args=(conn, played, args.record, lock), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)

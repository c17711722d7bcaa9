#!/usr/bin/python3
"""Stand-in for the suite's local websocket service.

Listens on 127.0.0.1:PORT, accepts websocket connections on the path "/websocket" and appends
every message it receives to RECORD, one JSON line per message:
{"path": ..., "type": "text"|"binary", "data": <text or hex>}.

usage: ws_peer.py --port PORT --record FILE [--port-file PATH] [--ready FILE] [--events]

PORT 0 takes a free port. With --port-file the port is written there (as the service publishes
it); --ready names a file created once the socket listens, holding the port, so a test can wait
for it. --events also records {"event": "closed", "path": ..., "code": <close code>} when a
connection ends, so a test can see the client go.
"""
import argparse
import asyncio
import json
import os

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--ready")
    parser.add_argument("--events", action="store_true")
    args = parser.parse_args()

    def record(entry):
        with open(args.record, "a") as out:
            out.write(json.dumps(entry) + "\n")

    async def handler(ws, path=None):
        path = path if path is not None else ws.path
        try:
            async for message in ws:
                if isinstance(message, str):
                    entry = {"path": path, "type": "text", "data": message}
                else:
                    entry = {"path": path, "type": "binary", "data": message.hex()}
                record(entry)
        except websockets.exceptions.ConnectionClosed:
            pass
        if args.events:
            record({"event": "closed", "path": path, "code": ws.close_code})

    async with websockets.serve(handler, "127.0.0.1", args.port) as server:
        port = server.sockets[0].getsockname()[1]
        if args.port_file:
            with open(args.port_file, "w") as out:
                out.write(str(port))
        if args.ready:
            # Written whole under another name first: a test that sees the file sees the port.
            with open(args.ready + ".tmp", "w") as out:
                out.write(str(port))
            os.rename(args.ready + ".tmp", args.ready)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())

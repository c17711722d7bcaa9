#!/usr/bin/python3
"""Stand-in for the suite's local websocket service.

Listens on 127.0.0.1:PORT, accepts websocket connections on the path "/websocket" and appends
every message it receives to RECORD, one JSON line per message:
{"path": ..., "type": "text"|"binary", "data": <text or hex>}.

usage: ws_peer.py --port PORT --record FILE [--port-file PATH] [--ready FILE]

With --port-file the port is written there (as the service publishes it); --ready names a file
created once the socket listens, so a test can wait for it.
"""
import argparse
import asyncio
import json

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--ready")
    args = parser.parse_args()

    async def handler(ws, path=None):
        path = path if path is not None else ws.path
        try:
            async for message in ws:
                if isinstance(message, str):
                    entry = {"path": path, "type": "text", "data": message}
                else:
                    entry = {"path": path, "type": "binary", "data": message.hex()}
                with open(args.record, "a") as out:
                    out.write(json.dumps(entry) + "\n")
        except websockets.exceptions.ConnectionClosed:
            pass

    async with websockets.serve(handler, "127.0.0.1", args.port):
        if args.port_file:
            with open(args.port_file, "w") as out:
                out.write(str(args.port))
        if args.ready:
            open(args.ready, "w").close()
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())

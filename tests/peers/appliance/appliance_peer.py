#!/usr/bin/python3
"""Scripted appliance for the appliance-transfer client's tests.

Written from the wire format alone (struct and the system's cryptography package), sharing no code
with the client. It listens on 127.0.0.1 (or --host), prints "READY <port>" once listening, accepts one
connection (plain or TLS; the server name a TLS client indicated is logged as "sni", null when
it sent none) and runs the steps of a JSON script against it, appending one JSON line
per received packet to the log file.

Script steps (a JSON list):
  {"recv": {}}                      read one packet; unscramble when its flag says so
  {"send": {"type": 1, "seq": "echo" | N, "flags": 0, "version": 1,
            "opts": [[code, "hex"], ...], "scramble": false, "length": N}}
  {"ack": N, "scramble": false, "flags": 0}     a RESPONSE holding ACK N
  {"raw": "hex"}                    bytes as they are
  {"sleep": seconds}
  {"close": {}}                     close the connection (ends the script)
  {"rst": {}}                       close with a reset
"""
import argparse
import hashlib
import hmac
import json
import socket
import ssl
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ACK_TEXTS = ["OK", "Internal server error", "Invalid packet type", "Invalid option", "Invalid username",
             "Invalid password", "Duplicated file", "File not exist", "Low disk space",
             "Invalid packet version", "Error extracting logs", "Report name is used by another device",
             "invalid device id", "device blocked", "connection ignored", "device added as unregistered"]


class Peer:
    def __init__(self, args):
        self.pad = bytes.fromhex(args.pad) if args.pad else b"\0" * 512
        self.des3_key = args.des3_key.encode() if args.des3_key else None
        self.des3_iv = args.des3_iv.encode() if args.des3_iv else None
        self.hmac_key = args.hmac_key.encode() if args.hmac_key else None
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.last_seq = 0

    def scramble(self, payload):
        return bytes(b ^ self.pad[i % 512] for i, b in enumerate(payload))

    def read_exact(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def recv(self, conn):
        hdr = self.read_exact(conn, 12)
        ptype, flags, version, zero, seq, length = struct.unpack(">BBBBII", hdr)
        payload = self.read_exact(conn, length - 12)
        scrambled = bool(flags & 4)
        if scrambled:
            payload = self.scramble(payload)
        self.last_seq = seq
        opts = []
        pos = 0
        while pos + 8 <= len(payload):
            code, olen = payload[pos], struct.unpack(">I", payload[pos + 4:pos + 8])[0]
            if olen < 8:
                break
            opts.append([code, payload[pos + 8:pos + olen].hex(), olen])
            pos += olen
        entry = {"type": ptype, "flags": flags, "version": version, "zero": zero, "seq": seq,
                 "length": length, "scrambled": scrambled, "opts": opts}
        if ptype == 2 and self.des3_key:
            entry["login"] = self.check_login(opts)
        self.write_log(entry)

    def check_login(self, opts):
        user = bytes.fromhex(opts[0][1])
        mac = bytes.fromhex(opts[1][1])
        out = {"user_len": len(user), "mac_len": len(mac)}
        digest = hashlib.sha256 if len(mac) == 32 else hashlib.sha1
        out["mac_ok"] = hmac.compare_digest(hmac.new(self.hmac_key, user, digest).digest(), mac)
        if len(user) % 8 == 0 and user:
            dec = Cipher(algorithms.TripleDES(self.des3_key), modes.CBC(self.des3_iv)).decryptor()
            plain = dec.update(user) + dec.finalize()
            padn = plain[-1]
            if 1 <= padn <= 8 and plain[-padn:] == bytes([padn]) * padn:
                block = plain[:-padn]
                out["block_len"] = len(block)
                out["device"] = block[:20].rstrip(b"\0").decode("latin-1")
                out["time"] = struct.unpack(">I", block[20:24])[0]
                out["ip"] = socket.inet_ntoa(block[24:28])
        return out

    def write_log(self, entry):
        if self.log:
            self.log.write(json.dumps(entry) + "\n")

    def packet(self, spec):
        body = b""
        for code, hexdata in spec.get("opts", []):
            data = bytes.fromhex(hexdata)
            body += struct.pack(">B3xI", code, len(data) + 8) + data
        seq = spec.get("seq", "echo")
        seq = self.last_seq if seq == "echo" else seq
        flags = spec.get("flags", 0)
        if spec.get("scramble"):
            body = self.scramble(body)
            flags |= 4
        length = spec.get("length", len(body) + 12)
        return struct.pack(">BBBBII", spec.get("type", 1), flags, spec.get("version", 1), 0, seq, length) + body

    def ack(self, number, step):
        text = ACK_TEXTS[number].encode() if number < len(ACK_TEXTS) else b"x"
        return self.packet({"type": 1, "opts": [[1, (struct.pack(">H", number) + text).hex()]],
                            "scramble": step.get("scramble", False), "flags": step.get("flags", 0)})

    def run(self, conn, script):
        for step in script:
            if "recv" in step:
                self.recv(conn)
            elif "send" in step:
                conn.sendall(self.packet(step["send"]))
            elif "ack" in step:
                conn.sendall(self.ack(step["ack"], step))
            elif "raw" in step:
                conn.sendall(bytes.fromhex(step["raw"]))
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "rst" in step:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            elif "close" in step:
                conn.close()
                return
        # Wait for the client to go before closing, so that nothing it still sends is refused.
        try:
            conn.settimeout(5)
            while conn.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--log")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--pad")
    ap.add_argument("--des3-key")
    ap.add_argument("--des3-iv")
    ap.add_argument("--hmac-key")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca", help="require a client certificate issued by this CA")
    ap.add_argument("--tls-version", choices=["1.0", "1.1", "1.2", "1.3"],
                    help="speak this TLS version only (1.0 and 1.1 with the old ciphers they need)")
    args = ap.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    peer = Peer(args)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(4)
    print("READY %d" % srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls_version:
            version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                       "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[args.tls_version]
            if version < ssl.TLSVersion.TLSv1_2:
                ctx.set_ciphers("DEFAULT@SECLEVEL=0")
            ctx.minimum_version = version
            ctx.maximum_version = version
        sni = []
        ctx.sni_callback = lambda sock, name, context: sni.append(name)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)
        try:
            conn = ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            peer.write_log({"tls_error": str(e), "sni": sni[-1] if sni else None})
            conn.close()
            return
        peer.write_log({"tls": conn.version(), "client_cert": conn.getpeercert() is not None,
                        "sni": sni[-1] if sni else None})
    try:
        peer.run(conn, script)
    except (EOFError, OSError, ssl.SSLError) as e:
        peer.write_log({"error": str(e)})


if __name__ == "__main__":
    sys.exit(main())

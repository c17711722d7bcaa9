#!/usr/bin/python3
"""Distribution-server test peer: answers update requests over plain HTTP or TLS.

Written from the wire format alone (package and object headers, salted CRC-32 checksums, DES-CBC
and zlib data coding, parameter text); it shares no code with the client.

Usage (run with /usr/bin/python3, which sees Debian's cryptography and OpenSSL modules):

  dist_server.py --port-file FILE [--port N] [--config CONFIG.json] [--record DIR]
                 [--tls --cert CHAIN.pem --key KEY.pem --client-ca CA.pem [--ocsp RESP.der]]

  --port N          listen on 127.0.0.1:N (default 0: any free port)
  --bind ADDR       listen address, IPv4 or IPv6 (default 127.0.0.1)
  --port-file FILE  written (atomically) with the port number once the peer listens
  --config FILE     what to answer (below); re-read for every connection, so a test may change
                    it between exchanges
  --record DIR      for connection n (from 1): DIR/request-n.bin holds the raw bytes received
                    (for plain HTTP the whole request, header included), DIR/request-n.json the
                    decoded request (HTTP header lines, package fields, objects, parameters)
  --tls             serve TLS instead of plain HTTP: raw packages, no HTTP framing
  --cert, --key     the server's certificate chain (leaf first) and key, PEM
  --client-ca FILE  issuers of acceptable client certificates; a client without one is refused
  --ocsp FILE       DER OCSP response stapled when the client asks for the status

The peer runs until it is killed (SIGTERM). Each connection is served on its own thread.

Configuration (JSON object; every key optional):

  "params":  [["KEY", "VALUE"], ...]   response parameters of the KZOR object, in this order;
             null leaves the KZOR object out (default: [["PEER_IP", <client address>]])
  "kzor_position": index of the KZOR object among the objects (default 0)
  "objects": list of response objects, each:
      "type" (4 chars), "firmware" (8), "version" (20), "description" (default from the type),
      "data" (text) | "data_hex" | "data_size" (that many pseudo-random bytes, "seed" optional),
      "flags": storage flags (default 65536: DES-CBC; 1 zlib; 65537 both; 0 plain; other bits
               are written as given),
      "bad_header_checksum": true   corrupt the object's header checksum
      "bad_data_checksum": true     store a wrong data checksum
      "bad_cipher": true            store enciphered data whose padding is wrong
  "flood": {"count": N, "object": {...}}   N copies of one object (as under "objects") after
             the others, built once
  "status_line": "HTTP/1.1 200 OK" (plain HTTP only)
  "headers": extra reply header lines (plain HTTP only)
  "content_length": "auto" (default: the package size), a number or a text used as the value,
             or null for no Content-Length line (plain HTTP only)
  "fault": one of
      "stall_after_http_header"     send the reply header, then nothing until the client closes
      "stall_after_package_header"  send everything up to the package's 64-byte header, then stall
      "trickle"                     send the reply in "trickle_bytes" pieces (default 1), one every
                                    "trickle_interval" seconds (default 1.0)
      "delay_body"                  send the reply header, wait "delay" seconds, send the rest
      "close_early"                 send the first half of the package, then close at once
      "bad_package_checksum"        corrupt the package header's checksum
      "huge_total_length"           announce "total_length" (default 0xFFFFFFF0) after the header
                                    (checksum still right), then send the real objects
      "paced"                       send the reply at "rate" bytes a second (default 9216); with
                                    "total_length" the package announces that length (over
                                    plain HTTP a Content-Length to match)
      "extra_bytes"                 append "extra_bytes" (default 100) bytes after the package
      "trickle_huge"                announce "total_length" (default 1 GiB) in the package header
                                    (checksum right; over plain HTTP a Content-Length to match;
                                    signed for that length), send the package, then
                                    "trickle_bytes" (default 1) filler bytes every
                                    "trickle_interval" seconds (default 1.0) until the client
                                    closes
      "endless_header"              send a status line and header lines that never end (until the
                                    client closes or 64 MiB have gone)
      "close_before_reply"          read the request, then close at once without answering
  "package_firmware": firmware text of the package header (default 8 zero bytes)
  "only_asked": true   of "objects", send (and sign) only those whose object ID the request's
             "DataItem" names (an item is an object ID, or one followed by "-" and a version),
             as a real server answers; by default every object is sent whatever was asked
  "prebuild": true   make the objects of "objects" as the peer starts, before any request, and
             write DIR/built (of --record) when they are made: a test with a large object waits
             for that file, so that only the signature is made while the client waits for the
             reply (on a loaded machine 64 MiB take longer than the client gives a reply's
             header); the objects' bytes are kept for the peer's life
  "ask_to_wait": {"status": 429, "retry_after": "3600", "count": N}
             answer the first N connections (default: every one) with only an HTTP reply of
             that status (429 Too Many Requests or 503 Service Unavailable), with the line
             "Retry-After: <text>" when "retry_after" is given (seconds or an HTTP date, sent as
             given), "Content-Length: 0" and no body; over TLS the same bytes, inside TLS

Signing (docs/signing.md; signing.py): with the keys of --signing DIR (default: the build's
development keys in $VLK_BINARY_DIR/signing, when there) every response carries a signature
object at its head, made for the request's "Nonce": a release that lists every object (except
the parameter object) and a response that lists the same. Root documents of a rotation go at
its head: every one the test names, or only those above the request's "RootVersion"
("roots_above_request"); a test may send a release payload of its own ("release_payload"). Per object, for the tests that attack it:
      "unlisted": true        in neither list
      "unreleased": true      in the response only
      "signed_data" | "signed_data_hex": the plain bytes the lists claim instead of the real ones
      "signed_length": N      the lists claim the first N bytes of the plain data: the object
                              is sent longer than signed, in whatever form "flags" gives it
      "listed_only": true     in both lists but not sent
  "unsigned": true     no signature object
  "swap_after_signature": {"count": N, "object": {...}}   what an attacker on the path, who
                       holds no key, makes of the genuine signed response: the bytes after its
                       signature object replaced by as many of N copies of one object (as under
                       "objects") as they have room for, zero bytes after the last; the package
                       header's object count and checksum made anew, its total length (and so
                       the signed "objects_length") kept
  "signature_flags": storage flags of the signature object (default 65536: DES-CBC)
  "envelope_length": N  zero bytes appended to the envelope up to N bytes in all (past its
                       bound, for the tests that attack it)
  "signing": {...}     how the documents are made (signing.Signer.signature_object_data)
"""


import argparse
import json
import os
import random
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signing  # noqa: E402

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DES_KEY = b"Kp7wQz2B"
PACKAGE_SALT = b"M5tQ"
OBJECT_SALT = b"R7kW"
ENCIPHERED = 0x10000
COMPRESSED = 0x1

DESCRIPTIONS = {
    "KZOC": "KZO Command", "KZOR": "KZO Response", "QOBI": "Replum(TM) Distribution Network Information",
    "VVDB": "Velkarin Virus Definition", "VVEN": "Velkarin Engine Executables",
    "ZOVE": "Velkarin Endpoint Compliance Table",
}


def des_cipher():
    # An 8-byte Triple-DES key is single DES (K1 = K2 = K3).
    return Cipher(algorithms.TripleDES(DES_KEY), modes.CBC(DES_KEY))


def des_encrypt(data, good_padding=True):
    padder = padding.PKCS7(64).padder()
    padded = padder.update(data) + padder.finalize()
    if not good_padding:
        padded = padded[:-1] + bytes([0])
    enc = des_cipher().encryptor()
    return enc.update(padded) + enc.finalize()


def des_decrypt(data):
    dec = des_cipher().decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(64).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def field(text, width):
    raw = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return raw[:width].ljust(width, b"\0")


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# Objects made as the peer started ("prebuild"): by their spec, the plain data and the object.
PREBUILT = {}


def spec_key(spec):
    return json.dumps(spec, sort_keys=True)


def plain_of(spec):
    if PREBUILT and spec_key(spec) in PREBUILT:
        return PREBUILT[spec_key(spec)][0]
    if "data_hex" in spec:
        return bytes.fromhex(spec["data_hex"])
    if "data_size" in spec:
        return random.Random(spec.get("seed", 1)).randbytes(int(spec["data_size"]))
    return spec.get("data", "").encode("latin-1")


def object_id(spec):
    """The object ID: firmware, type, category (version 17-19), group (version 15-16)."""
    firmware = spec.get("firmware", "")
    version = spec.get("version", "0" * 20)
    if not firmware or len(version) < 20:
        return ""
    return firmware + spec.get("type", "VVDB") + version[17:20] + version[15:17]


def make_object(spec):
    if PREBUILT and spec_key(spec) in PREBUILT:
        return PREBUILT[spec_key(spec)][1]
    obj_type = spec.get("type", "VVDB")
    plain = plain_of(spec)
    flags = int(spec.get("flags", ENCIPHERED))
    stored = plain
    if flags & COMPRESSED:
        stored = zlib.compress(stored)
    if flags & ENCIPHERED:
        stored = des_encrypt(stored, not spec.get("bad_cipher", False))
    data_checksum = crc(plain)
    if spec.get("bad_data_checksum"):
        data_checksum ^= 0x1
    header = bytearray(128)
    header[0:4] = field(obj_type, 4)
    header[4:24] = field(spec.get("description", DESCRIPTIONS.get(obj_type, "unknown object")), 20)
    header[24:44] = field(spec.get("version", "0" * 20), 20)
    struct.pack_into("<III", header, 44, flags, len(stored), 128)
    header[56:64] = field(spec.get("firmware", ""), 8)
    struct.pack_into("<I", header, 120, data_checksum)
    checksum = crc(bytes(header[0:124]) + OBJECT_SALT)
    if spec.get("bad_header_checksum"):
        checksum ^= 0x80000000
    struct.pack_into("<I", header, 124, checksum)
    return bytes(header) + stored


def make_package_header(body, count, config, total_length=None):
    header = bytearray(64)
    header[0:4] = b"ZQKV"
    header[4:12] = field(config.get("package_firmware", ""), 8)
    struct.pack_into("<III", header, 12, count,
                     len(body) if total_length is None else total_length, 64)
    header[24:36] = time.strftime("%Y%m%d%H%M", time.gmtime()).encode()
    checksum = crc(bytes(header[0:60]) + PACKAGE_SALT)
    if config.get("fault") == "bad_package_checksum":
        checksum ^= 0x1
    struct.pack_into("<I", header, 60, checksum)
    return bytes(header)


def params_text(pairs):
    return "|".join(f"{k}={v}" for k, v in pairs) + "\r\n\r\n"


def signed_entries(specs):
    """The entries of the release and of the response for the objects of `specs`."""
    released, listed = [], []
    for spec in specs:
        oid = object_id(spec)
        if spec.get("type") == "KZOR" or len(oid) != 17 or spec.get("unlisted"):
            continue
        if "signed_data_hex" in spec:
            claimed = bytes.fromhex(spec["signed_data_hex"])
        elif "signed_data" in spec:
            claimed = spec["signed_data"].encode("latin-1")
        elif "signed_length" in spec:
            claimed = plain_of(spec)[:int(spec["signed_length"])]
        else:
            claimed = plain_of(spec)
        item = signing.entry(oid, spec.get("version", "0" * 20), claimed)
        if item in listed:
            continue  # the same object twice is one entry
        listed.append(item)
        if not spec.get("unreleased"):
            released.append(item)
    return released, listed


def swapped_after(head, body, swap):
    """The body with what follows the signature object `head` replaced by copies of one object
    (the "swap_after_signature" attack), and its object count."""
    one = make_object(swap.get("object", {}))
    room = len(body) - len(head)
    copies = min(int(swap["count"]), room // len(one))
    rest = one * copies
    return head + rest + bytes(room - len(rest)), 1 + copies


def build_package(config, peer_ip, signer=None, nonce="", root_version=None):
    specs = list(config.get("objects", []))
    pairs = config.get("params", [["PEER_IP", peer_ip]])
    if pairs is not None:
        kzor = {"type": "KZOR", "data": params_text(pairs), "flags": ENCIPHERED}
        specs.insert(int(config.get("kzor_position", 0)), kzor)
    sent = [s for s in specs if not s.get("listed_only")]
    body = b"".join(make_object(s) for s in sent)
    count = len(sent)
    flood = config.get("flood")
    if flood:
        body += make_object(flood.get("object", {})) * int(flood["count"])
        count += int(flood["count"])
        specs.append(flood.get("object", {}))
    if signer is not None and not config.get("unsigned"):
        released, listed = signed_entries(specs)
        spec = dict(config.get("signing", {}))

        def signature_head():
            data = signer.signature_object_data(spec, nonce, released, listed, len(body),
                                                root_version)
            data = data.ljust(int(config.get("envelope_length", 0)), b"\0")
            return make_object({"type": signing.SIGNATURE_TYPE,
                                "firmware": signing.SIGNATURE_FIRMWARE,
                                "version": signing.SIGNATURE_VERSION,
                                "description": "Update Signatures",
                                "data_hex": data.hex(),
                                "flags": int(config.get("signature_flags", ENCIPHERED))})

        head = signature_head()
        if config.get("fault") == "trickle_huge":
            # A server that holds the response key signs the length it announces, so that only
            # the attempt's own time can end the read. The head's size depends on the digits
            # of that length: sign again until both agree.
            total = int(config.get("total_length", 1 << 30))
            for _ in range(3):
                spec["objects_length_delta"] = total - len(head) - len(body)
                head = signature_head()
        body = head + body
        count += 1
        swap = config.get("swap_after_signature")
        if swap is not None:
            body, count = swapped_after(head, body, swap)
    total = None
    if config.get("fault") == "huge_total_length" or (config.get("fault") == "paced"
                                                      and "total_length" in config):
        total = int(config.get("total_length", 0xFFFFFFF0))
    if config.get("fault") == "trickle_huge":
        total = int(config.get("total_length", 1 << 30))
    return make_package_header(body, count, config, total), body


def parse_request_package(data):
    """Decodes a request package; returns a JSON-able description."""
    out = {"size": len(data)}
    if len(data) < 64:
        out["error"] = "short package"
        return out
    head = data[:64]
    count, total, header_length = struct.unpack_from("<III", head, 12)
    out.update(magic=head[0:4].decode("latin-1"), object_count=count, total_length=total,
               header_length=header_length, timestamp=head[24:36].decode("latin-1"),
               checksum_ok=struct.unpack_from("<I", head, 60)[0] == crc(head[0:60] + PACKAGE_SALT),
               objects=[])
    pos = header_length
    for _ in range(count):
        if pos + 128 > len(data):
            out["error"] = "truncated object header"
            break
        oh = data[pos:pos + 128]
        flags, length, offset = struct.unpack_from("<III", oh, 44)
        stored = data[pos + offset:pos + offset + length]
        obj = {
            "type": oh[0:4].decode("latin-1"),
            "description": oh[4:24].split(b"\0", 1)[0].decode("latin-1"),
            "version": oh[24:44].decode("latin-1"),
            "firmware": oh[56:64].decode("latin-1"),
            "flags": flags, "data_length": length, "data_offset": offset,
            "header_checksum_ok":
                struct.unpack_from("<I", oh, 124)[0] == crc(oh[0:124] + OBJECT_SALT),
        }
        try:
            plain = stored
            if flags & ENCIPHERED:
                plain = des_decrypt(plain)
            if flags & COMPRESSED:
                plain = zlib.decompress(plain)
            obj["data_checksum_ok"] = struct.unpack_from("<I", oh, 120)[0] == crc(plain)
            obj["data"] = plain.decode("latin-1")
            if obj["type"] == "KZOC":
                text = obj["data"].split("\r\n\r\n", 1)[0]
                obj["params"] = [item.split("=", 1) for item in text.split("|")] if text else []
        except Exception as e:  # a broken request is recorded, not fatal
            obj["error"] = repr(e)
        out["objects"].append(obj)
        pos += offset + length
    return out


def request_param(decoded, key):
    for obj in decoded.get("package", {}).get("objects", []):
        for pair in obj.get("params", []):
            if len(pair) == 2 and pair[0] == key:
                return pair[1]
    return ""


def request_nonce(decoded):
    return request_param(decoded, "Nonce")


def asked_objects(config, decoded):
    """The configuration with only the objects that the request's "DataItem" names."""
    asked = {item.split("-", 1)[0] for item in request_param(decoded, "DataItem").split("*")}
    answered = dict(config)
    answered["objects"] = [o for o in config.get("objects", []) if object_id(o) in asked]
    return answered


def request_root_version(decoded):
    """The request's "RootVersion" as a number, or None when it names none that reads."""
    text = request_param(decoded, "RootVersion")
    return int(text) if text.isdigit() else None


class Connection:
    """One accepted connection, plain or TLS, with blocking reads and writes."""

    def __init__(self, sock, tls_conn=None):
        self.sock = sock
        self.tls = tls_conn

    def recv(self, n):
        if self.tls is not None:
            from OpenSSL import SSL
            try:
                return self.tls.recv(n)
            except (SSL.ZeroReturnError, SSL.SysCallError):
                return b""
        return self.sock.recv(n)

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                raise EOFError("peer closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return bytes(buf)

    def send(self, data):
        if self.tls is not None:
            self.tls.sendall(data)
        else:
            self.sock.sendall(data)

    def wait_closed(self, limit=600):
        """Stalls until the client closes the connection (or the limit passes)."""
        if self.tls is None:
            # (pyOpenSSL does not work with socket time-outs: a TLS peer blocks until the close.)
            self.sock.settimeout(limit)
        try:
            while self.recv(4096):
                pass
        except Exception:
            pass

    def close(self):
        try:
            if self.tls is not None:
                self.tls.shutdown()
        except Exception:
            pass
        self.sock.close()


class Server:
    def __init__(self, args):
        self.args = args
        self.counter = 0
        self.lock = threading.Lock()
        self.tls_context = self.make_tls_context() if args.tls else None
        self.signer = signing.Signer(args.signing) if args.signing else None

    def make_tls_context(self):
        from OpenSSL import SSL
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.use_certificate_chain_file(self.args.cert)
        ctx.use_privatekey_file(self.args.key)
        ctx.check_privatekey()
        ctx.load_verify_locations(self.args.client_ca)
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT,
                       lambda conn, cert, errno, depth, ok: bool(ok))
        if self.args.ocsp:
            with open(self.args.ocsp, "rb") as f:
                staple = f.read()
            ctx.set_ocsp_server_callback(lambda conn, data: staple)
        return ctx

    def config(self):
        if not self.args.config:
            return {}
        with open(self.args.config) as f:
            return json.load(f)

    def record(self, n, raw, decoded):
        if not self.args.record:
            return
        base = os.path.join(self.args.record, "request-%d" % n)
        with open(base + ".bin.tmp", "wb") as f:
            f.write(raw)
        os.replace(base + ".bin.tmp", base + ".bin")
        with open(base + ".json.tmp", "w") as f:
            json.dump(decoded, f)
        os.replace(base + ".json.tmp", base + ".json")

    def read_http_request(self, conn):
        raw = bytearray()
        while b"\r\n\r\n" not in raw:
            chunk = conn.recv(1)
            if not chunk:
                raise EOFError("request header incomplete")
            raw += chunk
            if len(raw) > 65536:
                raise ValueError("request header too long")
        lines = raw.decode("latin-1").split("\r\n")
        length = 0
        for line in lines:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1].strip())
                break
        body = conn.recv_exact(length)
        return bytes(raw) + body, lines[:-2], body

    def read_raw_request(self, conn):
        head = conn.recv_exact(64)
        total = struct.unpack_from("<I", head, 16)[0]
        if total > (64 << 20):
            raise ValueError("request package too large")
        body = conn.recv_exact(total)
        return head + body

    REASONS = {429: "Too Many Requests", 503: "Service Unavailable"}

    def respond(self, conn, config, peer_ip, n=1, nonce="", root_version=None):
        """Answers the request; returns whether to let the client read everything before the
        connection goes away (False: close at once)."""
        wait = config.get("ask_to_wait")
        if wait is not None and n <= int(wait.get("count", 1 << 30)):
            status = int(wait.get("status", 429))
            lines = ["HTTP/1.1 %d %s" % (status, self.REASONS.get(status, "Busy"))]
            if wait.get("retry_after") is not None:
                lines.append("Retry-After: %s" % wait["retry_after"])
            lines += ["Content-Length: 0", "Connection: close"]
            conn.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            return True
        fault = config.get("fault")
        if fault == "close_before_reply":
            return False
        if fault == "endless_header":
            conn.send(b"HTTP/1.1 200 OK\r\n")
            line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
            for _ in range((64 << 20) // len(line)):
                conn.send(line)
            return True
        head, body = build_package(config, peer_ip, self.signer, nonce, root_version)
        package = head + body
        http = b""
        if not self.args.tls:
            lines = [config.get("status_line", "HTTP/1.1 200 OK")]
            lines += config.get("headers", [])
            cl = config.get("content_length", "auto")
            if cl == "auto" and (fault == "trickle_huge" or
                                 (fault == "paced" and "total_length" in config)):
                lines.append("Content-Length: %d" % (64 + int(config.get("total_length", 1 << 30))))
            elif cl == "auto":
                lines.append("Content-Length: %d" % len(package))
            elif cl is not None:
                lines.append("Content-Length: %s" % cl)
            http = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if fault == "extra_bytes":
            package += b"\xee" * int(config.get("extra_bytes", 100))
        if fault == "stall_after_http_header":
            conn.send(http)
            conn.wait_closed()
            return True
        if fault == "stall_after_package_header":
            conn.send(http + head)
            conn.wait_closed()
            return True
        if fault == "delay_body":
            conn.send(http)
            time.sleep(float(config.get("delay", 1.0)))
            conn.send(package)
            return True
        if fault == "close_early":
            conn.send(http + package[:len(package) // 2])
            return False
        if fault == "paced":
            # A steady rate instead of a burst: "rate" bytes a second, a tenth every 0.1 s.
            data = http + package
            step = max(1, int(config.get("rate", 9216)) // 10)
            for i in range(0, len(data), step):
                conn.send(data[i:i + step])
                time.sleep(0.1)
            return True
        if fault == "trickle":
            data = http + package
            step = int(config.get("trickle_bytes", 1))
            interval = float(config.get("trickle_interval", 1.0))
            for i in range(0, len(data), step):
                conn.send(data[i:i + step])
                time.sleep(interval)
            return True
        if fault == "trickle_huge":
            conn.send(http + package)
            step = int(config.get("trickle_bytes", 1))
            interval = float(config.get("trickle_interval", 1.0))
            try:
                while True:
                    conn.send(b"\0" * step)
                    time.sleep(interval)
            except OSError:
                return False  # the client gave up
        conn.send(http + package)
        return True

    def serve(self, sock, addr):
        with self.lock:
            self.counter += 1
            n = self.counter
        conn = None
        try:
            if self.tls_context is not None:
                from OpenSSL import SSL
                tls = SSL.Connection(self.tls_context, sock)
                tls.set_accept_state()
                tls.do_handshake()
                conn = Connection(sock, tls)
            else:
                conn = Connection(sock)
            config = self.config()
            if self.args.tls:
                raw = self.read_raw_request(conn)
                decoded = {"package": parse_request_package(raw)}
            else:
                raw, header_lines, body = self.read_http_request(conn)
                decoded = {"http": header_lines, "package": parse_request_package(body)}
            self.record(n, raw, decoded)
            if config.get("only_asked"):
                config = asked_objects(config, decoded)
            if self.respond(conn, config, addr[0], n, request_nonce(decoded),
                            request_root_version(decoded)):
                # Let the client read everything before the connection goes away.
                conn.wait_closed(limit=30)
        except Exception as e:
            print("dist_server: connection %d: %r" % (n, e), file=sys.stderr, flush=True)
        finally:
            if conn is not None:
                conn.close()
            else:
                sock.close()

    def prebuild(self):
        made = {}
        for spec in self.config().get("objects", []):
            made[spec_key(spec)] = (plain_of(spec), make_object(spec))
        PREBUILT.update(made)
        if self.args.record:
            built = os.path.join(self.args.record, "built")
            with open(built + ".tmp", "w") as f:
                f.write("%d\n" % len(made))
            os.replace(built + ".tmp", built)

    def run(self):
        family = socket.AF_INET6 if ":" in self.args.bind else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.args.bind, self.args.port))
        listener.listen(64)
        port = listener.getsockname()[1]
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % port)
            os.replace(tmp, self.args.port_file)
        if self.config().get("prebuild"):
            threading.Thread(target=self.prebuild, daemon=True).start()
        while True:
            sock, addr = listener.accept()
            threading.Thread(target=self.serve, args=(sock, addr), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description="distribution-server test peer")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port-file")
    p.add_argument("--config")
    p.add_argument("--record")
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-ca")
    p.add_argument("--ocsp")
    default_signing = os.path.join(os.environ.get("VLK_BINARY_DIR", "/nonexistent"), "signing")
    p.add_argument("--signing",
                   default=default_signing if os.path.exists(default_signing) else None)
    args = p.parse_args()
    if args.tls and not (args.cert and args.key and args.client_ca):
        p.error("--tls needs --cert, --key and --client-ca")
    Server(args).run()


if __name__ == "__main__":
    main()

"""A response package of one main antivirus signature far larger than memory should hold, and a
responder that serves it, for the runs that measure what such a package costs the real program
(test_memory_limit.py, bench/update_run).

The package is written chunk by chunk to a file (zlib, then DES-CBC, with the distribution-server
peer's own helpers, never the client's encoder), so that no size of plain data is ever held in
this process. The responder answers over plain HTTP or, with the certificates of
e2e_support.make_server_pki, over TLS with a client certificate, as the distribution-server peer
does; each answer is signed for the request's nonce unless told otherwise.
"""
import hashlib
import os
import shutil
import socket
import ssl
import struct
import sys
import threading
import zlib

from cryptography.hazmat.primitives import padding

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ["VLK_SOURCE_DIR"], "tests/peers/dist_server"))
import dist_server  # noqa: E402
import signing  # noqa: E402
from e2e_support import BINARY, version  # noqa: E402

OBJECT_ID = "07002000VVDB04000"
OBJECT_VERSION = version("040", "00")
# What the engine stand-in checks of a signature: this header, then any bytes.
SIGNATURE_HEADER = b"VLKAVSIG 00002.00005\n"
MIB = 1 << 20
COPY_CHUNK = 16 * MIB


def write_stored(chunks, stored_path, level=6):
    """Writes an object's stored bytes (zlib at `level`, then DES-CBC) from the plain data given
    piece by piece; returns (length of the stored bytes, plain length, CRC of the plain data,
    SHA-256 of the plain data in hex)."""
    deflate = zlib.compressobj(level)
    padder = padding.PKCS7(64).padder()
    cipher = dist_server.des_cipher().encryptor()
    plain_crc, plain_length, length = 0, 0, 0
    digest = hashlib.sha256()
    with open(stored_path, "wb") as f:
        def put(out):
            nonlocal length
            f.write(out)
            length += len(out)
        for chunk in chunks:
            plain_crc = zlib.crc32(chunk, plain_crc)
            plain_length += len(chunk)
            digest.update(chunk)
            put(cipher.update(padder.update(deflate.compress(chunk))))
        put(cipher.update(padder.update(deflate.flush())))
        put(cipher.update(padder.finalize()) + cipher.finalize())
    return length, plain_length, plain_crc & 0xFFFFFFFF, digest.hexdigest()


def signature_header(stored_length, plain_crc):
    """The 128-byte header of the main signature object, stored zlib-compressed, then DES-CBC
    enciphered."""
    flags = dist_server.ENCIPHERED | dist_server.COMPRESSED
    header = bytearray(128)
    header[0:4] = b"VVDB"
    header[4:24] = dist_server.field(dist_server.DESCRIPTIONS["VVDB"], 20)
    header[24:44] = dist_server.field(OBJECT_VERSION, 20)
    struct.pack_into("<III", header, 44, flags, stored_length, 128)
    header[56:64] = dist_server.field("07002000", 8)
    struct.pack_into("<I", header, 120, plain_crc)
    struct.pack_into("<I", header, 124,
                     dist_server.crc(bytes(header[0:124]) + dist_server.OBJECT_SALT))
    return bytes(header)


def write_package(chunks, package_path, level=6):
    """Writes the unsigned response package (the parameters object, then the signature object of
    the plain data `chunks` yields) to package_path, and the object's stored bytes beside it
    (package_path + ".stored"); returns the signed-response entry of the object (its plain
    length and SHA-256 included)."""
    stored_path = package_path + ".stored"
    stored_length, plain_length, plain_crc, sha256 = write_stored(chunks, stored_path, level)
    kzor = dist_server.make_object(
        {"type": "KZOR", "flags": dist_server.ENCIPHERED,
         "data": dist_server.params_text([["PEER_IP", "203.0.113.25"],
                                          ["ResponseItem", OBJECT_ID + ":2.5"]])})
    head = kzor + signature_header(stored_length, plain_crc)
    with open(package_path, "wb") as f, open(stored_path, "rb") as stored:
        f.write(dist_server.make_package_header(b"", 2, {}, len(head) + stored_length))
        f.write(head)
        shutil.copyfileobj(stored, f, COPY_CHUNK)
    return {"id": OBJECT_ID, "version": OBJECT_VERSION, "length": plain_length, "sha256": sha256}


def tls_context(pki):
    """The server side of TLS as the distribution-server peer has it: pki's chain and key, and
    a client certificate required from the build's client CA."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pki["cert"], pki["key"])
    ctx.load_verify_locations(pki["client_ca"])
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(min(n - len(buf), 1 << 20))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


class Responder:
    """Answers every request on loopback with the same prebuilt package (bytes): over plain HTTP,
    or over TLS when `pki` is given (raw packages, no HTTP framing). Unsigned, or (with `signed`
    set) with a signature object for the request's nonce put at its head, listing `entry`."""

    def __init__(self, package, entry, pki=None):
        self.package = memoryview(package)
        self.entry = entry
        self.signed = True
        self.tls = tls_context(pki) if pki else None
        self.signer = signing.Signer(os.path.join(BINARY, "signing"))
        self.errors = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def close(self):
        """Stops accepting and lets the package go."""
        self.package = None
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def read_request(self, sock):
        """The request package's bytes."""
        if self.tls is not None:
            head = _recv_exact(sock, 64)
            return head + _recv_exact(sock, struct.unpack_from("<I", head, 16)[0])
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                raise EOFError("request header incomplete")
            head += chunk
            if len(head) > 65536:
                raise ValueError("request header too long")
        text, rest = head.split(b"\r\n\r\n", 1)
        length = 0
        for line in text.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        return rest + _recv_exact(sock, length - len(rest)) if length > len(rest) else rest

    def serve(self, sock):
        try:
            if self.tls is not None:
                sock = self.tls.wrap_socket(sock, server_side=True)
            request = self.read_request(sock)
            package = self.package
            if self.signed:
                nonce = dist_server.request_nonce(
                    {"package": dist_server.parse_request_package(request)})
                objects = package.nbytes - 64
                data = self.signer.signature_object_data({}, nonce, [self.entry], [self.entry],
                                                         objects)
                head = dist_server.make_object({
                    "type": signing.SIGNATURE_TYPE, "firmware": signing.SIGNATURE_FIRMWARE,
                    "version": signing.SIGNATURE_VERSION, "description": "Update Signatures",
                    "data_hex": data.hex(), "flags": dist_server.ENCIPHERED})
                prefix = dist_server.make_package_header(b"", 3, {}, len(head) + objects) + head
            else:
                prefix = bytes(package[:64])
            body = package[64:]
            if self.tls is None:
                prefix = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (
                    len(prefix) + body.nbytes) + prefix
            sock.sendall(prefix)
            sock.sendall(body)
            # Let the client read everything before the connection goes away.
            sock.settimeout(60)
            while sock.recv(4096):
                pass
        except (OSError, EOFError, ValueError) as e:
            # A client that goes away (killed, say) is what some runs are about; anything else
            # shows in the test's message.
            self.errors.append(repr(e))
        finally:
            sock.close()

"""Signed documents of a response, written from docs/signing.md alone.

Independent of the client's verifier on purpose: its own JSON, its own pre-authentication
encoding and its own Ed25519 (Python's cryptography package), so that a mistake shared with the
client's code cannot pass unseen.
"""

import hashlib
import json
import os
import struct
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

PAYLOAD_TYPE = b"application/vnd.velkarin.update+json"
SIGNATURE_TYPE = "VSIG"
SIGNATURE_FIRMWARE = "00000000"
SIGNATURE_VERSION = "0" * 20
MAGIC = b"VSE1"


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def pae(payload):
    return b"DSSEv1 %d %s %d %s" % (len(PAYLOAD_TYPE), PAYLOAD_TYPE, len(payload), payload)


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def key_id(key):
    return hashlib.sha256(raw_public(key)).digest()


def sign(payload, keys):
    """One document of the envelope: (payload bytes, [(key ID, signature), ...])."""
    return payload, [(key_id(k), k.sign(pae(payload))) for k in keys]


def envelope(documents):
    out = bytearray(MAGIC + struct.pack("<I", len(documents)))
    for payload, signatures in documents:
        out += struct.pack("<I", len(payload)) + payload + struct.pack("<I", len(signatures))
        for kid, sig in signatures:
            out += kid + sig
    return bytes(out)


def read_envelope(data):
    """The documents of an envelope (for root files written by the signing command)."""
    assert data[:4] == MAGIC
    (count,) = struct.unpack_from("<I", data, 4)
    pos, docs = 8, []
    for _ in range(count):
        (length,) = struct.unpack_from("<I", data, pos)
        payload = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        (nsig,) = struct.unpack_from("<I", data, pos)
        pos += 4
        sigs = [(data[pos + 96 * i:pos + 96 * i + 32], data[pos + 96 * i + 32:pos + 96 * (i + 1)])
                for i in range(nsig)]
        pos += 96 * nsig
        docs.append((payload, sigs))
    return docs


def dump(document):
    return json.dumps(document, separators=(",", ":")).encode()


def entry(object_id, version, plain):
    return {"id": object_id, "version": version, "length": len(plain),
            "sha256": hashlib.sha256(plain).hexdigest()}


def root_document(version, expires, roles):
    """roles: {"root": ([keys], threshold), "release": ..., "response": ...}"""
    keys = {}
    out_roles = {}
    for name, (role_keys, threshold) in roles.items():
        ids = []
        for k in role_keys:
            kid = key_id(k).hex()
            keys[kid] = {"keytype": "ed25519", "public": raw_public(k).hex()}
            ids.append(kid)
        out_roles[name] = {"keyids": ids, "threshold": threshold}
    return dump({"type": "root", "version": version, "expires": utc(expires), "keys": keys,
                 "roles": out_roles})


class Signer:
    """Signs responses with the development keys of a build (<build>/signing)."""

    def __init__(self, directory):
        self.directory = directory
        self.keys = {role: load_key(os.path.join(directory, role + ".key"))
                     for role in ("root", "release", "response")}

    def key(self, name):
        """A role's key, or a key file named by a test (relative to the signing folder)."""
        if name in self.keys:
            return self.keys[name]
        return load_key(name if os.path.isabs(name) else os.path.join(self.directory, name))

    def signature_object_data(self, spec, nonce, released, listed, objects_length,
                              root_version=None):
        """The envelope for one response.

        released, listed: the entries of the release and of the response.
        root_version: the request's "RootVersion" (None when it named none).
        spec: the test's "signing" settings (every key optional):
          "roots": [root envelope files] put at the head (a rotation), in the order given
          "roots_above_request": true   only those whose version is above the request's
                                        "RootVersion" (all of them when it named none)
          "root_payloads": [[text, [keys]], ...]   root documents of the test's own text, each
                             signed by the keys named (role or file names; none: unsigned), put
                             after those of "roots"
          "release_payload": text sent as the release document's payload instead of the one
                             made here, signed as "release_keys" say (an empty list: unsigned)
          "release_version" (default 1), "release_expires" (seconds from now, default 30 days)
          "release_keys", "response_keys": role or file names (default the role's own key)
          "nonce": hex text used instead of the request's
          "time_offset": seconds added to the response time
          "response_expires": seconds from now (default 3600)
          "objects_length_delta": added to the signed objects length
        """
        now = int(time.time())
        docs = []
        for path in spec.get("roots", []):
            with open(path if os.path.isabs(path) else os.path.join(self.directory, path),
                      "rb") as f:
                docs += read_envelope(f.read())
        for text, keys in spec.get("root_payloads", []):
            docs.append(sign(text.encode("latin-1"), [self.key(k) for k in keys]))
        if spec.get("roots_above_request") and root_version is not None:
            docs = [d for d in docs if json.loads(d[0])["version"] > root_version]
        release_version = int(spec.get("release_version", 1))
        release = dump({"type": "release", "version": release_version,
                        "expires": utc(now + int(spec.get("release_expires", 30 * 86400))),
                        "objects": released})
        if "release_payload" in spec:
            release = spec["release_payload"].encode("latin-1")
        docs.append(sign(release, [self.key(k) for k in spec.get("release_keys", ["release"])]))
        response = dump({
            "type": "response", "version": 1,
            "expires": utc(now + int(spec.get("response_expires", 3600))),
            "nonce": spec.get("nonce", nonce),
            "time": utc(now + int(spec.get("time_offset", 0))),
            "release_version": release_version,
            "objects_length": objects_length + int(spec.get("objects_length_delta", 0)),
            "objects": listed})
        docs.append(sign(response, [self.key(k) for k in spec.get("response_keys", ["response"])]))
        return envelope(docs)

#!/usr/bin/python3
"""Writes the seed corpus of fuzz_trust_envelope: envelopes signed with the fixed key of the
target (seed 00 01 .. 1f for every role), written with the tests' independent signer
(tests/peers/dist_server/signing.py).

Usage: make_corpus.py OUTPUT_DIR   (writes OUTPUT_DIR/envelope)
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../tests/peers/dist_server"))
import signing as s  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
TIME = 4070822400      # 2098-12-31T00:00:00Z, the target's clock
EXPIRES = 4070908800   # 2099-01-01T00:00:00Z


def documents(objects, roots=()):
    release = s.dump({"type": "release", "version": 1, "expires": s.utc(EXPIRES),
                      "objects": objects})
    response = s.dump({"type": "response", "version": 1, "expires": s.utc(EXPIRES),
                       "nonce": "00" * 32, "time": s.utc(TIME), "release_version": 1,
                       "objects_length": 0, "objects": objects})
    return list(roots) + [s.sign(release, [KEY]), s.sign(response, [KEY])]


def main():
    out = os.path.join(sys.argv[1], "envelope")
    os.makedirs(out, exist_ok=True)
    objects = [s.entry("07002000VVEN04100", "00001000080000000100", b"engine"),
               s.entry("07002000VVDB04000", "00002000050000000400", b"signatures")]
    root2 = s.sign(s.root_document(2, EXPIRES, {r: ([KEY], 1) for r in
                                                ("root", "release", "response")}), [KEY])
    seeds = {
        "empty": documents([]),
        "two_objects": documents(objects),
        "rotation": documents(objects, [root2]),
    }
    for name, docs in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(s.envelope(docs))


if __name__ == "__main__":
    main()

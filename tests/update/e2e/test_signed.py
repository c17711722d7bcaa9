#!/usr/bin/python3
"""Signed updates end to end: the real program against a distribution-server peer that signs with
the build's development keys (or is told to break one rule), a second server behind it that
answers properly. Each case must be refused by its own check, nothing of it installed, and the
next server tried."""
import hashlib
import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

SIGNER = os.path.join(BINARY, "update/update-sign")
MARKER = "/tmp/av_marker_ran"
MAIN_SIG = b"VLKAVSIG 00002.00005\nmain signature body"
ENGINE_ID = "07002000VVEN04100"
MAIN_ID = "07002000VVDB04000"
EXT_ID = "07002000VVDB05300"
# What install_av_client puts in place reports these versions.
INSTALLED_ENGINE = "00006.00258-9999999999"
INSTALLED_SIGNATURE = "00001.00001-9999999999"


def av_object(type_code, category, data, flags=65537, stamp=None):
    text = version(category, "00") if stamp is None else version(category, "00", stamp)
    return {"type": type_code, "firmware": "07002000", "version": text,
            "data_hex": data.hex(), "flags": flags}


def sign_tool(*args):
    return subprocess.run([SIGNER, *args], check=True, capture_output=True, text=True).stdout


def keygen(directory, name):
    path = os.path.join(directory, name)
    sign_tool("keygen", path)
    return path


def root_doc(directory, name, version, root_keys, sign_keys, release_keys=None,
             release_threshold=1, response_key=None):
    """A root envelope of one document, written with the signing command."""
    path = os.path.join(directory, name)
    args = ["root", "--version", str(version), "--expires", "+86400"]
    for k in root_keys:
        args += ["--root", k]
    for k in release_keys or [os.path.join(SIGNING, "release.key")]:
        args += ["--release", k]
    args += ["--response", response_key or os.path.join(SIGNING, "response.key"),
             "--threshold", "release=%d" % release_threshold]
    for k in sign_keys:
        args += ["--sign", k]
    sign_tool(*args, "--out", path)
    return path


class Signed(ProgramTestCase):
    def setUp(self):
        super().setUp()
        install_av_client(b"old")
        if os.path.exists(MARKER):
            os.unlink(MARKER)
        self.keys = tempfile.mkdtemp(prefix="keys-")
        self.good = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG)]}))

    def run_against(self, bad_config, good=True):
        """One run of -f AV: the bad server first, then (when `good`) the good one."""
        bad = self.start(DistServer(bad_config))
        second = self.good.port if good else free_port_number()
        self.start(ConfigService({3: system_section("127.0.0.1", bad.port, second)}))
        result = run_update("-v", "-f", "AV")
        self.assertEqual(result.returncode, 0, result.stderr)
        return bad

    def assert_refused_then_next(self, line):
        errors = messages("EROR")
        self.assertTrue(any(line in m for m in errors), "%r not in %r" % (line, errors))
        # The next server was tried and delivered.
        self.assertEqual(len(self.good.requests()), 1)
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), MAIN_SIG)
        # Only the good server's object was handed on.
        self.assertEqual([m for m in messages("INFO", "comp_update")
                          if m.startswith("Processing object")], ["Processing object " + MAIN_ID])

    def test_unsigned_engine_is_never_loaded(self):
        engine = standin("libav_marker.so")
        self.run_against({"unsigned": True, "objects": [av_object("VVEN", "041", engine)]},
                         good=True)
        self.assertFalse(os.path.exists(MARKER), "the unsigned engine's constructor ran")
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), standin("libav_good.so"))
        self.assert_refused_then_next(
            "Refused package: no signature object (00000000VSIG00000) at its head")

    def test_each_broken_rule_is_refused_and_the_next_server_tried(self):
        stranger = keygen(self.keys, "stranger.key")
        sig = av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nattacker's signatures")
        changed = dict(sig, signed_data_hex=(b"VLKAVSIG 00002.00007\nattacker's signaturez").hex())
        short = dict(sig, signed_data_hex=(b"VLKAVSIG 00002.00007\nattacker's").hex())
        cases = [
            ("signed by an unknown key", {"signing": {"release_keys": [stranger]}},
             "Refused release document: 0 of 1 signatures of the release keys of root version 1"),
            ("release expired", {"signing": {"release_expires": -60}},
             "Refused release version 1: expired on "),
            ("response replayed for another nonce", {"signing": {"nonce": "ab" * 32}},
             "Refused response version 1: made for nonce " + "ab" * 32),
            ("host clock far behind", {"signing": {"time_offset": 7200}},
             "seconds behind the signed response time"),
            ("one byte of an object changed", {"objects": [changed]},
             "Refused package: object 07002000VVDB04000 version %s differs from the signed one"
             % version("040", "00")),
            ("a listed object missing",
             {"objects": [dict(av_object("VVDB", "053", b"VLKAVSIG 00002.00007\next"),
                               listed_only=True)]},
             "Refused package: signed object 07002000VVDB05300 version %s is missing"
             % version("053", "00")),
            ("an object longer than its signed length", {"objects": [short]},
             "Refused package: signed object 07002000VVDB04000 version %s is missing or did "
             "not unpack" % version("040", "00")),
            ("the response key alone lists an object no release lists",
             {"objects": [dict(sig, unreleased=True)]},
             "Refused response version 1: object 07002000VVDB04000 version %s is not in "
             "release version 1" % version("040", "00")),
        ]
        for name, config, line in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                config.setdefault("objects", [sig])
                self.run_against(config)
                self.assert_refused_then_next(line)

    def test_a_refusal_writes_the_lines_the_format_names(self):
        # docs/signing.md, section 10: the refusal's line, the read's line for a check made
        # while the package arrives, the server's line; before them, an object's own line.
        sig = av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nattacker's signatures")
        changed = dict(sig, signed_data_hex=(b"VLKAVSIG 00002.00007\nattacker's signaturez").hex())
        short = dict(sig, signed_data_hex=(b"VLKAVSIG 00002.00007\nattacker's").hex())
        listed = "object 07002000VVDB04000 version %s" % version("040", "00")
        cases = [
            ("a check while the package arrives",
             {"objects": [sig], "signing": {"release_keys": ["response"]}},
             ["Refused release document: 0 of 1 signatures of the release keys of root version 1 "
              "(not counted: key %s)" % sign_tool_key_id(os.path.join(SIGNING, "response.key"))[:8],
              "Failed to read from remote server: signature threshold not met",
              "Failed to download components: signature threshold not met"]),
            ("a check once the package is read", {"objects": [changed]},
             ["Refused package: %s differs from the signed one (42 bytes, SHA-256 %s)"
              % (listed, hashlib.sha256(b"VLKAVSIG 00002.00007\nattacker's signatures")
                 .hexdigest()),
              "Failed to download components: object differs from its signed length or digest"]),
            ("an object cut at its signed length", {"objects": [short]},
             ["Refused %s: cut at its signed length of 31 bytes (48 stored bytes announced)"
              % listed,
              "Refused package: signed %s is missing or did not unpack" % listed,
              "Failed to download components: signed object missing from the package"]),
        ]
        for name, config, lines in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.run_against(config)
                self.assertEqual(messages("EROR"), lines)
                self.assertEqual(len(self.good.requests()), 1)

    def test_below_threshold(self):
        # A root of version 2 that wants two release signatures, delivered with one.
        second = keygen(self.keys, "release2.key")
        root_key = os.path.join(SIGNING, "root.key")
        root2 = root_doc(self.keys, "root2", 2, [root_key], [root_key],
                         [os.path.join(SIGNING, "release.key"), second], release_threshold=2)
        self.run_against({"objects": [av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nx")],
                          "signing": {"roots": [root2]}})
        self.assert_refused_then_next(
            "Refused release document: 1 of 2 signatures of the release keys of root version 2")

    def test_object_not_listed_is_dropped(self):
        extra = dict(av_object("VVDB", "053", b"VLKAVSIG 00002.00007\nunlisted"), unlisted=True)
        bad = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG), extra]}))
        self.start(ConfigService({3: system_section("127.0.0.1", bad.port, bad.port)}))
        run_update("-v", "-f", "AV")
        self.assertIn("Dropped object 07002000VVDB05300 version %s: not in the signed response"
                      % version("053", "00"), messages("WARN"))
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), MAIN_SIG)
        with open("/opt/velkarin/vir_sig/vir_ext", "rb") as f:
            self.assertEqual(f.read(), b"VLKAVSIG 00001.00001\nold")

    def test_release_rollback_is_refused(self):
        newer = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG)],
                                       "signing": {"release_version": 5}}))
        self.start(ConfigService({3: system_section("127.0.0.1", newer.port, newer.port)}))
        run_update("-v", "-f", "AV")
        with open(TRUST_STATE) as f:
            self.assertEqual(json.load(f)["release_version"], 5)
        self.stop_peers_after(newer)
        self.run_against({"objects": [av_object("VVDB", "040", b"VLKAVSIG 00002.00001\nold")],
                          "signing": {"release_version": 4}}, good=False)
        self.assertIn("Refused release version 4: version 5 was accepted before",
                      messages("EROR"))

    def test_huge_announced_length_is_cut_at_the_envelope(self):
        start = time.monotonic()
        self.run_against({"objects": [av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nx")],
                          "fault": "paced", "rate": 9216, "total_length": 1 << 30})
        elapsed = time.monotonic() - start
        self.assert_refused_then_next("Refused package: it announces 1073741824 bytes")
        # Cut once the signed head is in, well within the 60 s the header may take.
        self.assertLess(elapsed, 60)

    def test_root_rotation_is_followed_and_kept(self):
        root_key = os.path.join(SIGNING, "root.key")
        k2 = keygen(self.keys, "root2.key")
        k3 = keygen(self.keys, "root3.key")
        root2 = root_doc(self.keys, "root2", 2, [k2], [root_key, k2])
        root3 = root_doc(self.keys, "root3", 3, [k3], [k2, k3])
        dist = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG)],
                                      "signing": {"roots": [root2, root3]}}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        run_update("-v", "-f", "AV")
        self.assertEqual(messages("EROR"), [])
        st = os.lstat(TRUST_STATE)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o644))
        with open(TRUST_STATE) as f:
            kept = bytes.fromhex(json.load(f)["root"])
        self.assertIn(b'"type":"root","version":3', kept)
        # The kept root stands on the next run, without the chain.
        install_av_client(b"old")
        dist.configure({"objects": [av_object("VVDB", "040", MAIN_SIG)]})
        run_update("-v", "-f", "AV")
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), MAIN_SIG)

    def test_one_root_chain_serves_clients_at_every_root(self):
        # Roots 2 and 3 each rotate every key: root, release and response.
        keys = {name: keygen(self.keys, name + ".key")
                for name in ("root2", "root3", "release2", "release3", "response2", "response3")}
        root1 = os.path.join(SIGNING, "root.key")
        chain = {
            2: root_doc(self.keys, "root2", 2, [keys["root2"]], [root1, keys["root2"]],
                        [keys["release2"]], response_key=keys["response2"]),
            3: root_doc(self.keys, "root3", 3, [keys["root3"]], [keys["root2"], keys["root3"]],
                        [keys["release3"]], response_key=keys["response3"]),
        }

        def signing(top, only_above=False):
            # The chain up to root `top`, signed by that root's release and response keys.
            spec = {"roots": [chain[v] for v in range(2, top + 1)]}
            if top > 1:
                spec.update(release_keys=[keys["release%d" % top]],
                            response_keys=[keys["response%d" % top]])
            if only_above:
                spec["roots_above_request"] = True
            return {"objects": [av_object("VVDB", "040", MAIN_SIG)], "signing": spec}

        for only_above in (False, True):
            for client in (1, 2, 3):
                with self.subTest(only_above=only_above, client_root=client):
                    self.tearDown()
                    self.setUp()
                    dist = self.start(DistServer(signing(client)))
                    self.start(ConfigService({3: system_section("127.0.0.1", dist.port,
                                                                dist.port)}))
                    if client > 1:
                        # A run that leaves this client's kept root at `client`.
                        run_update("-v", "-f", "AV")
                        self.assertEqual(messages("EROR"), [])
                        self.assertEqual(kept_root_version(), client)
                        install_av_client(b"old")
                    dist.configure(signing(3, only_above))
                    run_update("-v", "-f", "AV")
                    self.assertEqual(messages("EROR"), [])
                    self.assertEqual(dist.request_params()[-1]["RootVersion"], str(client))
                    with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
                        self.assertEqual(f.read(), MAIN_SIG)
                    self.assertEqual(kept_root_version(), 3)

    def test_rotation_signed_by_the_new_keys_alone_is_refused(self):
        k2 = keygen(self.keys, "root2.key")
        root2 = root_doc(self.keys, "root2", 2, [k2], [k2])
        self.run_against({"objects": [av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nx")],
                          "signing": {"roots": [root2]}})
        self.assert_refused_then_next(
            "Refused root version 2: 0 of 1 signatures of the root keys of root version 1")

    def test_a_root_of_the_trusted_version_that_its_keys_did_not_sign_is_never_kept(self):
        # Over two runs: a server passes a self-signed root 2 to a client that trusts root 2,
        # inside a response the maker's keys signed. The client takes the response but keeps
        # its own root 2; on the next run the attacker's engine, signed by the attacker's
        # release and response keys alone, is refused.
        root_key = os.path.join(SIGNING, "root.key")
        k2 = keygen(self.keys, "root2.key")
        evil = {name: keygen(self.keys, "evil-%s.key" % name)
                for name in ("root", "release", "response")}
        root2 = root_doc(self.keys, "root2", 2, [k2], [root_key, k2])
        forged2 = root_doc(self.keys, "forged2", 2, [evil["root"]], [evil["root"]],
                           [evil["release"]], response_key=evil["response"])
        dist = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG)],
                                      "signing": {"roots": [root2]}}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        run_update("-v", "-f", "AV")
        self.assertEqual(messages("EROR"), [])
        with open(root2, "rb") as f:
            root2_hex = f.read().hex()
        with open(TRUST_STATE) as f:
            self.assertEqual(json.load(f)["root"], root2_hex)

        # The forged root 2, in a response the maker's keys signed: passed over, never kept.
        install_av_client(b"old")
        dist.configure({"objects": [av_object("VVDB", "040", MAIN_SIG)],
                        "signing": {"roots": [forged2]}})
        run_update("-v", "-f", "AV")
        self.assertEqual(messages("EROR"), [])
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), MAIN_SIG)
        with open(TRUST_STATE) as f:
            self.assertEqual(json.load(f)["root"], root2_hex)

        # The next run, against the attacker's own server: refused, nothing installed.
        install_av_client(b"old")
        engine = standin("libav_marker.so")
        dist.configure({"objects": [av_object("VVEN", "041", engine, stamp="0000700300")],
                        "signing": {"roots": [forged2], "release_keys": [evil["release"]],
                                    "response_keys": [evil["response"]]}})
        run_update("-v", "-f", "AV")
        self.assertIn("Refused release document: 0 of 1 signatures of the release keys of root "
                      "version 2 (not counted: key %s)" % sign_tool_key_id(evil["release"])[:8],
                      messages("EROR"))
        self.assertFalse(os.path.exists(MARKER), "the attacker's engine was loaded")
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), standin("libav_good.so"))
        with open(TRUST_STATE) as f:
            self.assertEqual(json.load(f)["root"], root2_hex)

    def test_a_response_without_peer_ip_is_taken(self):
        # The parameter object and its "PEER_IP" are not signed and not required: without
        # them the response installs, and the peer address stored is the empty text.
        for name, params in (("no parameter object", None),
                             ("a parameter object without PEER_IP", [["ResponseItem", "x"]])):
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                set_peer_ip("192.0.2.99")
                dist = self.start(DistServer({"params": params,
                                              "objects": [av_object("VVDB", "040", MAIN_SIG)]}))
                self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
                run_update("-v", "-f", "AV")
                self.assertEqual(messages("EROR"), [])
                with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
                    self.assertEqual(f.read(), MAIN_SIG)
                self.assertEqual(peer_ip(), "")

    def test_linked_trust_state_is_moved_aside_and_not_followed(self):
        target = os.path.join(self.keys, "elsewhere")
        with open(target, "w") as f:
            f.write("{}")
        os.symlink(target, TRUST_STATE)
        try:
            dist = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG)]}))
            self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
            run_update("-v", "-f", "AV")
            aside = [m for m in messages("WARN")
                     if m.startswith("Moved %s aside to " % TRUST_STATE)]
            self.assertEqual(len(aside), 1, messages("WARN"))
            self.assertTrue(aside[0].endswith(": it is a link"))
            self.assertEqual(os.readlink(aside[0].split(" aside to ")[1].split(": ")[0]), target)
            with open(target) as f:
                self.assertEqual(f.read(), "{}")
            # The installed root stood in.
            with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
                self.assertEqual(f.read(), MAIN_SIG)
        finally:
            os.unlink(TRUST_STATE)
            for name in os.listdir(os.path.dirname(TRUST_STATE)):
                if name.startswith("trust.json.aside-"):
                    os.unlink(os.path.join(os.path.dirname(TRUST_STATE), name))

    def test_without_trust_state_nothing_older_than_installed_is_taken(self):
        # A release still signed and unexpired, but older than what is installed, passes every
        # signed check when no release version is kept; the installed versions refuse it whole.
        newer_main = av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nbeside the older one")
        cases = [
            ("an older engine",
             av_object("VVEN", "041", standin("libav_v5.so"), stamp="0000500100"),
             ENGINE_ID, "0000500100", INSTALLED_ENGINE),
            ("an older signature",
             av_object("VVDB", "053", b"VLKAVSIG 00001.00000\nolder", stamp="0000100000"),
             EXT_ID, "0000100000", INSTALLED_SIGNATURE),
        ]
        for name, older, oid, stamp, installed in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.assertFalse(os.path.exists(TRUST_STATE))
                self.run_against({"objects": [newer_main, older]})
                self.assert_refused_then_next(
                    "Refused package: object %s version %s is older than the installed version %s"
                    % (oid, version(oid[12:15], "00", stamp), installed))
                with open("/opt/velkarin/libav.so", "rb") as f:
                    self.assertEqual(f.read(), standin("libav_good.so"))
                with open("/opt/velkarin/vir_sig/vir_ext", "rb") as f:
                    self.assertEqual(f.read(), b"VLKAVSIG 00001.00001\nold")

    def test_without_trust_state_the_installed_version_or_newer_is_taken(self):
        cases = [
            ("the installed version", "libav_marker.so", "0000600258"),
            ("a newer version", "libav_v7.so", "0000700300"),
        ]
        for name, library, stamp in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                self.assertFalse(os.path.exists(TRUST_STATE))
                dist = self.start(DistServer(
                    {"objects": [av_object("VVEN", "041", standin(library), stamp=stamp)]}))
                self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
                run_update("-v", "-f", "AV")
                self.assertEqual(messages("EROR"), [])
                with open("/opt/velkarin/libav.so", "rb") as f:
                    self.assertEqual(f.read(), standin(library))
                with open(TRUST_STATE) as f:
                    self.assertEqual(json.load(f)["release_version"], 1)

    def test_with_trust_state_the_kept_release_version_governs(self):
        dist = self.start(DistServer({"objects": [av_object("VVDB", "040", MAIN_SIG)],
                                      "signing": {"release_version": 5}}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        run_update("-v", "-f", "AV")
        with open(TRUST_STATE) as f:
            self.assertEqual(json.load(f)["release_version"], 5)
        older = av_object("VVEN", "041", standin("libav_v5.so"), stamp="0000500100")
        # Below the kept release version: refused by it, as any rolled-back release.
        dist.configure({"objects": [older], "signing": {"release_version": 4}})
        run_update("-v", "-f", "AV")
        self.assertIn("Refused release version 4: version 5 was accepted before",
                      messages("EROR"))
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), standin("libav_good.so"))
        # The maker's own downgrade, in a newer release: taken.
        dist.configure({"objects": [older], "signing": {"release_version": 6}})
        run_update("-v", "-f", "AV")
        self.assertFalse([m for m in messages("EROR") if "older than the installed" in m])
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), standin("libav_v5.so"))
        with open(TRUST_STATE) as f:
            self.assertEqual(json.load(f)["release_version"], 6)

    def test_envelope_past_its_bound_is_named(self):
        bound = 2 << 20
        head = "Refused package: signature object 00000000VSIG00000: "
        longer = head + "%d stored bytes announced, longer than the envelope's bound of %d bytes"
        cut = head + "cut at the envelope's bound of %d bytes (" % bound
        cases = [
            # Stored as it is: its stored length says it all.
            ("stored, a byte past", 0, bound + 1, longer % (bound + 1, bound)),
            # Enciphered: a block of pad bytes more, so only the unpack can tell...
            ("enciphered, a byte past", 65536, bound + 1, cut + "%d stored" % (bound + 8)),
            # ...unless it is past even that; past the bound and 64 bytes, the head's own check.
            ("enciphered, 40 bytes past", 65536, bound + 40, longer % (bound + 48, bound)),
            ("enciphered, 1 MiB past", 65536, bound + (1 << 20),
             longer % (bound + (1 << 20) + 8, bound)),
            ("compressed, 1 MiB past", 1, bound + (1 << 20), cut),
        ]
        for name, flags, length, line in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                sig = av_object("VVDB", "040", b"VLKAVSIG 00002.00007\nx")
                self.run_against({"objects": [sig], "signature_flags": flags,
                                  "envelope_length": length})
                self.assert_refused_then_next(line)

    def stop_peers_after(self, keep):
        for peer in reversed(self.peers):
            if peer is not keep:
                peer.stop()
        self.peers = [keep]


def sign_tool_key_id(path):
    """The key ID of a key file, as hex: SHA-256 of the raw public key, by Python's own."""
    import hashlib
    from cryptography.hazmat.primitives import serialization
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw)
    return hashlib.sha256(raw).hexdigest()


def kept_root_version():
    with open(TRUST_STATE) as f:
        envelope = bytes.fromhex(json.load(f)["root"])
    # One document: magic, count, then the payload's length and the payload.
    (length,) = struct.unpack_from("<I", envelope, 8)
    return json.loads(envelope[12:12 + length])["version"]


def free_port_number():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""End-to-end runs of the command line that the shipped systemd service runs, read from the
unit itself, against a distribution-server peer that answers only what the request names, as a
real server does: the run asks for the server list and for the content of every feature
installed on the host, and gets nothing of a feature that is not installed."""
import os
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

SERVICE = os.path.join(SOURCE, "packaging/systemd/velkarin-update.service")
# The program whose presence makes a feature installed (the suite's service control).
FEATURE_PROGRAMS = {"AV": "vmon", "VULN": "vulscan", "ZTNA": "ztproxy"}

QOBI = "00000000QOBI00000"
AV_IDS = ["07002000VVEN04100", "07002000VVDB04000", "07002000VVDB05300"]
VULN_IDS = ["07002000VVDB05600", "07002000VVEN05600"]
ZTNA_IDS = ["07002000VLIC00101"]

NEW_ENGINE = standin("libav_v7.so")
MAIN_SIG = b"VLKAVSIG 00002.00005\nmain signature body"
EXT_SIG = b"VLKAVSIG 00002.00006\nextended signature body"


def service_command():
    """The service's ExecStart, split into words as systemd splits it."""
    with open(SERVICE) as f:
        lines = [line for line in f.read().splitlines() if line.startswith("ExecStart=")]
    assert len(lines) == 1, lines
    return shlex.split(lines[0][len("ExecStart="):])


def offered(oid, data, flags=65537):
    """An object of the peer's offer, by its object ID."""
    return {"type": oid[8:12], "firmware": oid[:8], "version": version(oid[12:15], oid[15:17]),
            "data_hex": data.hex(), "flags": flags}


# What the peer holds: the server list and the content of every feature, whether or not the
# client has that feature.
OFFER = [
    offered(QOBI, b"Address=10.1.1.1:80|TimeZone=+8\n"),
    offered(AV_IDS[0], NEW_ENGINE),
    offered(AV_IDS[1], MAIN_SIG),
    offered(AV_IDS[2], EXT_SIG, flags=65536),
    offered(VULN_IDS[0], b"vulnerability signature"),
    offered(VULN_IDS[1], b"vulnerability engine"),
    offered(ZTNA_IDS[0], b"[]\n"),
]


def install_features(names):
    for name, program in FEATURE_PROGRAMS.items():
        path = os.path.join("/opt/velkarin", program)
        if os.path.exists(path):
            os.unlink(path)
        if name in names:
            with open(path, "wb") as f:
                f.write(standin("vmon") if program == "vmon" else b"")
            os.chmod(path, 0o755)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ServiceRun(ProgramTestCase):
    def setUp(self):
        super().setUp()
        # The engine installed before the run judges the signatures of this run.
        install_av_client(b"old")
        for path in ("/opt/velkarin/icdb", "/opt/velkarin/vulns.dat"):
            if os.path.exists(path):
                os.unlink(path)

    def tearDown(self):
        install_features([])
        super().tearDown()

    def run_against_peer(self, argv, features):
        install_features(features)
        dist = self.start(DistServer({"params": [["PEER_IP", "192.0.2.44"]], "objects": OFFER,
                                      "only_asked": True}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        self.assertEqual(argv[0], PROGRAM)
        result = run_update(*argv[1:])
        self.assertEqual(result.returncode, 0, result.stderr)
        requests = dist.request_params()
        self.assertEqual(len(requests), 1)
        asked = [item.split("-")[0] for item in requests[0]["DataItem"].split("*")]
        processed = [m[len("Processing object "):] for m in messages("INFO", "comp_update")
                     if m.startswith("Processing object ")]
        return asked, processed

    def test_service_keeps_installed_features_current(self):
        # The unit's command line, on hosts with and without the antivirus feature; the peer
        # sends only what was asked, so what is installed is what the run asked for.
        cases = [
            ("antivirus installed", ["AV"], [QOBI] + AV_IDS),
            ("no feature installed", [], [QOBI]),
        ]
        for what, features, want in cases:
            with self.subTest(what):
                reset_state()
                install_av_client(b"old")
                asked, processed = self.run_against_peer(service_command(), features)
                self.assertEqual(asked, want)
                self.assertEqual(processed, sorted(want))
                self.assertIn("Installed component 'QOBI Server List' (%s)" % QOBI,
                              messages("INFO", "comp_update"))
                self.assertIn("Got QOBI server entry: 10.1.1.1:80 (tz: 8)", messages("INFO"))
                self.assertEqual(messages("EROR"), [])
                av = "AV" in features
                self.assertEqual(read("/opt/velkarin/libav.so") == NEW_ENGINE, av)
                self.assertEqual(read("/opt/velkarin/vir_sig/vir_high"),
                                 MAIN_SIG if av else b"VLKAVSIG 00001.00001\nold")
                self.assertEqual(read("/opt/velkarin/vir_sig/vir_ext"),
                                 EXT_SIG if av else b"VLKAVSIG 00001.00001\nold")
                # Nothing of the features that are not installed was asked for or installed.
                for oid in VULN_IDS + ZTNA_IDS:
                    self.assertNotIn(oid, asked)
                for path in ("/opt/velkarin/libvcm.so", "/opt/velkarin/vulns.dat",
                             "/opt/velkarin/icdb"):
                    self.assertFalse(os.path.exists(path), path)
                self.assertEqual("Some feature components have been updated" in
                                 messages("INFO", "main"), av)

    def test_every_installed_feature_is_asked_for(self):
        # Each installed feature's components, in the order of the feature names, after the
        # server list; the versions installed ride along as -f reports them.
        asked, _ = self.run_against_peer(service_command(), ["AV", "VULN", "ZTNA"])
        self.assertEqual(asked, [QOBI] + AV_IDS + VULN_IDS + ZTNA_IDS)

    def test_without_options_the_server_list_alone(self):
        # A run with no option still makes the metadata exchange alone, installed antivirus or
        # not: against a peer that answers what was asked, it keeps no signature current.
        asked, processed = self.run_against_peer([PROGRAM], ["AV"])
        self.assertEqual(asked, [QOBI])
        self.assertEqual(processed, [QOBI])
        self.assertEqual(read("/opt/velkarin/vir_sig/vir_high"), b"VLKAVSIG 00001.00001\nold")


if __name__ == "__main__":
    unittest.main(verbosity=2)

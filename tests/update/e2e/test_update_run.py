#!/usr/bin/python3
"""End-to-end runs of the update program in the sandbox, against the stand-in configuration
service, the distribution-server test peer and a websocket peer."""
import os
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

HELP = ("Velkarin Update\n\nUsage:\n  /opt/velkarin/update [options...] \n\nOptions:\n"
        "  -h  Show the help screen\n  -v  Enable verbose log\n"
        "  --status  Show the last runs' status record; exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
        "            by the age of the last success (--warning SECONDS, default 10800;\n"
        "            --critical SECONDS, default 86400); as any user, without the lock\n"
        "  --random-delay SECONDS  Wait this machine's fixed share of SECONDS before the run\n"
        "  --metrics-dir DIR  Write the run's metrics for Prometheus' textfile collector to DIR\n"
        "  --max-time SECONDS  Give up on a server after SECONDS (default 5400)\n")

QOBI_CONF = "Address=10.1.1.1:80|TimeZone=+8\nAddress=10.2.2.2:8080|TimeZone=-5\n"
# Where the server list stays once received: on disk, as /tmp is a tmpfs in the sandbox.
WORK_DIR = "/var/lib/velkarin/update/00000000QOBI00000"
STAGED_LIST = WORK_DIR + "/qobi.conf"


def qobi_object(data=QOBI_CONF, flags=65537):
    return {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
            "data": data, "flags": flags}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


Base = ProgramTestCase


class CommandLine(Base):
    def test_help_and_exit_codes(self):
        cases = [
            (["-h"], 0, HELP),
            (["-v", "-h"], 0, HELP),
            (["-x"], 1, HELP),
            (["-o"], 1, HELP),
            (["-o", "07002000VVEN04100", "--bogus"], 1, HELP),
            (["--max-time", "1", "-h"], 0, HELP),
            (["--max-time=86400", "-h"], 0, HELP),
            (["--max-time"], 1, HELP),
        ]
        for args, code, out in cases:
            result = run_update(*args)
            self.assertEqual(result.returncode, code, args)
            self.assertEqual(result.stdout.decode(), out, args)
        # A time that cannot be meant is refused before anything runs, as a bad option is.
        for value in ["0", "-5", "abc", "", "60s", " 60", "1e3", "3.5", "+60", "0x10", "86401",
                      "99999999999999999999999"]:
            with self.subTest(value=value):
                result = run_update("--max-time", value, "-v")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.decode(), HELP)
                self.assertEqual(result.stderr.decode(),
                                 "Invalid value for --max-time: '%s' (whole seconds from 1 to "
                                 "86400)\n" % value)
                self.assertEqual(log_lines(), [])
        # Nothing is logged before logging is set up, not even an unsupported object ID.
        result = run_update("-o", "NOTANOBJECTID", "-h")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(log_lines(), [])

    def test_not_root(self):
        result = run_update("-h", user=65534)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "Update must be run as root\n")
        self.assertEqual(result.stdout, b"")

    def test_single_instance(self):
        holder = subprocess.Popen(
            [PYTHON, "-c",
             "import fcntl,os,sys,time\n"
             "fd=os.open('/var/run/velkarin/update.pid', os.O_RDWR|os.O_CREAT, 0o644)\n"
             "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
             "print('locked', flush=True)\n"
             "time.sleep(60)\n"], stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"locked\n")
            result = run_update("-h")
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout.decode(),
                             "Another instance of this program is running.\n")
        finally:
            holder.kill()
            holder.wait()


class Runs(Base):
    def test_no_configuration_service(self):
        result = run_update("-v")
        self.assertEqual(result.returncode, 0)
        errors = messages("EROR")
        self.assertIn("Failed to retrieve client attributes and config", errors)
        self.assertEqual(errors[-1], "Component update encountered errors during update")
        self.assertEqual([m for m in messages() if m.startswith("Loaded server")], [])

    def test_metadata_exchange_installs_server_list(self):
        dist = self.start(DistServer({
            "params": [["PEER_IP", "203.0.113.7"],
                       ["ResponseItem", "x:1*y*z:3:4"]],
            "objects": [qobi_object()]}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port),
                                  11: 'QDR_SN: "FMG-0001"'}))
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)

        requests = dist.request_params()
        self.assertEqual(len(requests), 1)
        params = requests[0]
        expected = {
            "Protocol": "2.0", "Command": "Update", "Firmware": "VLK100-FW-7.2.6-0872",
            "RegisteredDevice": "FMG-0001", "Persistent": "false", "Language": "en",
            "Sandboxing": "0", "LGM": "0", "BuildBanner": "Release Build",
            "Features": "EPC(R);", "AcceptDelta": "1", "DataItem": "00000000QOBI00000",
        }
        for key, value in expected.items():
            self.assertEqual(params.get(key), value, key)
        self.assertRegex(params["SerialNumber"], r"^VLK800\d{10}$")
        self.assertRegex(params["Uid"], r"^\d{10}$")
        self.assertTrue(params["OS"].startswith("Linux (") and params["OS"].endswith(")"))
        for key in ("Uid2", "Host"):
            self.assertIn(key, params)
        # A fresh random nonce that the signed response must name.
        self.assertRegex(params["Nonce"], r"^[0-9a-f]{64}$")
        # The version of the trusted root: here the installed one.
        self.assertEqual(params["RootVersion"], "1")
        self.assertEqual(len(params), 19)

        self.assertEqual(peer_ip(), "203.0.113.7")
        info = messages("INFO")
        self.assertIn("Received component: x [1]", info)
        self.assertIn("Received component: z [3:4]", info)
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)", info)
        self.assertIn("Got QOBI server entry: 10.1.1.1:80 (tz: 8)", info)
        self.assertEqual(messages("EROR"), [])
        # The metadata exchange records nothing, so no feature line follows.
        self.assertNotIn("Some feature components have been updated", info)
        # With -v the log lines are echoed on standard output.
        self.assertIn(b"Installed component 'QOBI Server List'", result.stdout)

    def test_healthy_runs_keep_the_server_list(self):
        """Two healthy runs, each with its metadata exchange and a list of its own: neither is
        told that a run was killed before it; after each, the list it received stays staged,
        byte for byte, the one file of its work directory, and nothing else is staged in either
        work area."""
        lists = [(QOBI_CONF, "Got QOBI server entry: 10.1.1.1:80 (tz: 8)"),
                 ("Address=10.3.3.3:443|TimeZone=+1\r\n\r\nAddress=10.4.4.4",
                  "Got QOBI server entry: 10.3.3.3:443 (tz: 1)")]
        dist = self.start(DistServer({"objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        for run, (data, entry) in enumerate(lists, 1):
            with self.subTest(run=run):
                dist.configure({"objects": [qobi_object(data)]})
                if os.path.exists(LOG_FILE):
                    os.unlink(LOG_FILE)
                result = run_update()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(entry, messages("INFO"))
                self.assertEqual([m for m in messages() if m.startswith("Removed what")], [],
                                 "\n".join(messages()))
                for area in ("/var/lib/velkarin/update", "/tmp/.velkarin/update"):
                    entries = os.listdir(area) if os.path.isdir(area) else []
                    staged = [e for e in entries
                              if (e.isalnum() and len(e) == 17) or e.startswith("spool-")]
                    self.assertEqual(staged, ["00000000QOBI00000"]
                                     if area == "/var/lib/velkarin/update" else [], area)
                self.assertEqual(os.listdir("/var/lib/velkarin/update"), ["00000000QOBI00000"])
                self.assertEqual(os.listdir(WORK_DIR), ["qobi.conf"])
                st = os.lstat(STAGED_LIST)
                self.assertEqual((stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid,
                                  st.st_nlink), (stat.S_IFREG, 0o600, 0, 1))
                with open(STAGED_LIST, "rb") as f:
                    self.assertEqual(f.read(), data.encode())
        self.assertEqual(len(dist.requests()), 2)

    def test_first_server_fails_second_succeeds(self):
        dist = self.start(DistServer({"objects": [qobi_object()]}))
        dead = free_port()
        self.start(ConfigService({3: system_section("127.0.0.1", dead, dist.port,
                                                    fail_over_to_qob=True)}))
        run_update()
        info = messages("INFO")
        self.assertEqual([m for m in info if m.startswith("Loaded server")],
                         ["Loaded server: 127.0.0.1:%d" % dead,
                          "Loaded server: 127.0.0.1:%d" % dist.port,
                          "Loaded server: zrv.velkarin.net:80"])
        self.assertEqual([m for m in info if m.startswith("Trying server")],
                         ["Trying server: 127.0.0.1:%d" % dead,
                          "Trying server: 127.0.0.1:%d" % dist.port])
        self.assertEqual(len([m for m in messages("EROR")
                              if m.startswith("Failed to download components")]), 1)
        self.assertEqual(peer_ip(), "127.0.0.1")

    def test_every_server_fails(self):
        set_peer_ip("198.51.100.1")
        first, second = free_port(), free_port()
        self.start(ConfigService({3: system_section("127.0.0.1", first, second)}))
        result = run_update()
        self.assertEqual(result.returncode, 0)
        errors = messages("EROR")
        failures = [m for m in errors if m.startswith("Failed to download components")]
        self.assertEqual(len(failures), 2)
        self.assertEqual(errors[-1], "Failed to send metadata to ZRV: " +
                         failures[-1][len("Failed to download components: "):])
        self.assertEqual(peer_ip(), "198.51.100.1")
        self.assertNotIn("Component update encountered errors during update", errors)

    def test_failed_server_leaves_nothing_for_the_next(self):
        # The first server answers with a server list but a response parameter text that does
        # not parse: its object must not be installed from the second server's answer.
        bad = self.start(DistServer({"params": [["A", "1"]], "objects": [qobi_object(
            "Address=10.9.9.9:80|TimeZone=+1\n")]}))
        bad.configure({"params": None, "objects": [
            qobi_object("Address=10.9.9.9:80|TimeZone=+1\n"),
            {"type": "KZOR", "firmware": "00000000", "version": version("000", "00"),
             "data": "no closing empty line"}]})
        good = self.start(DistServer({"objects": []}))
        self.start(ConfigService({3: system_section("127.0.0.1", bad.port, good.port)}))
        run_update()
        self.assertEqual(len(bad.requests()), 1)
        self.assertEqual(len(good.requests()), 1)
        self.assertNotIn("Got QOBI server entry: 10.9.9.9:80 (tz: 1)", messages("INFO"))
        self.assertEqual([m for m in messages("INFO", "comp_update")
                          if m.startswith("Processing object")], [])


class Flood(Base):
    """A response of a great many small objects: what it costs in memory beyond its own bytes,
    and in log lines, stays within a fixed amount whatever the number of objects."""

    COUNT = 1 << 18
    # The most objects one package hands on; the rest are dropped with one line.
    KEPT = 4096
    # The most objects that get lines of their own.
    LOGGED = 256
    # What the objects kept may cost beyond the package's own bytes, with room for the
    # allocator's own ways: under 1 MiB is seen, and ten times as many objects kept cost some
    # 10 MiB more.
    MARGIN_KIB = 4 << 10

    def test_many_objects_no_component_takes(self):
        dist = self.start(DistServer({"objects": [qobi_object()]}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        code, baseline_kib, baseline_out = run_update_measured("-v")
        self.assertEqual(code, 0)
        baseline_lines = log_file_lines()

        reset_state()
        # The server list, then header-only objects of a type that no component has: 128 bytes
        # each on the wire.
        dist.configure({"objects": [qobi_object()], "flood": {"count": self.COUNT, "object": {
            "type": "XXXX", "firmware": "07002000", "version": version("099", "00"),
            "flags": 0}}})
        code, peak_kib, out = run_update_measured("-v")
        self.assertEqual(code, 0)
        figures = "peak %d KiB (%d KiB without the flood), %d log lines, %d on the console" % (
            peak_kib, baseline_kib, log_file_lines(), out.count(b"\n"))
        package_kib = self.COUNT * 128 // 1024
        self.assertLess(peak_kib - baseline_kib, package_kib + self.MARGIN_KIB, figures)
        # At most two lines for each of the first objects (unpacked, downloaded; or dropped as
        # unsigned), one each for all the others kept and dropped: ten times as many lines
        # logged one by one exceed it.
        most = 2 * self.LOGGED + 3
        self.assertLessEqual(log_file_lines() - baseline_lines, most, figures)
        self.assertLessEqual(out.count(b"\n") - baseline_out.count(b"\n"), most, figures)
        # The signed response lists the flood's object once: its copies are dropped unread,
        # those past the first objects of the package without a line each.
        self.assertIn("Dropped objects not in the signed response past the first %d: %d"
                      % (self.LOGGED, self.KEPT - self.LOGGED), messages("WARN", "signed_response"))
        # With the signature object, the response parameters and the server list, the package
        # holds COUNT + 3 objects.
        self.assertIn("Dropped objects past the first %d of the package: %d"
                      % (self.KEPT, self.COUNT + 3 - self.KEPT), messages("WARN", "package_reader"))
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                      messages("INFO", "comp_update"))
        self.assertEqual(peer_ip(), "127.0.0.1")


def av_object(type_code, category, data, flags=65537):
    return {"type": type_code, "firmware": "07002000", "version": version(category, "00"),
            "data_hex": data.hex(), "flags": flags}


class FeatureDownloads(Base):
    """Downloads of the components named with -f and -o install them and record them."""

    def setUp(self):
        super().setUp()
        # The engine installed before the run judges the signatures of this run.
        install_av_client(b"old")

    def serve(self, objects):
        dist = self.start(DistServer({"params": [["PEER_IP", "192.0.2.44"]],
                                      "objects": objects}))
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port)}))
        return dist

    def test_feature_av(self):
        new_engine = standin("libav_v7.so")
        main_sig = b"VLKAVSIG 00002.00005\nmain signature body"
        ext_sig = b"VLKAVSIG 00002.00006\nextended signature body"
        dist = self.serve([av_object("VVEN", "041", new_engine),
                           av_object("VVDB", "040", main_sig),
                           av_object("VVDB", "053", ext_sig, flags=65536)])
        result = run_update("-v", "-f", "AV")
        self.assertEqual(result.returncode, 0)
        items = dist.request_params()[0]["DataItem"].split("*")
        self.assertEqual([item.split("-")[0] for item in items],
                         ["07002000VVEN04100", "07002000VVDB04000", "07002000VVDB05300"])
        self.assertEqual(items[1], "07002000VVDB04000-00001.00001-9999999999")

        info = messages("INFO", "comp_update")
        for name, oid in (("AV Engine", "07002000VVEN04100"),
                          ("AV Main Signature", "07002000VVDB04000"),
                          ("AV Extended Signature", "07002000VVDB05300")):
            self.assertIn("Installed component '%s' (%s)" % (name, oid), info)
        # Ascending object IDs: the signatures before the engine.
        processed = [m for m in info if m.startswith("Processing object")]
        self.assertEqual(processed, ["Processing object 07002000VVDB04000",
                                     "Processing object 07002000VVDB05300",
                                     "Processing object 07002000VVEN04100"])
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), new_engine)
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), main_sig)
        with open("/opt/velkarin/vir_sig/vir_ext", "rb") as f:
            self.assertEqual(f.read(), ext_sig)
        self.assertIn("Some feature components have been updated", messages("INFO", "main"))
        self.assertEqual(peer_ip(), "192.0.2.44")
        progress = [int(m.split(": ")[1].rstrip("%")) for m in messages("DEBG")]
        self.assertEqual(progress[-1], 100)
        self.assertTrue(set(progress) <= {0, 33, 66, 100}, progress)
        self.assertEqual(progress, sorted(progress))

    def test_object_option_and_refused_signature(self):
        bad_sig = b"VLKAVSIG 00000.00003\nnot valid for the engine"
        dist = self.serve([av_object("VVDB", "040", bad_sig)])
        result = run_update("-o", "07002000VVDB04000", "-o", "bogus")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(dist.request_params()[0]["DataItem"],
                         "07002000VVDB04000-00001.00001-9999999999")
        errors = messages("EROR", "comp_update")
        self.assertEqual(len([m for m in errors if m.startswith(
            "Failed to install component 'AV Main Signature' (07002000VVDB04000)")]), 1)
        with open("/opt/velkarin/vir_sig/vir_high", "rb") as f:
            self.assertEqual(f.read(), b"VLKAVSIG 00001.00001\nold")
        # A failed install still counts as an attempted update of the feature.
        self.assertIn("Some feature components have been updated", messages("INFO", "main"))
        # The unsupported ID on the command line was named before logging started.
        self.assertNotIn("Object ID 'bogus' is not supported", messages())

    def test_run_ends_normally_when_the_console_reader_has_gone(self):
        # As with "update -v | head -n 1": standard output is a pipe whose reader has exited
        # before the first line is echoed. The engine install stops the antivirus monitor, so
        # a run ended half-way would leave the client without it.
        new_engine = standin("libav_v7.so")
        self.serve([av_object("VVEN", "041", new_engine)])
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run([PROGRAM, "-v", "-f", "AV"], stdout=write_end,
                                    stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open("/opt/velkarin/libav.so", "rb") as f:
            self.assertEqual(f.read(), new_engine)
        self.assertFalse(os.path.exists("/var/run/velkarin/update.pid"))
        # The log file has every line, those of the after-run actions too.
        self.assertIn("Installed component 'AV Engine' (07002000VVEN04100)",
                      messages("INFO", "comp_update"))
        self.assertIn("Some feature components have been updated", messages("INFO", "main"))


class TlsAndProxy(Base):
    """The exchange over TLS with the built-in client certificate, and through a SOCKS5 proxy
    whose password the configuration holds enciphered."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = make_server_pki(tempfile.mkdtemp(prefix="pki-"))

    def test_tls_exchange(self):
        dist = self.start(DistServer({"params": [["PEER_IP", "192.0.2.80"]],
                                      "objects": [qobi_object()]}, tls=self.pki))
        self.start(ConfigService({3: "update { use_custom_server: true server: \"127.0.0.1\" "
                                     "port: %d failoverport: %d fail_over_to_qob: false "
                                     "use_legacy_qob: 0 ocsp_mode: 0 }" % (dist.port, dist.port)}))
        result = run_update()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(len(dist.requests()), 1)
        self.assertEqual(peer_ip(), "192.0.2.80")
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                      messages("INFO", "comp_update"))
        self.assertEqual(messages("EROR"), [])

    def test_socks5_proxy_with_enciphered_password(self):
        password = "s3cret-Pass"
        dist = self.start(DistServer({"params": [["PEER_IP", "192.0.2.81"]],
                                      "objects": [qobi_object()]}))
        proxy_port = free_port()
        self.start(Process(["/usr/bin/microsocks", "-i", "127.0.0.1", "-p", str(proxy_port),
                            "-u", "alice", "-P", password],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: socket.socket().connect_ex(("127.0.0.1", proxy_port)) == 0,
                 what="proxy")
        stored = enciphered(password)
        cases = [
            (stored, True),
            # A value that does not open gives an empty password: the proxy refuses it, and
            # nothing else is tried without fail-over.
            ("Enc 00112233", False),
            (password, False),  # a password stored without the prefix is not used
        ]
        for value, succeeds in cases:
            with self.subTest(value=value):
                reset_state()
                before = len(dist.requests())
                config = self.start(ConfigService({3: system_section(
                    "127.0.0.1", dist.port, dist.port,
                    extra='proxy { update: true type: "socks5" address: "127.0.0.1" '
                          'port: %d username: "alice" password: "%s" }' % (proxy_port, value))}))
                try:
                    result = run_update("-v")
                finally:
                    config.stop()
                    self.peers.remove(config)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(len(dist.requests()) - before, 1 if succeeds else 0)
                self.assertEqual(peer_ip(), "192.0.2.81" if succeeds else "")
                with open(LOG_FILE) as f:
                    log = f.read()
                self.assertNotIn(password, log)
                self.assertNotIn(stored[4:], log)
                self.assertNotIn(password.encode(), result.stdout)


class ScanStart(Base):
    """A -f VULN run records the vulnerability components it tried to install; the after-run
    step then asks the websocket service for a scan when the configuration says so."""

    def run_vuln(self, scan_section):
        dist = self.start(DistServer({"objects": [
            {"type": "VVDB", "firmware": "07002000", "version": version("056", "00"),
             "data": "not a signature"}]}))
        fixtures = {3: system_section("127.0.0.1", dist.port, dist.port)}
        if scan_section is not None:
            fixtures[6] = scan_section
        self.start(ConfigService(fixtures))
        ws = self.start(WebsocketPeer())
        result = run_update("-f", "VULN")
        self.assertEqual(result.returncode, 0)
        # Nothing is installed yet, so both components report the zero version.
        self.assertEqual(dist.request_params()[0]["DataItem"],
                         "07002000VVDB05600-00000.00000-9999999999*"
                         "07002000VVEN05600-00000.00000-9999999999")
        return ws, messages()

    def test_messages(self):
        cases = [
            ('auto_patch { level: "high" }',
             '{"type":"VLK_VUL_SCAN_START", "msg":{ "source":"qdr", "autopatch":true}}'),
            ("", '{"type":"VLK_VUL_SCAN_START", "msg":{ "source":"qdr", "autopatch":true}}'),
            ('auto_patch { level: "0" }', '{"type":"VLK_VUL_SCAN_START"}'),
            ("scan_on_signature_update: false", None),
        ]
        for section, expected in cases:
            with self.subTest(section=section):
                reset_state()
                try:
                    ws, log = self.run_vuln(section)
                    self.assertIn("Some feature components have been updated", log)
                    if expected is None:
                        self.assertIn("Run vulnerability scan on signature update not "
                                      "configured, skipping scan", log)
                    else:
                        wait_for(ws.messages, what="scan message")
                    self.assertEqual([m["data"] for m in ws.messages()],
                                     [] if expected is None else [expected])
                    self.assertTrue(all(m["type"] == "text" and m["path"] == "/websocket"
                                        for m in ws.messages()))
                finally:
                    for peer in reversed(self.peers):
                        peer.stop()
                    self.peers = []

if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""End-to-end runs of the update program against servers that the configuration names in ways
that cannot be meant (lax address forms, the unspecified address, ports out of range), with the
peer the program actually reached; against a name with more than a thousand refusing
addresses, with few descriptors to spare, where no log line may be lost; and through a proxy
whose name no name server answers."""
import contextlib
import os
import resource
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

PEER_IP = "192.0.2.91"
LAX = ": an IPv4 address is four decimal numbers from 0 to 255, without leading zeros"
UNSPECIFIED = ": the unspecified address names no host"
NOT_PORT = ": a port is a number from 1 to 65535"


def qobi_object(data):
    return {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
            "data": data, "flags": 65537}


def add_hosts(text):
    with open("/etc/hosts", "a") as f:
        f.write(text)


@contextlib.contextmanager
def silent_name_server(options):
    """A name server that never answers, on 127.0.0.1:53 (a UDP socket that takes the queries and
    replies nothing), named alone in the sandbox's resolv.conf with `options`; the setting before
    is put back afterwards."""
    with open("/etc/resolv.conf") as f:
        kept = f.read()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 53))
        with open("/etc/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions %s\n" % options)
        try:
            yield
        finally:
            with open("/etc/resolv.conf", "w") as f:
                f.write(kept)


class ServerAddresses(ProgramTestCase):
    def exchange(self, server, port, failoverport, *args, limit_files=None):
        config = self.start(ConfigService({3: system_section(server, port, failoverport)}))
        try:
            preexec = None
            if limit_files is not None:
                def preexec():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
            return subprocess.run([PROGRAM, "-v", *args], capture_output=True, timeout=300,
                                  preexec_fn=preexec)
        finally:
            config.stop()
            self.peers.remove(config)

    def test_entries_that_cannot_be_meant_reach_no_peer(self):
        dist = self.start(DistServer({"params": [["PEER_IP", PEER_IP]],
                                      "objects": [qobi_object("Address=a:1\n")]}))
        port = dist.port
        wrapped = port + 65536
        # Each entry twice (port and fail-over port): both are refused, and the peer that every
        # form would lead to (127.0.0.1, where it listens) hears nothing.
        cases = (
            ("0177.0.0.1", port, port, "Refused server address 0177.0.0.1" + LAX),
            ("0x7f.1", port, port, "Refused server address 0x7f.1" + LAX),
            ("127.1", port, port, "Refused server address 127.1" + LAX),
            ("2130706433", port, port, "Refused server address 2130706433" + LAX),
            ("0.0.0.0", port, port, "Refused server address 0.0.0.0" + UNSPECIFIED),
            ("::", port, port, "Refused server address [::]" + UNSPECIFIED),
            ("[::]", port, port, "Refused server address [::]" + UNSPECIFIED),
            ("127.0.0.1", wrapped, wrapped, "Refused server port %d" % wrapped + NOT_PORT),
        )
        for server, first, second, line in cases:
            with self.subTest(server=server, port=first):
                reset_state()
                before = len(dist.requests())
                result = self.exchange(server, first, second)
                self.assertEqual(len(dist.requests()), before, messages())
                self.assertEqual(peer_ip(), "")
                errors = messages("EROR")
                self.assertEqual(errors.count(line), 2, errors)
                self.assertNotIn(b"Connected to", result.stdout)

    def test_refused_entry_is_skipped_for_the_next(self):
        dist = self.start(DistServer({"params": [["PEER_IP", PEER_IP]],
                                      "objects": [qobi_object("Address=a:1\n")]}))
        # The first entry's port wraps to the peer's, which must not be reached through it.
        wrapped = dist.port + 65536
        result = self.exchange("127.0.0.1", wrapped, dist.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(peer_ip(), PEER_IP)
        self.assertEqual(len(dist.requests()), 1)
        self.assertIn("Refused server port %d" % wrapped + NOT_PORT, messages("EROR"))
        info = messages("INFO")
        self.assertIn("Trying server: 127.0.0.1:%d" % dist.port, info)
        self.assertIn("Connected to 127.0.0.1:%d" % dist.port, info)

    def test_thousand_refusing_addresses_lose_no_log_line(self):
        # 1,100 addresses of one name, none of which listens, with 256 descriptors in all.
        add_hosts("".join("127.1.%d.%d crowd.test\n" % (i // 250, i % 250 + 1)
                          for i in range(1100)))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        result = self.exchange("crowd.test", port, port, limit_files=256)
        console = [line for line in result.stdout.decode(errors="replace").splitlines()
                   if LINE.match(line)]
        with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
            logged = f.read().splitlines()
        self.assertEqual(logged, console)
        self.assertNotIn(b"Too many open files", result.stdout)
        self.assertEqual(result.stderr, b"")
        warnings = messages("WARN")
        self.assertEqual(warnings.count(
            "crowd.test has 1100 addresses: the first 16 are tried, 1084 skipped"), 2, warnings)
        attempts = [m for m in messages("EROR") if m.startswith("Failed to connect to address")]
        self.assertEqual(len(attempts), 32, attempts)

    def test_proxy_name_that_no_name_server_answers(self):
        # A proxy given by name, and a name server that never answers, which the resolver waits
        # 30 s for: each attempt (the server's port and its fail-over port) ends at its time, 2 s,
        # with a line that names the proxy's lookup, and nothing is reached.
        dist = self.start(DistServer({"params": [["PEER_IP", PEER_IP]],
                                      "objects": [qobi_object("Address=a:1\n")]}))
        proxy = 'proxy { update: true type: "http" address: "proxy.unanswered.test" port: 3128 }'
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port,
                                                    extra=proxy)}))
        with silent_name_server("timeout:30"):
            started = time.monotonic()
            result = run_update("-v", "--max-time", "2")
            elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = messages()
        self.assertEqual(len([m for m in lines if m.startswith("Trying server")]), 2, lines)
        errors = messages("EROR")
        self.assertEqual(errors.count(
            "Failed to resolve proxy host: the name lookup of proxy.unanswered.test got no answer "
            "within the attempt's time"), 2, lines)
        self.assertEqual(errors.count(
            "The attempt used up its time of 2.0 s (--max-time) in the connection through the "
            "proxy"), 2, lines)
        self.assertEqual(dist.requests(), [])
        self.assertEqual(peer_ip(), "")
        # Two attempts of 2 s, where the resolver alone would hold each for 30 s or more.
        self.assertLess(elapsed, 30, lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/python3
"""End-to-end runs of the update program over IPv6 in the sandbox's own network namespace:
servers and proxies named by IPv6 addresses or by names with IPv6 addresses only, a server-list
entry with an IPv6 address, and a name whose IPv6 address is a black hole."""
import datetime
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

PEER_IP = "192.0.2.90"
BLACK_HOLE = "2001:db8:2::1"
STAMP = re.compile(r"^(\d{8} \d\d:\d\d:\d\d\.\d{3}) ")


class BoundTo(Process):
    """Adds the listen address to the distribution-server peer's command line."""

    def __init__(self, argv, **kwargs):
        super().__init__(argv + ["--bind", self.bind], **kwargs)


class DistServerOn(DistServer, BoundTo):
    """The distribution-server peer listening on `bind` (an IPv6 address: "::1")."""

    def __init__(self, bind, config, tls=None):
        self.bind = bind
        super().__init__(config, tls)


def free_port(family=socket.AF_INET6, address="::1"):
    with socket.socket(family) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def add_hosts(text):
    with open("/etc/hosts", "a") as f:
        f.write(text)


def qobi_object(data):
    return {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
            "data": data, "flags": 65537}


def stamped(prefix):
    """The time of the first log line whose message starts with prefix."""
    with open(LOG_FILE) as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if m and m["message"].startswith(prefix):
                return datetime.datetime.strptime(STAMP.match(raw)[1], "%Y%m%d %H:%M:%S.%f")
    return None


class IPv6(ProgramTestCase):
    def exchange(self, server, port, extra=""):
        config = self.start(ConfigService({3: system_section(server, port, port, extra=extra)}))
        try:
            return run_update("-v")
        finally:
            config.stop()
            self.peers.remove(config)

    def test_server_reached_over_ipv6_alone(self):
        add_hosts("::1 v6only.test\n")
        dist = self.start(DistServerOn("::1", {"params": [["PEER_IP", PEER_IP]],
                                              "objects": [qobi_object("Address=a:1\n")]}))
        # The address as it is, in brackets as written with a port, and a name with no other.
        for server, written in (("::1", "[::1]"), ("[::1]", "[::1]"),
                                ("v6only.test", "v6only.test")):
            with self.subTest(server=server):
                reset_state()
                result = self.exchange(server, dist.port)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(peer_ip(), PEER_IP, messages())
                info = messages("INFO")
                self.assertIn("Loaded server: %s:%d" % (written, dist.port), info)
                self.assertIn("Trying server: %s:%d" % (written, dist.port), info)
                self.assertIn("Connected to [::1]:%d" % dist.port, info)
                self.assertEqual(messages("EROR"), [])

    def test_server_list_entry_with_ipv6_address(self):
        dist = self.start(DistServer({"objects": [qobi_object(
            "Address=[2001:db8::1]:443|TimeZone=+1\nAddress=10.1.1.1:80|TimeZone=+1\n")]}))
        result = self.exchange("127.0.0.1", dist.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        info = messages("INFO")
        self.assertIn("Got QOBI server entry: [2001:db8::1]:443 (tz: 1)", info)
        self.assertIn("Got QOBI server entry: 10.1.1.1:80 (tz: 1)", info)

    def black_hole(self):
        """A veth pair with a global IPv6 address, and a route into a black hole: a neighbour
        whose link address no one has, so that a connect to BLACK_HOLE is never answered."""
        subprocess.run(
            ["bash", "-c",
             "ip link add vlk6a type veth peer name vlk6b && ip link set vlk6a up && "
             "ip link set vlk6b up && ip -6 addr add 2001:db8:1::2/64 dev vlk6a nodad && "
             "ip -6 neigh add fe80::99 lladdr 02:00:00:00:00:99 dev vlk6a nud permanent && "
             "ip -6 route add 2001:db8:2::/64 via fe80::99 dev vlk6a"], check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "vlk6a"])

    def test_black_holed_ipv6_costs_nothing(self):
        self.black_hole()
        add_hosts("%s dual.test\n127.0.0.1 dual.test\n" % BLACK_HOLE)
        dist = self.start(DistServer({"params": [["PEER_IP", PEER_IP]],
                                      "objects": [qobi_object("Address=a:1\n")]}))
        result = self.exchange("dual.test", dist.port)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(peer_ip(), PEER_IP)
        self.assertIn("Connected to 127.0.0.1:%d" % dist.port, messages("INFO"))
        took = stamped("Connected to") - stamped("Trying server: dual.test")
        self.assertLess(took, datetime.timedelta(seconds=1))
        self.assertEqual(messages("EROR"), [])

    def test_black_hole_ends_each_attempt_at_its_time(self):
        # A server whose one address is a black hole, tried at its port and at its fail-over
        # port: with --max-time 2 each connect ends at the attempt's time, not at the 60 s of a
        # step, with the lines that say so, and the run ends.
        self.black_hole()
        self.start(ConfigService({3: system_section(BLACK_HOLE, 443, 443)}))
        started = time.monotonic()
        result = run_update("--max-time", "2", timeout=300)
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = messages("EROR")
        self.assertEqual(errors.count(
            "Failed to connect to address ([%s]:443): Operation aborted." % BLACK_HOLE), 2, errors)
        self.assertEqual(errors.count(
            "The attempt used up its time of 2.0 s (--max-time) in the connection"), 2, errors)
        # Two attempts of 2 s; the step's own limit would take a minute for each.
        self.assertLess(elapsed, 40, errors)

    def test_socks5_proxy_and_server_named_by_ipv6_addresses(self):
        dist = self.start(DistServerOn("::1", {"params": [["PEER_IP", PEER_IP]],
                                              "objects": [qobi_object("Address=a:1\n")]}))
        proxy_port = free_port()
        self.start(Process(["/usr/bin/microsocks", "-i", "::1", "-p", str(proxy_port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: socket.socket(socket.AF_INET6).connect_ex(("::1", proxy_port)) == 0,
                 what="proxy")
        # The request names the server by its IPv6 address, which the proxy connects to.
        result = self.exchange("::1", dist.port, extra=(
            'proxy { update: true type: "socks5" address: "[::1]" port: %d }' % proxy_port))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(peer_ip(), PEER_IP, messages())
        info = messages("INFO")
        self.assertIn("Connecting with proxy [::1]:%d (type: socks5)" % proxy_port, info)
        self.assertIn("SOCKS5 proxy access granted", info)
        self.assertEqual(messages("EROR"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

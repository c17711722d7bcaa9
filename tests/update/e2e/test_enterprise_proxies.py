#!/usr/bin/python3
"""End-to-end runs of the update program through the authenticating proxies of a company's
network, all real parts inside the sandbox: an MIT KDC, squid asking for Negotiate
(negotiate_kerberos_auth) and Apache httpd's forward proxy asking for Negotiate and NTLM
(mod_auth_gssapi with gss-ntlmssp). The reference clients (curl with the machine's keytab alone,
python3-ntlm-auth with the user's password) show first that the set-up is right."""
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import *  # noqa: E402,F401,F403

sys.path.insert(0, os.path.join(SOURCE, "tests/peers/kerberos"))
import enterprise  # noqa: E402

NTLM_USER = "%s\\%s" % (enterprise.DOMAIN, enterprise.USER)
# The log writes a backslash escaped.
LOGGED_USER = NTLM_USER.replace("\\", "\\\\")
# A Negotiate or NTLM token as a header carries it.
TOKEN = re.compile(r"(?i)(negotiate|ntlm) +[A-Za-z0-9+/]{16}")
TUNNEL_BODY = b"through the tunnel\n"

# Started once for every test of this file: the realm, the proxies (squid; Apache, Apache
# closing each connection after its answer, Apache whose Negotiate takes only NTLMSSP, Apache
# offering Basic beside Negotiate and NTLM, and the same granting no user of the realm but one
# that is not ours) and a web server behind them.
corp = {}


class TunnelEnd(http.server.BaseHTTPRequestHandler):
    """What the reference clients reach through the tunnel."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(TUNNEL_BODY)))
        self.end_headers()
        self.wfile.write(TUNNEL_BODY)

    def log_message(self, *args):
        pass


def setUpModule():
    install_program()
    started = []
    try:
        corp["realm"] = enterprise.Realm()
        started.append(corp["realm"])
        corp["squid"] = enterprise.Squid(corp["realm"])
        started.append(corp["squid"])
        corp["apache"] = enterprise.Apache(corp["realm"])
        started.append(corp["apache"])
        corp["closing"] = enterprise.Apache(corp["realm"], keep_alive=False)
        started.append(corp["closing"])
        corp["ntlmssp"] = enterprise.Apache(corp["realm"], mechs=("ntlmssp",))
        started.append(corp["ntlmssp"])
        corp["basic"] = enterprise.Apache(corp["realm"], basic=True)
        started.append(corp["basic"])
        corp["policy"] = enterprise.Apache(corp["realm"], basic=True,
                                           allowed=["bob@%s" % enterprise.REALM])
        started.append(corp["policy"])
    except Exception:
        for server in reversed(started):
            server.stop()
        raise
    corp["web"] = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TunnelEnd)
    threading.Thread(target=corp["web"].serve_forever, daemon=True).start()


def tearDownModule():
    corp["web"].shutdown()
    # squid takes a few seconds to end: the others end meanwhile.
    servers = [corp[name] for name in ("squid", "apache", "closing", "ntlmssp", "basic", "policy",
                                       "realm")]
    for server in servers:
        server.ask_to_stop()
    for server in servers:
        server.stop()


def proxies():
    return (("squid", corp["squid"].port), ("apache", corp["apache"].port))


def web_target():
    return "127.0.0.1:%d" % corp["web"].server_address[1]


def curl_negotiate(port):
    """curl through the proxy on port with Negotiate and no user or password (the machine's
    credentials): the proxy's answer to CONNECT and what came through the tunnel."""
    result = subprocess.run(
        ["curl", "-s", "--max-time", "20", "-p", "--proxy-negotiate", "-U", ":",
         "-x", "http://%s:%d" % (enterprise.PROXY_HOST, port), "-w", "\n%{http_connect}",
         "http://%s/" % web_target()], capture_output=True, timeout=30)
    body, _, connect = result.stdout.rpartition(b"\n")
    return connect.decode(), body


def ask_without_credentials(port):
    """The header lines of the proxy's answer to a CONNECT without credentials, and whether the
    same connection carries a second request."""
    request = ("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (web_target(), web_target())).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        lines = enterprise.read_answer(sock)
        try:
            sock.sendall(request)
            again = enterprise.read_answer(sock)
        except ConnectionError:
            again = []
    return lines, again != []


class ReferenceClients(unittest.TestCase):
    """The set-up is right: each proxy asks for its schemes, and the reference clients get a
    tunnel with the machine's keytab alone (curl) and with the user's NTLM password
    (python3-ntlm-auth), and none with a wrong one."""

    def setUp(self):
        corp["realm"].install_client_keytab()
        enterprise.forget_tickets()

    def tearDown(self):
        enterprise.forget_tickets()

    def test_proxies_ask_for_their_schemes(self):
        for name, offers, closes in (("squid", ["Negotiate"], False),
                                     ("apache", ["Negotiate", "NTLM"], False),
                                     ("closing", ["Negotiate", "NTLM"], True),
                                     ("ntlmssp", ["Negotiate", "NTLM"], False),
                                     ("basic", ["Negotiate", "NTLM", 'Basic realm="Corp proxy"'],
                                      False)):
            with self.subTest(proxy=name):
                lines, kept_open = ask_without_credentials(corp[name].port)
                self.assertRegex(lines[0], r"^HTTP/1\.1 407 ")
                self.assertEqual([line.split(":", 1)[1].strip() for line in lines[1:]
                                  if line.lower().startswith("proxy-authenticate:")], offers)
                self.assertEqual(kept_open, not closes)

    def test_curl_negotiate_with_the_keytab_alone(self):
        for name, port in proxies():
            with self.subTest(proxy=name):
                self.assertEqual(curl_negotiate(port), ("200", TUNNEL_BODY))

    def test_curl_asks_again_on_a_new_connection(self):
        # Asked first without credentials (--proxy-anyauth), curl gets the closing proxy's 407,
        # connects again and gets the tunnel with Negotiate.
        result = subprocess.run(
            ["curl", "-s", "--max-time", "20", "-p", "--proxy-anyauth", "-U", ":",
             "-x", "http://%s:%d" % (enterprise.PROXY_HOST, corp["closing"].port),
             "-w", "\n%{http_connect} %{num_connects}", "http://%s/" % web_target()],
            capture_output=True, timeout=30)
        self.assertEqual(result.stdout, TUNNEL_BODY + b"\n200 2")

    def test_curl_without_the_keytab_is_refused(self):
        corp["realm"].remove_client_credentials()
        for name, port in proxies():
            with self.subTest(proxy=name):
                self.assertEqual(curl_negotiate(port)[0], "407")

    def test_ntlm_client(self):
        port = corp["apache"].port
        for scheme in ("NTLM", "Negotiate"):
            with self.subTest(scheme=scheme):
                self.assertEqual(
                    enterprise.ntlm_reference_client(port, web_target(), scheme,
                                                     enterprise.PASSWORD),
                    (["HTTP/1.1 407 Proxy Authentication Required",
                      "HTTP/1.0 200 Connection Established"], True))
                self.assertEqual(
                    enterprise.ntlm_reference_client(port, web_target(), scheme, "wrong"),
                    (["HTTP/1.1 407 Proxy Authentication Required"] * 2, False))

    def test_first_ntlm_message_without_its_version_is_refused(self):
        # curl's own NTLM sends the 32-byte first message: gss-ntlmssp refuses it even with the
        # right password, so a client must send the 40-byte form (with the version field).
        for password in (enterprise.PASSWORD, "wrong"):
            logged = len(corp["apache"].error_log())
            result = subprocess.run(
                ["curl", "-s", "--max-time", "20", "-p", "--proxy-ntlm",
                 "-U", "%s:%s" % (NTLM_USER, password),
                 "-x", "http://%s:%d" % (enterprise.PROXY_HOST, corp["apache"].port),
                 "-w", "%{http_connect}", "http://%s/" % web_target()],
                capture_output=True, timeout=30)
            self.assertEqual(result.stdout, b"407")
            self.assertIn("Failed to decode data", corp["apache"].error_log()[logged:])


class ThroughProxies(ProgramTestCase):
    """The program's update runs through the proxies, authenticating as the host can."""

    def setUp(self):
        super().setUp()
        corp["realm"].install_client_keytab()
        enterprise.forget_tickets()

    def tearDown(self):
        super().tearDown()
        enterprise.forget_tickets()

    def serve(self, port, user="", password="", objects=None, fail_over=False):
        dist = self.start(DistServer({"params": [["PEER_IP", "192.0.2.61"]],
                                      "objects": [qobi_object()] if objects is None
                                      else objects}))
        proxy = 'proxy { update: true type: "http" address: "%s" port: %d' % (
            enterprise.PROXY_HOST, port)
        if user:
            proxy += ' username: %s password: "%s"' % (json.dumps(user), enciphered(password))
        if fail_over:
            proxy += " fail_over_to_qob: true"
        self.start(ConfigService({3: system_section("127.0.0.1", dist.port, dist.port,
                                                    extra=proxy + " }")}))
        return dist

    def assert_server_list_installed(self, dist):
        self.assertEqual(len(dist.requests()), 1)
        self.assertIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                      messages("INFO", "comp_update"))
        self.assertEqual(peer_ip(), "192.0.2.61")

    def assert_not_reached(self, dist):
        self.assertEqual(dist.requests(), [])
        self.assertNotIn("Installed component 'QOBI Server List' (00000000QOBI00000)",
                         messages("INFO"))

    def assert_no_secret(self, result, password=None):
        """Neither a token of the exchange nor the password in the log or on the console."""
        with open(LOG_FILE, encoding="utf-8", errors="replace") as f:
            logged = f.read()
        for text in (logged, result.stdout.decode("utf-8", "replace")):
            self.assertIsNone(TOKEN.search(text), text)
            self.assertNotIn("TlRMTVNT", text)  # "NTLMSSP" in Base64
            if password:
                self.assertNotIn(password, text)

    def assert_received(self, proxy, before, schemes):
        """What Apache received after its first `before` requests: the schemes of their
        Proxy-Authorization lines, in order, and never a Basic credential ("Basic *", which
        each attempt's first request carries, is none). Apache logs a granted CONNECT when its
        tunnel ends, a moment after the run."""
        wait_for(lambda: len(corp[proxy].authorizations()) >= before + len(schemes),
                 what="Apache's access log")
        received = corp[proxy].authorizations()[before:]
        for value in received:
            if value.startswith("Basic"):
                self.assertEqual(value, "Basic *")
            else:
                self.assertRegex(value, r"^(Negotiate|NTLM) [A-Za-z0-9+/=]+$")
        self.assertEqual([value.split(" ")[0] for value in received], schemes)

    def assert_installed_through_proxy(self, dist, lines, password=None):
        """A run that reached the server through the proxy: each of `lines` logged at INFO, the
        server list installed, no error, and no secret shown."""
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        info = messages("INFO")
        for line in lines:
            self.assertIn(line, info)
        self.assert_server_list_installed(dist)
        self.assertEqual(messages("EROR"), [])
        self.assert_no_secret(result, password)

    def test_negotiate_with_the_machine_keytab_alone(self):
        for name, port, offers in (("squid", corp["squid"].port, "Negotiate"),
                                   ("apache", corp["apache"].port, "Negotiate, NTLM")):
            with self.subTest(proxy=name):
                reset_state()
                enterprise.forget_tickets()
                dist = self.serve(port)
                self.assert_installed_through_proxy(
                    dist, ["Proxy asks for %s; using Negotiate" % offers])
                self.stop_peers()

    def test_negotiate_after_the_proxy_closed(self):
        # The proxy closes the connection after its 407: Negotiate (one leg with Kerberos) goes
        # on a new one.
        dist = self.serve(corp["closing"].port)
        self.assert_installed_through_proxy(
            dist, ["Proxy asks for Negotiate, NTLM; using Negotiate",
                   "HTTP proxy closes the connection; the next request goes on a new one"])

    def test_negotiate_comes_before_ntlm(self):
        # With the machine's keytab, Negotiate is chosen although a user is configured: its
        # password (a wrong one here) is never tried.
        dist = self.serve(corp["apache"].port, NTLM_USER, "not-" + enterprise.PASSWORD)
        self.assert_installed_through_proxy(
            dist, ["Proxy asks for Negotiate, NTLM; using Negotiate"], "not-" + enterprise.PASSWORD)

    def test_ntlm_with_the_right_password(self):
        # A machine outside the realm, with the user the operator configured. Apache, which
        # offers no Basic, never receives the password in a Basic line: the first request of
        # each attempt carries "Basic *".
        corp["realm"].remove_client_credentials()
        before = len(corp["apache"].authorizations())
        dist = self.serve(corp["apache"].port, NTLM_USER, enterprise.PASSWORD)
        self.assert_installed_through_proxy(
            dist, ["Proxy asks for Negotiate, NTLM; using NTLM"], enterprise.PASSWORD)
        self.assert_received("apache", before, ["Basic", "NTLM", "NTLM"])

    def test_ntlm_with_a_wrong_password(self):
        corp["realm"].remove_client_credentials()
        before = len(corp["apache"].authorizations())
        dist = self.serve(corp["apache"].port, NTLM_USER, "not-" + enterprise.PASSWORD)
        result = run_update("-v")
        # Nothing but NTLM is tried after the refusal: Apache offers no Basic.
        self.assert_received("apache", before, ["Basic", "NTLM", "NTLM"] * 2)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Once for each attempt at the server (two here: its port and its fail-over port), each
        # after the proxy's second 407: no loop.
        refused = [m for m in messages("EROR") if m.startswith("Proxy refused")]
        self.assertEqual(refused, ["Proxy refused the NTLM credentials of user %s" % LOGGED_USER]
                         * len([m for m in messages("INFO") if m.startswith("Trying server")]))
        self.assertEqual(len(refused), 2)
        self.assert_not_reached(dist)
        self.assert_no_secret(result, "not-" + enterprise.PASSWORD)

    def test_negotiate_hands_on_to_ntlm(self):
        # The machine's keytab is there, but the proxy's Negotiate takes only NTLMSSP: SPNEGO
        # finds no mechanism in common, and NTLM with the configured user follows in the same
        # attempt. The lines name both schemes.
        before = len(corp["ntlmssp"].authorizations())
        dist = self.serve(corp["ntlmssp"].port, NTLM_USER, enterprise.PASSWORD)
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = messages()
        self.assertEqual(len(dist.requests()), 1, lines)
        self.assert_server_list_installed(dist)
        failed = [m for m in lines if m.startswith("Negotiate with HTTP@%s failed on the proxy's "
                                                   "token: " % enterprise.PROXY_HOST)]
        self.assertEqual(len(failed), 1, lines)
        self.assertIn("SPNEGO failed to negotiate a mechanism", failed[0])
        self.assertEqual(messages("EROR"), failed)
        info = messages("INFO")
        self.assertIn("Proxy asks for Negotiate, NTLM; using Negotiate", info)
        self.assertIn("Proxy asks for Negotiate, NTLM; using NTLM", info)
        self.assertLess(lines.index(failed[0]),
                        lines.index("Proxy asks for Negotiate, NTLM; using NTLM"))
        self.assert_received("ntlmssp", before, ["Basic", "Negotiate", "NTLM", "NTLM"])
        self.assert_no_secret(result, enterprise.PASSWORD)

    def test_ntlm_through_a_proxy_that_closes_each_connection(self):
        # NTLM is bound to one connection: a proxy that closes after each 407 loses the exchange
        # with the connection, and the line says that, not that the password was wrong. The
        # answer to the lost challenge goes nowhere: the attempt ends at the close.
        corp["realm"].remove_client_credentials()
        before = len(corp["closing"].authorizations())
        dist = self.serve(corp["closing"].port, NTLM_USER, enterprise.PASSWORD)
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        errors = messages("EROR")
        lost = ("Proxy closed the connection in the middle of the NTLM exchange, which is bound "
                "to one connection")
        self.assertEqual(errors.count(lost), 2, errors)  # the server's port, its fail-over port
        self.assertFalse([m for m in errors if m.startswith("Proxy refused")], errors)
        self.assert_received("closing", before, ["Basic", "NTLM"] * 2)
        self.assert_not_reached(dist)
        self.assert_no_secret(result, enterprise.PASSWORD)

    def assert_no_basic_after(self, proxy, user, password, schemes, lines):
        """A run through a proxy that offers Basic beside Negotiate and NTLM and refuses what
        the host answers: each attempt sends `schemes` (assert_received: never a Basic
        credential), logs `lines` in this order, and ends with the line that Basic is not used
        after the last of them; the password is nowhere."""
        before = len(corp[proxy].authorizations())
        dist = self.serve(corp[proxy].port, user, password)
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        attempts = len([m for m in messages("INFO") if m.startswith("Trying server")])
        self.assertEqual(attempts, 2, messages())  # the server's port, its fail-over port
        self.assert_received(proxy, before, schemes * attempts)
        logged = messages()
        at = 0
        for _ in range(attempts):
            for line in lines:
                self.assertIn(line, logged[at:], logged)
                at = logged.index(line, at) + 1
        self.assertFalse([m for m in logged if "; using Basic" in m], logged)
        self.assert_not_reached(dist)
        self.assert_no_secret(result, password)

    def test_no_basic_after_a_refused_ntlm(self):
        # A wrong password: the proxy refuses NTLM and still offers Basic. The password does not
        # follow as Basic, in any attempt.
        corp["realm"].remove_client_credentials()
        self.assert_no_basic_after(
            "basic", NTLM_USER, "not-" + enterprise.PASSWORD, ["Basic", "NTLM", "NTLM"],
            ["Proxy asks for Negotiate, NTLM, Basic; using NTLM",
             "Proxy refused the NTLM credentials of user %s" % LOGGED_USER,
             "Proxy offers Basic as well; it is not used after NTLM, and the password is not "
             "sent"])

    def test_no_basic_after_a_policy_refusal(self):
        # The proxy's policy does not grant the machine's account: Negotiate with the machine's
        # keytab is refused and hands on to NTLM with the configured user. Apache, which has
        # bound the connection to the account it authenticated, answers the NTLM negotiate
        # message with its first offers again, no challenge among them; Basic, still offered,
        # does not follow.
        self.assert_no_basic_after(
            "policy", NTLM_USER, enterprise.PASSWORD, ["Basic", "Negotiate", "NTLM"],
            ["Proxy asks for Negotiate, NTLM, Basic; using Negotiate",
             "Proxy refused the Negotiate credentials of this host for HTTP@%s"
             % enterprise.PROXY_HOST,
             "Proxy asks for Negotiate, NTLM, Basic; using NTLM",
             "Proxy's NTLM challenge is malformed: no Base64 token follows NTLM",
             "Proxy offers Basic as well; it is not used after NTLM, and the password is not "
             "sent"])

    def test_no_kerberos_credentials(self):
        corp["realm"].remove_client_credentials()
        dist = self.serve(corp["squid"].port)
        result = run_update("-v")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [m for m in messages() if m.startswith("No Kerberos credentials for ")]
        self.assertEqual(len(lines), 2, messages())  # the server's port, its fail-over port
        for line in lines:
            # The GSS-API's own text of the missing credentials follows the service's name.
            self.assertTrue(line.startswith("No Kerberos credentials for HTTP@%s: No credentials "
                                            "were supplied" % enterprise.PROXY_HOST), line)
        # No keytab at all is no fault of a keytab.
        self.assertFalse([m for m in messages() if m.startswith("Kerberos client keytab")])
        self.assert_not_reached(dist)

    def test_silent_kdcs_end_each_attempt_at_its_time(self):
        # The machine's keytab sends the program to the realm's KDCs for a ticket, and they never
        # answer: the library alone would hold each attempt for tens of seconds, more with each
        # KDC named. With --max-time 5 each attempt ends at its time with a line that names what
        # it waited for, and the run goes on to the next attempt and ends.
        waited = ("Kerberos did not answer for HTTP@%s within the attempt's time (its KDCs, or the "
                  "name lookups that find them, gave no reply)" % enterprise.PROXY_HOST)
        ended = ("The attempt used up its time of 5.0 s (--max-time) in the connection through the "
                 "proxy")
        for count in (1, 3):
            with self.subTest(kdcs=count):
                reset_state()
                enterprise.forget_tickets()
                kdcs = [enterprise.SilentKdc() for _ in range(count)]
                corp["realm"].name_kdcs([kdc.port for kdc in kdcs])
                try:
                    dist = self.serve(corp["squid"].port)
                    started = time.monotonic()
                    result = run_update("-v", "--max-time", "5")
                    elapsed = time.monotonic() - started
                finally:
                    corp["realm"].name_kdcs([corp["realm"].port])
                    for kdc in kdcs:
                        kdc.stop()
                self.assertEqual(result.returncode, 0, result.stderr)
                attempts = [m for m in messages("INFO") if m.startswith("Trying server")]
                self.assertEqual(len(attempts), 2, messages())  # its port, its fail-over port
                errors = messages("EROR")
                self.assertEqual(errors.count(waited), 2, messages())
                self.assertEqual(errors.count(ended), 2, messages())
                self.assert_not_reached(dist)
                # It ends at all: two attempts of 5 s, where the library would take 27 s per
                # attempt with one KDC and 53 s with three.
                self.assertLess(elapsed, 45, messages())
                self.stop_peers()

    def test_fall_back_after_silent_kdcs_within_max_time(self):
        # With fail-over, the proxy's leg has half of the attempt's time: a KDC that never
        # answers costs that half, and the direct connection has the other half, in which it
        # installs. Without fail-over the leg keeps the whole time (the test above).
        kdc = enterprise.SilentKdc()
        corp["realm"].name_kdcs([kdc.port])
        try:
            dist = self.serve(corp["squid"].port, fail_over=True)
            result = run_update("-v", "--max-time", "5")
        finally:
            corp["realm"].name_kdcs([corp["realm"].port])
            kdc.stop()
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = messages()
        # One attempt: the server reached directly, on its first port.
        self.assertEqual(len([m for m in lines if m.startswith("Trying server")]), 1, lines)
        self.assert_server_list_installed(dist)
        with open("/var/lib/velkarin/update-status.json") as f:
            self.assertEqual(json.load(f)["outcome"], "updated")
        half = ("The connection through the proxy used up its half of the attempt's time (2.5 s of "
                "5.0 s, --max-time); the direct connection has the other half")
        self.assertIn(half, messages("EROR"))
        self.assertFalse([m for m in lines if m.startswith("The attempt used up its time")], lines)
        self.assertLess(lines.index(half),
                        lines.index("Failed to connect to proxy, failing over to QOB"))

    def test_unreadable_keytab_is_named(self):
        # A keytab that is there but yields no key: its own line, naming the file, with the
        # library's words and the GSS-API's, before the line of the missing credentials.
        for name, content in (("damaged", b"no keytab at all"), ("empty", b""),
                              ("cut short", None)):
            with self.subTest(keytab=name):
                reset_state()
                enterprise.forget_tickets()
                corp["realm"].install_client_keytab()
                with open(enterprise.CLIENT_KEYTAB, "rb") as f:
                    whole = f.read()
                with open(enterprise.CLIENT_KEYTAB, "wb") as f:
                    f.write(whole[:30] if content is None else content)
                dist = self.serve(corp["squid"].port)
                result = run_update("-v")
                self.assertEqual(result.returncode, 0, result.stderr)
                named = [m for m in messages("EROR") if m.startswith(
                    "Kerberos client keytab FILE:%s cannot be used: " % enterprise.CLIENT_KEYTAB)]
                self.assertEqual(len(named), 2, messages())
                for line in named:
                    self.assertIn("; GSS-API: No credentials were supplied", line)
                self.assertEqual(len([m for m in messages() if m.startswith(
                    "No Kerberos credentials for HTTP@%s: " % enterprise.PROXY_HOST)]), 2)
                self.assert_not_reached(dist)
                self.stop_peers()
        corp["realm"].install_client_keytab()

    def test_feature_update_installs_through_the_tunnel(self):
        new_engine = standin("libav_v7.so")
        main_sig = b"VLKAVSIG 00002.00005\nmain signature body"
        ext_sig = b"VLKAVSIG 00002.00006\nextended signature body"
        # Through squid with the machine's keytab, through Apache with the user's NTLM password.
        for name, port, user, password, scheme in (
                ("squid", corp["squid"].port, "", "", "Negotiate; using Negotiate"),
                ("apache", corp["apache"].port, NTLM_USER, enterprise.PASSWORD,
                 "Negotiate, NTLM; using NTLM")):
            with self.subTest(proxy=name):
                reset_state()
                # The engine installed before the run judges the signatures of this run.
                install_av_client(b"old")
                dist = self.serve(port, user, password, objects=[
                    av_object("VVEN", "041", new_engine), av_object("VVDB", "040", main_sig),
                    av_object("VVDB", "053", ext_sig, flags=65536)])
                if user:
                    corp["realm"].remove_client_credentials()
                result = run_update("-v", "-f", "AV")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Proxy asks for " + scheme, messages("INFO"))
                self.assertEqual(len(dist.requests()), 1)
                self.assertEqual(messages("EROR"), [])
                self.assert_no_secret(result, password)
                info = messages("INFO", "comp_update")
                for component, oid in (("AV Engine", "07002000VVEN04100"),
                                       ("AV Main Signature", "07002000VVDB04000"),
                                       ("AV Extended Signature", "07002000VVDB05300")):
                    self.assertIn("Installed component '%s' (%s)" % (component, oid), info)
                for path, data in (("/opt/velkarin/libav.so", new_engine),
                                   ("/opt/velkarin/vir_sig/vir_high", main_sig),
                                   ("/opt/velkarin/vir_sig/vir_ext", ext_sig)):
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), data)
                self.stop_peers()

    def stop_peers(self):
        for peer in reversed(self.peers):
            peer.stop()
        self.peers = []


def qobi_object():
    return {"type": "QOBI", "firmware": "00000000", "version": version("000", "00"),
            "data": "Address=10.1.1.1:80|TimeZone=+8\n", "flags": 65537}


def av_object(type_code, category, data, flags=65537):
    return {"type": type_code, "firmware": "07002000", "version": version(category, "00"),
            "data_hex": data.hex(), "flags": flags}


if __name__ == "__main__":
    unittest.main(verbosity=2)

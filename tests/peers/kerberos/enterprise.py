"""A company's network inside the test sandbox: a Kerberos realm served by an MIT KDC, the machine's
client keytab, and the authenticating proxies such networks run (squid with
negotiate_kerberos_auth, Apache httpd's forward proxy with mod_auth_gssapi and gss-ntlmssp).

Only ever used inside tests/sandbox: it writes /etc/krb5.conf, /etc/krb5.keytab and /etc/hosts,
which there are overlays of the sandbox's own. Every server runs in the foreground, its process
id kept, and is stopped by that id.
"""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

REALM = "CORP.EXAMPLE"
DOMAIN = "CORP"
PROXY_HOST = "proxy.corp.example"
KDC_HOST = "kdc.corp.example"
SERVICE = "HTTP/%s@%s" % (PROXY_HOST, REALM)
USER = "alice"
PASSWORD = "Corp-Passw0rd!"
# The machine's client keytab, as krb5.conf names it.
CLIENT_KEYTAB = "/etc/krb5.keytab"
KRB5_CONF = "/etc/krb5.conf"


def machine_name():
    """The machine's name in the company's domain, as a domain join makes it."""
    return "%s.corp.example" % socket.gethostname().split(".")[0].lower()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s ended at its start (exit %d)" % (what, proc.returncode))
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    raise RuntimeError("%s does not listen on port %d" % (what, port))


def header_lines(data):
    """The lines of the HTTP header at the start of data, read as the program reads a reply
    header: a line ends at LF (a CR right before it is part of the line end), any other CR is a
    space within its line, and the header ends at its first empty line. Returns the lines and
    where the header ends (None while its empty line has not come)."""
    lines, start = [], 0
    while True:
        lf = data.find(b"\n", start)
        if lf < 0:
            return lines, None
        line = data[start:lf]
        start = lf + 1
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            return lines, start
        lines.append(line.replace(b"\r", b" ").decode("latin-1"))


def read_answer(sock):
    """The lines of the header of a proxy's answer (header_lines), its body read past by its
    Content-Length; [] when the proxy closed the connection before it answered."""
    data = b""
    while True:
        lines, end = header_lines(data)
        if end is not None:
            break
        chunk = sock.recv(65536)
        if not chunk:
            return []
        data += chunk
    lengths = [re.fullmatch(r"(?i)content-length:[ \t]*(\d+)[ \t]*", line) for line in lines[1:]]
    length = next((int(m.group(1)) for m in lengths if m), 0)
    remaining = length - (len(data) - end)
    while remaining > 0:
        chunk = sock.recv(min(65536, remaining))
        if not chunk:
            break
        remaining -= len(chunk)
    return lines


def run(argv, env=None, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, env=env, **kwargs)


class Server:
    """One server in the foreground; stop() ends it by its process id."""

    def __init__(self, argv, env, port, what):
        self.port = port
        self.what = what
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port, self.proc, what)
        except Exception:
            self.stop()
            raise

    def ask_to_stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def stop(self):
        if self.proc.poll() is None:
            self.ask_to_stop()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Realm:
    """The realm CORP.EXAMPLE with its KDC on loopback. Principals: the proxy's HTTP/ service
    (its keytab in `service_keytab`), the machine's host/ principal (in the client keytab that
    krb5.conf names) and the user alice. The names resolve through the sandbox's /etc/hosts."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="realm-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.service_keytab = os.path.join(self.dir, "http.keytab")
        self.kdc_conf = os.path.join(self.dir, "kdc.conf")
        self.machine = "host/%s@%s" % (machine_name(), REALM)
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.1 %s %s %s\n" % (PROXY_HOST, KDC_HOST, machine_name()))
        self.name_kdcs([self.port])
        with open(self.kdc_conf, "w") as f:
            f.write("[kdcdefaults]\n"
                    " kdc_listen = 127.0.0.1:%d\n"
                    " kdc_tcp_listen = 127.0.0.1:%d\n"
                    "[realms]\n"
                    " %s = {\n"
                    "  database_name = %s/principal\n"
                    "  key_stash_file = %s/stash\n"
                    "  acl_file = %s/kadm5.acl\n"
                    "  supported_enctypes = aes256-cts-hmac-sha1-96:normal "
                    "aes128-cts-hmac-sha1-96:normal\n"
                    " }\n"
                    % (self.port, self.port, REALM, self.dir, self.dir, self.dir))
        open(os.path.join(self.dir, "kadm5.acl"), "w").close()
        self.env = dict(os.environ, KRB5_KDC_PROFILE=self.kdc_conf, KRB5_CONFIG=KRB5_CONF)
        run(["/usr/sbin/kdb5_util", "create", "-s", "-r", REALM, "-P", "master-" + PASSWORD],
            env=self.env)
        self.kadmin("addprinc -randkey %s" % SERVICE)
        self.kadmin("addprinc -randkey %s" % self.machine)
        self.kadmin("addprinc -pw %s %s@%s" % (PASSWORD, USER, REALM))
        self.kadmin("ktadd -k %s %s" % (self.service_keytab, SERVICE))
        os.chmod(self.service_keytab, 0o644)  # the proxies' helpers run as unprivileged users
        self.install_client_keytab()
        self.kdc = Server(["/usr/sbin/krb5kdc", "-n", "-r", REALM], self.env, self.port,
                          "krb5kdc")

    def name_kdcs(self, ports):
        """krb5.conf names a KDC on each of the loopback ports (the realm's own: [self.port])."""
        kdcs = "".join("  kdc = %s:%d\n" % (KDC_HOST, port) for port in ports)
        with open(KRB5_CONF, "w") as f:
            f.write("[libdefaults]\n"
                    " default_realm = %s\n"
                    " dns_lookup_kdc = false\n"
                    " dns_lookup_realm = false\n"
                    " rdns = false\n"
                    " dns_canonicalize_hostname = false\n"
                    " default_client_keytab_name = FILE:%s\n"
                    "[realms]\n"
                    " %s = {\n%s }\n"
                    "[domain_realm]\n"
                    " .corp.example = %s\n"
                    % (REALM, CLIENT_KEYTAB, REALM, kdcs, REALM))

    def kadmin(self, query):
        run(["/usr/sbin/kadmin.local", "-r", REALM, "-q", query], env=self.env)

    def install_client_keytab(self):
        """The machine's keytab with its host/ key, as a domain join leaves it. -norandkey keeps
        the key that the KDC already holds, so the keytab may be made again."""
        if os.path.exists(CLIENT_KEYTAB):
            os.unlink(CLIENT_KEYTAB)
        self.kadmin("ktadd -norandkey -k %s %s" % (CLIENT_KEYTAB, self.machine))
        os.chmod(CLIENT_KEYTAB, 0o600)

    def remove_client_credentials(self):
        """No keytab and no ticket: a machine that has not joined the realm."""
        if os.path.exists(CLIENT_KEYTAB):
            os.unlink(CLIENT_KEYTAB)
        forget_tickets()

    def ask_to_stop(self):
        self.kdc.ask_to_stop()

    def stop(self):
        self.kdc.stop()


class SilentKdc:
    """A KDC that never answers: a UDP socket and a TCP listener on one loopback port, which take
    what comes (the kernel completes the connections) and reply nothing."""

    def __init__(self):
        while True:
            self.tcp = socket.socket()
            self.tcp.bind(("127.0.0.1", 0))
            self.tcp.listen(64)
            self.port = self.tcp.getsockname()[1]
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.udp.bind(("127.0.0.1", self.port))
                return
            except OSError:
                self.stop()

    def stop(self):
        self.tcp.close()
        self.udp.close()


def forget_tickets():
    """Removes the default credential caches of root, where tickets got with the client keytab
    are kept between runs."""
    for path in ("/tmp/krb5cc_0",):
        if os.path.exists(path):
            os.unlink(path)


def acceptor_env(realm, **extra):
    """The environment of a proxy that accepts with the HTTP/ keytab. No replay cache: the
    proxies' helpers run as unprivileged users that may not write the default one."""
    return dict(os.environ, KRB5_CONFIG=KRB5_CONF, KRB5_KTNAME="FILE:" + realm.service_keytab,
                KRB5RCACHETYPE="none", **extra)


class Squid(Server):
    """squid asking for Negotiate (Kerberos) with negotiate_kerberos_auth and the HTTP/ keytab;
    it grants CONNECT with "HTTP/1.1 200"."""

    def __init__(self, realm):
        self.dir = tempfile.mkdtemp(prefix="squid-")
        os.chmod(self.dir, 0o777)
        port = free_port()
        config = os.path.join(self.dir, "squid.conf")
        with open(config, "w") as f:
            f.write("http_port 127.0.0.1:%d\n"
                    "pid_filename %s/squid.pid\n"
                    "access_log none\n"
                    "cache_log %s/cache.log\n"
                    "cache deny all\n"
                    "pinger_enable off\n"
                    "shutdown_lifetime 0 seconds\n"
                    "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s %s\n"
                    "auth_param negotiate children 2 startup=1\n"
                    "auth_param negotiate keep_alive on\n"
                    "acl authed proxy_auth REQUIRED\n"
                    "http_access allow authed\n"
                    "http_access deny all\n" % (port, self.dir, self.dir, SERVICE))
        super().__init__(["/usr/sbin/squid", "-N", "-f", config], acceptor_env(realm), port,
                         "squid")


class Apache(Server):
    """Apache httpd as a forward proxy (mod_proxy_connect) whose proxy requests need
    mod_auth_gssapi: Negotiate with Kerberos from the HTTP/ keytab or NTLMSSP (gss-ntlmssp, its
    users in the file NTLM_USER_FILE names). It grants CONNECT with "HTTP/1.0 200". Without
    keep_alive it closes each connection after its answer, a 407 included. `mechs` are the
    mechanisms its Negotiate takes (with ntlmssp among them it offers NTLM as well). Its access
    log records each request's Proxy-Authorization line as Apache received it. With `basic` it
    offers Basic as well (GssapiBasicAuth: the password checked against the realm); with
    `allowed` its policy grants only those users, and refuses any other it authenticates."""

    def __init__(self, realm, keep_alive=True, mechs=("krb5", "ntlmssp"), basic=False,
                 allowed=None):
        self.dir = tempfile.mkdtemp(prefix="apache-")
        os.chmod(self.dir, 0o755)
        port = free_port()
        users = os.path.join(self.dir, "ntlm_users")
        with open(users, "w") as f:
            f.write("%s:%s:%s\n" % (DOMAIN, USER, PASSWORD))
        os.chmod(users, 0o644)
        modules = "/usr/lib/apache2/modules/"
        config = os.path.join(self.dir, "httpd.conf")
        loads = ["mpm_event", "authn_core", "authz_core", "authz_user", "auth_gssapi", "proxy",
                 "proxy_connect"]
        with open(config, "w") as f:
            f.write("ServerRoot %s\n"
                    "ServerName %s\n"
                    "Listen 127.0.0.1:%d\n"
                    "PidFile %s/httpd.pid\n"
                    "DefaultRuntimeDir %s\n"
                    "Mutex file:%s default\n"
                    "ErrorLog %s/error.log\n"
                    "LogLevel info\n"
                    "User nobody\n"
                    "Group nogroup\n"
                    "KeepAlive %s\n"
                    "LogFormat \"%%r|%%{Proxy-Authorization}i|%%>s\" authorization\n"
                    "CustomLog %s/access.log authorization\n"
                    % (self.dir, PROXY_HOST, port, self.dir, self.dir, self.dir, self.dir,
                       "On" if keep_alive else "Off", self.dir))
            for name in loads:
                f.write("LoadModule %s_module %smod_%s.so\n" % (name, modules, name))
            f.write("ProxyRequests On\n"
                    "AllowCONNECT 1024-65535\n"
                    "<Proxy \"*\">\n"
                    "  AuthType GSSAPI\n"
                    "  AuthName \"Corp proxy\"\n"
                    "  GssapiConnectionBound On\n")
            for mech in mechs:
                f.write("  GssapiAllowedMech %s\n" % mech)
            if basic:
                f.write("  GssapiBasicAuth On\n")
            f.write("  Require %s\n"
                    "</Proxy>\n" % ("user " + " ".join(allowed) if allowed else "valid-user"))
        super().__init__(["/usr/sbin/apache2", "-DFOREGROUND", "-f", config],
                         acceptor_env(realm, NTLM_USER_FILE=users), port, "apache2")

    def authorizations(self):
        """The Proxy-Authorization value of every request Apache has finished, in order ("-"
        for none)."""
        path = os.path.join(self.dir, "access.log")
        if not os.path.exists(path):
            return []
        with open(path, errors="replace") as f:
            return [line.rstrip("\n").split("|")[1] for line in f if "|" in line]

    def error_log(self):
        with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
            return f.read()


HERE = os.path.dirname(os.path.abspath(__file__))


def ntlm_reference_client(port, target, scheme, password, user=USER):
    """Runs the NTLM reference client (python3-ntlm-auth) through the proxy on port: the status
    lines it saw, and whether the tunnel was granted."""
    env = dict(os.environ, OPENSSL_CONF=os.path.join(HERE, "openssl_legacy.cnf"))
    result = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "ntlm_client.py"), PROXY_HOST,
                             str(port), target, scheme, DOMAIN, user, password],
                            env=env, capture_output=True, text=True, timeout=30)
    return result.stdout.splitlines(), result.returncode == 0

#!/usr/bin/python3
"""A reference client of the NTLM proxy scheme (python3-ntlm-auth, independent of the program and of
GSS-API): asks PROXY_HOST:PORT for a tunnel to TARGET with CONNECT, answering the 407's challenge
under SCHEME ("NTLM", or "Negotiate" carrying raw NTLMSSP) with DOMAIN\\USER and PASSWORD, all on
one connection. Prints each answer's status line; exits 0 when the tunnel was granted.

    ntlm_client.py PROXY_HOST PORT TARGET SCHEME DOMAIN USER PASSWORD

The NT hash is MD4, which OpenSSL 3 keeps in its legacy provider: run it with an OPENSSL_CONF
that activates that provider.
"""
import base64
import re
import socket
import sys

from ntlm_auth.ntlm import NtlmContext

from enterprise import read_answer


def main():
    host, port, target, scheme, domain, user, password = sys.argv[1:]
    context = NtlmContext(user, password, domain, "CLIENT", ntlm_compatibility=3)
    token = context.step()
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        for _ in range(2):
            sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: %s %s\r\n\r\n"
                          % (target, target, scheme, base64.b64encode(token).decode())).encode())
            lines = read_answer(sock)
            if not lines:
                print("closed", flush=True)
                return 1
            print(lines[0], flush=True)
            if " 200 " in lines[0] + " ":
                return 0
            challenges = [re.match(r"(?i)proxy-authenticate: *%s +(\S+)" % scheme, line)
                          for line in lines[1:]]
            challenge = next((c for c in challenges if c), None)
            if not challenge:
                return 1
            token = context.step(base64.b64decode(challenge.group(1)))
    return 1


if __name__ == "__main__":
    sys.exit(main())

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
            head = read_answer(sock)
            if not head:
                print("closed", flush=True)
                return 1
            status = head.split("\r\n", 1)[0]
            print(status, flush=True)
            if " 200 " in status + " ":
                return 0
            challenge = re.search(r"(?im)^proxy-authenticate: *%s +(\S+)" % scheme, head)
            if not challenge:
                return 1
            token = context.step(base64.b64decode(challenge.group(1)))
    return 1


if __name__ == "__main__":
    sys.exit(main())

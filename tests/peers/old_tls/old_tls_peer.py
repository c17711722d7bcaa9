#!/usr/bin/python3
"""A TLS server of a stack from before TLS 1.3: it speaks one version, 1.0 or 1.1, through
OpenSSL's fixed-version method, which answers any client hello with a server hello of that
version (as such stacks do) instead of refusing it with an alert. Prints "READY <port>" once it
listens, then takes handshakes until it is ended.

Usage: old_tls_peer.py --version 1.0|1.1 --cert PEM --key PEM [--port N]
"""
import argparse
import socket
import ssl
import warnings


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", choices=["1.0", "1.1"], required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    with warnings.catch_warnings():
        # The fixed-version methods are deprecated: they are what this peer is for.
        warnings.simplefilter("ignore", DeprecationWarning)
        method = ssl.PROTOCOL_TLSv1 if args.version == "1.0" else ssl.PROTOCOL_TLSv1_1
        ctx = ssl.SSLContext(method)
    # TLS 1.0 and 1.1 need ciphers and signatures of security level 0.
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    ctx.load_cert_chain(args.cert, args.key)
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(4)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()

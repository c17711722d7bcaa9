#!/usr/bin/python3
"""Writes the seed corpus of the transport fuzz targets: plain-HTTP replies carrying packages
(built with the independent golden writer of tests/update/kzo), proxy replies of every kind and
server-list texts.

Usage: make_corpus.py OUTPUT_DIR   (writes one folder per target under OUTPUT_DIR)
"""
import base64
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../tests/update/kzo"))
import make_golden as g  # noqa: E402


def http(body, length=None, head=b"HTTP/1.1 200 OK\r\n"):
    if length is None:
        length = len(body)
    return head + b"Content-Type: application/octet-stream\r\nContent-Length: " + \
        str(length).encode() + b"\r\n\r\n" + body


def main():
    out = sys.argv[1]
    version = g.VERSION
    package = g.package([
        g.Obj(b"KZOR", b"KZO Response", version, b"", b"PEER_IP=192.0.2.7\r\n\r\n"),
        g.Obj(b"QOBI", b"list", version, b"00000000", b"Address=192.0.2.1:443|TimeZone=1\n"),
    ])
    empty = g.package([])
    credential = base64.b64encode(b"fuzzuser:fuzzpass")
    request = (b"CONNECT update.example.test:443 HTTP/1.1\r\nHost: update.example.test\r\n"
               b"Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic " + credential +
               b"\r\nContent-Length: 0\r\n\r\n")
    # The first NTLM message gss-ntlmssp makes for the user (it carries no name, so it is the
    # same on every host), and a challenge (type 2) message laid out from MS-NLMP 2.2.1.2 with
    # Python's struct, as tests/update/proxy/auth_scripts.h gives it.
    negotiate = b"TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAgAAAAAADw=="
    challenge = (b"TlRMTVNTUAACAAAACAAIADgAAAAFgoniAQIDBAUGBwgAAAAAAAAAACoAKgBAAAAABgIAAAAAAA9DAE8AUgBQ"
                 b"AAIACABDAE8AUgBQAAEACgBQAFIATwBYAFkABwAIAAAAAAAAAAAAAAAAAA==")
    refusal = b"HTTP/1.1 407 Proxy Authentication Required\r\n"
    v4 = b"\x7f\x00\x00\x01\x00\x50"
    name = bytes([11]) + b"example.net" + b"\x01\xbb"
    seeds = {
        "http_reply": {
            "package": http(package),
            "empty_package": http(empty),
            "lower_case_length": http(package).replace(b"Content-Length", b"content-length"),
            "no_length": b"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n",
            "zero_length": http(b"", 0),
            "short_body": http(package[:40], len(package)),
            "bad_checksum": http(package[:60] + b"\0\0\0\0" + package[64:]),
            "bare_newlines": b"HTTP/1.1 200 OK\nContent-Length: 64\n\r\n\r\n" + empty,
            "lone_lf": b"HTTP/1.1 200 OK\nContent-Length: 64\n\n" + empty,
            "lone_cr": b"HTTP/1.1 200 OK\r\nServer: x\rContent-Length: 64\r\n\r\n" + empty,
            "folded_length": b"HTTP/1.1 200 OK\r\nContent-Length:\r\n 64\r\n\r\n" + empty,
            "length_short": http(package, len(package) - 1),
            "length_long": http(package, len(package) + 1),
            "huge_length": http(empty, 99999999999),
        },
        "connect_reply": {
            "granted": b"HTTP/1.1 200 Connection established\r\n\r\n",
            "granted_headers": b"HTTP/1.1 200 OK\r\nVia: 1.1 p\r\nProxy-Agent: x\r\n\r\nextra",
            "http10": b"HTTP/1.0 200 Connection established\r\n\r\n",
            "http10_204": b"HTTP/1.0 204 No Content\r\n\r\n",
            "redirect": b"HTTP/1.1 302 Found\r\nLocation: http://p/\r\n\r\n",
            "http2": b"HTTP/2 200\r\n\r\n",
            "refused": b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                       b"Proxy-Authenticate: Basic realm=\"p\"\r\n\r\n",
            "echo": request,
            "echo_granted": b"HTTP/1.1 200 OK\r\n" + request[request.index(b"Host"):],
            "quoted": b"HTTP/1.1 400 Bad\r\n\r\n<pre>fuzzuser:fuzzpass " + credential + b"</pre>",
            "folded": b"HTTP/1.1 200 OK\r\nAuthorization: Basic\r\n " + credential + b"\r\n\r\n",
            "unterminated": b"HTTP/1.1 200 OK\r\nX: y\r\n",
            # Lines ended by LF alone, and a LF after a CR LF: the header ends at that empty line.
            "lone_lf": b"HTTP/1.1 200 OK\nVia: 1.1 p\n\n",
            "cr_lf_lf": b"HTTP/1.1 200 OK\r\nX: y\r\n\n",
            # A bare CR is a space within its line: a status of 220, a 407, a challenge's token.
            "bare_cr_status": b"HTTP/1.1\r220 OK\nVia: 1.1 p\n\n",
            "bare_cr_challenge": b"HTTP/1.1\r407 x\r\nProxy-Authenticate: NTLM\r\n"
                                 b"Content-Length: 0\r\n\r\n" +
                                 refusal + b"Proxy-Authenticate: NTLM\r" + challenge +
                                 b"\r\nServer: " + challenge + b"\r\nContent-Length: 0\r\n\r\n"
                                 b"HTTP/1.1 200 OK\r\n\r\n",
            # A name given as a scheme that holds the token of another challenge of the 407.
            "token_in_scheme_name": b"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n"
                                    b"Proxy-Authenticate: NTLM TlRMTVNTUAACAAAACAAIADgAAAA\r\n"
                                    b"Proxy-Authenticate: NTLM x, "
                                    b"TlRMTVNTUAACAAAACAAIADgAAAAFgoniAQIDBAUG\r\n"
                                    b"Content-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
            # The proxy repeats the password, the client's NTLM message and its own challenge.
            "password_echo": refusal + b"Proxy-Authenticate: Basic\r\nServer: fuzzpass\r\n"
                             b"Content-Length: 0\r\n\r\n",
            "ntlm_echo": refusal + b"Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n" +
                         refusal + b"Proxy-Authenticate: NTLM " + challenge + b"\r\nServer: " +
                         negotiate + b"\r\nVia: 1.1 " + challenge.lower() +
                         b"\r\nContent-Length: 0\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nVia: " + negotiate + b"\r\n\r\n",
        },
        "socks4_reply": {
            "granted": b"\x00\x5a" + bytes(6),
            "rejected": b"\x00\x5b" + bytes(6),
            "identd": b"\x00\x5c" + bytes(6),
            "version": b"\x04\x5a" + bytes(6),
            "short": b"\x00\x5a\x00",
        },
        "socks5_reply": {
            "no_auth_v4": b"\x05\x00" + b"\x05\x00\x00\x01" + v4,
            "auth_v4": b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x01" + v4,
            "auth_refused": b"\x05\x02" + b"\x01\x01",
            "name": b"\x05\x00" + b"\x05\x00\x00\x03" + name,
            "v6": b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(16) + b"\x00\x50",
            "unknown_type": b"\x05\x00" + b"\x05\x00\x00\x07" + b"\x00\x50",
            "refused": b"\x05\x00" + b"\x05\x05\x00\x01" + v4,
            "no_method": b"\x05\xff",
            "version": b"\x04\x00",
            "short_name": b"\x05\x00" + b"\x05\x00\x00\x03\x0bexam",
        },
        "server_list": {
            "list": b"Address=192.0.2.1:8890|TimeZone=-5\nAddress=b.example.test|TimeZone=2\n",
            "crlf": b"Address=:443\r\r\nAddress=b|TimeZone=+8\r\n",
            "odd": b"|=|==\nAddress=h:|TimeZone=99999999999\n\nTimeZone=-\nAddress=x:y:z",
        },
    }
    for target, files in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for file_name, data in files.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()

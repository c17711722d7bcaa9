#!/usr/bin/python3
"""Address-echo stand-in: answers every GET over TLS with the bytes of BODY_FILE and the status
in STATUS_FILE (200 when absent). Usage: echo_server.py CERT KEY PORT BODY_FILE STATUS_FILE READY_FILE"""
import http.server
import os
import ssl
import sys

cert, key, port, body_file, status_file, ready_file = sys.argv[1:7]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(body_file, 'rb') as f:
            body = f.read()
        status = 200
        if os.path.exists(status_file):
            with open(status_file) as f:
                status = int(f.read().strip())
        self.send_response(status)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', int(port)), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(ready_file, 'w') as f:
    f.write('ready')
server.serve_forever()

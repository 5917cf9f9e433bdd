#!/usr/bin/python3
"""A stand-in https server for resource tests, run inside a network namespace.

    https_standin.py CERT KEY LOG

Listens on port 443 of every address of the namespace, prints "ready" once it does, and
appends "{local address} {path}" for every request to LOG. Routes:
  /redirect/{target}  302 to the rest of the path, as given ("https://10.0.0.1/x", "/x")
  /slow               waits 30 s before answering
  /hold               waits until a file named "release" exists beside LOG (at most 60 s)
  /big                a JSON array of about 1 MiB
  /status/{code}      that status with a JSON body
  /text               a body that is not JSON
  anything else       {"path": path and query as received, "items": [{"name": "a"}, {"name": "b"}]}
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

cert, key, log_path = sys.argv[1:4]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json", extra=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with log_lock, open(log_path, "a") as log:
            log.write(f"{self.connection.getsockname()[0]} {self.path}\n")
        if self.path.startswith("/redirect/"):
            self.send(302, "", "text/plain", [("Location", unquote(self.path[len("/redirect/"):]))])
        elif self.path == "/slow":
            time.sleep(30)
            self.send(200, "[]")
        elif self.path == "/hold":
            release = os.path.join(os.path.dirname(log_path), "release")
            for _ in range(600):
                if os.path.exists(release):
                    break
                time.sleep(0.1)
            self.send(200, "[]")
        elif self.path == "/big":
            self.send(200, json.dumps(["x" * 1000] * 1000))
        elif self.path.startswith("/status/"):
            self.send(int(self.path[len("/status/"):]), '{"message":"no"}')
        elif self.path == "/text":
            self.send(200, "hello", "text/plain")
        else:
            self.send(200, json.dumps({"path": self.path, "items": [{"name": "a"}, {"name": "b"}]}))


server = ThreadingHTTPServer(("0.0.0.0", 443), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()

#!/usr/bin/python3
"""Stand-in for the token verification service (HTTP or HTTPS).

Run:  /usr/bin/python3 stub_verifier.py [--port 0] [--cert C --key K] [--record FILE]
Prints "LISTEN <port>" once it accepts connections.

The answer is chosen per request by the query parameters of the request target, so a
WebSocket client picks it through the path it opens on the gateway (the gateway appends the
client's target to the configured verification path):

  mode=ok (default)  200 {"host": host, "port": port, "ssl_target": ssl, "proto": proto}
                     host (127.0.0.1), port (0), ssl (0/1), proto (left out when not given);
                     body=TEXT replaces the whole JSON body
  mode=refuse        status (401), reason (standard phrase), hdr=Name:Value (repeatable), body
  mode=redirect      code (302); loc=TEXT raw Location, else to=BASE (own base URL) + "/r";
                     count=N: only the first N hits of chain=KEY (default: the target without
                     count) redirect, later hits answer as mode=ok
  mode=slow          delay=SECONDS (1), then as mode=ok
  mode=dead          reads the request and never answers (holds the connection)
  mode=big           200 with a body of size=N bytes
With --never-redirect, mode=redirect answers as mode=ok (the far end of a cross-host redirect).
Any mode may be preceded by interim answers: interim=CODE[xCOUNT] (repeatable) writes COUNT
(1) answers "HTTP/1.1 CODE ..." without body (103 carries a Link field), each followed by a
pause of gap=SECONDS (0).

Every request is recorded; GET /_requests returns them as a JSON list of
{"method", "target", "version", "headers": [[name, value], ...], "body"}, GET /_reset forgets them.
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Stub(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The default queue of 5 leaves a burst of clients waiting for SYN retries; the kernel
    # caps this at net.core.somaxconn.
    request_queue_size = socket.SOMAXCONN

    def __init__(self, addr, tls_context, never_redirect, record_file):
        super().__init__(addr, Handler)
        self.tls_context = tls_context
        self.never_redirect = never_redirect
        self.record_file = record_file
        self.lock = threading.Lock()
        self.requests = []
        self.chains = {}

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            # The handshake runs in the handler thread, so a silent client blocks nobody.
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def base_url(self):
        scheme = "https" if self.tls_context is not None else "http"
        host, port = self.server_address[:2]
        return "%s://%s:%d" % (scheme, host if ":" not in host else "[%s]" % host, port)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path == "/_requests":
            with self.server.lock:
                self.reply(200, None, [("Content-Type", "application/json")],
                           json.dumps(self.server.requests))
            return
        if self.path == "/_reset":
            with self.server.lock:
                self.server.requests.clear()
                self.server.chains.clear()
            self.reply(200, None, [], "")
            return
        self.verify()

    do_POST = do_GET

    def do_PUT(self):
        self.verify()

    def verify(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        record = {"method": self.command, "target": self.path, "version": self.request_version,
                  "headers": [[k, v] for k, v in self.headers.items()], "body": body}
        with self.server.lock:
            self.server.requests.append(record)
            if self.server.record_file:
                with open(self.server.record_file, "a") as f:
                    f.write(json.dumps(record) + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        arg = lambda name, default=None: query.get(name, [default])[-1]
        mode = arg("mode", "ok")
        for item in query.get("interim", []):
            code, _, count = item.partition("x")
            for _ in range(int(count or "1")):
                self.interim(int(code))
                time.sleep(float(arg("gap", "0")))

        if mode == "redirect" and not self.server.never_redirect:
            count = arg("count")
            chain = arg("chain", self.path)
            with self.server.lock:
                hits = self.server.chains.get(chain, 0) + 1
                self.server.chains[chain] = hits
            if count is None or hits <= int(count):
                location = arg("loc")
                if location is None:
                    location = arg("to", self.server.base_url()) + "/r"
                headers = [] if arg("noloc") else [("Location", location)]
                self.reply(int(arg("code", "302")), None, headers, "")
                return
            mode = "ok"
        if mode == "slow":
            time.sleep(float(arg("delay", "1")))
            mode = "ok"
        if mode == "dead":
            self.hold()
            return
        if mode == "refuse":
            headers = []
            for item in query.get("hdr", []):
                name, _, value = item.partition(":")
                headers.append((name.strip(), value.strip()))
            self.reply(int(arg("status", "401")), arg("reason"), headers, arg("body", ""))
            return
        if mode == "big":
            self.reply(200, None, [("Content-Type", "application/json")], "x" * int(arg("size", "0")))
            return
        body = arg("body")
        if body is None:
            answer = {"host": arg("host", "127.0.0.1"), "port": int(arg("port", "0")),
                      "ssl_target": arg("ssl", "0") in ("1", "true")}
            if arg("proto") is not None:
                answer["proto"] = arg("proto")
            body = json.dumps(answer)
        self.reply(200, None, [("Content-Type", "application/json")], body)

    def reply(self, status, reason, headers, body):
        data = body.encode("utf-8")
        self.send_response_only(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def interim(self, status):
        reason = self.responses.get(status, ("Interim",))[0]
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        if status == 103:
            head += "Link: </style.css>; rel=preload; as=style\r\n"
        self.wfile.write((head + "\r\n").encode("latin-1"))
        self.wfile.flush()

    def hold(self):
        # Never answer; return once the peer goes away (or after two minutes).
        self.connection.settimeout(1.0)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(4096):
                    break
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                break
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description="token verification stub")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--record", help="also append each request as a JSON line to this file")
    parser.add_argument("--never-redirect", action="store_true")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    if ":" in args.host:
        Stub.address_family = socket.AF_INET6
    server = Stub((args.host, args.port), context, args.never_redirect, args.record)
    print("LISTEN %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

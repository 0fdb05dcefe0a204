#!/usr/bin/python3
"""Memory that many connections at once can make the gateway hold, each within the read bounds.

  /usr/bin/python3 bench/held_memory.py [--gateway build/palinor-gateway] [--connections 600]

For each shape a fresh gateway is started (one gateway port whose verification service takes
the request and never answers, and a management port); --connections connections are opened
at once, each sends the shape and then waits. When the gateway's resident size has settled,
the table shows how many of the connections the gateway had closed, and the growth of its
resident size (VmRSS) over the size before the connections, divided by the connections. The
goal is at most 64 KiB per connection. Use a Release build: the sanitizer build's own
bookkeeping inflates the figures.

Shapes:
- idle: a connection that sends nothing (for comparison);
- tiny fields, body to come: a header of as many "a:" fields as 8192 bytes hold, with
  Content-Length 1 and no body yet, on a gateway port and on the management port;
- upgrade, tiny fields and trailer: an upgrade whose 8 KB header is filled with "a:" fields,
  with a chunked body whose trailer holds 16 KB of "a:" fields; the service is slow;
- upgrade, fields at the bound and trailer: the largest shape within the field bound, an
  upgrade whose header holds 90 fields in 8 KB (x-pnor- fields, which go to the service too)
  and a trailer of 10 fields in 15 KB; the service is slow; and the same with a body of 8 KiB.
"""
import argparse
import os
import resource
import socket
import sys
import threading
import time

from bench_gateway import LOOPBACK, started_gateway, status_kib

GOAL_KIB = 64
HEADER_LIMIT = 8192
UPGRADE = ("GET /t HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def tiny_fields(head, end):
    """head, then as many "a:" fields as keep the header within HEADER_LIMIT, then end."""
    room = HEADER_LIMIT - len(head) - len(end)
    return head + "a:\r\n" * (room // 4) + end


def filled(count, size, name):
    """count fields "<name>N: vvv" of about size bytes in all."""
    value = max(1, size // count - len(name) - 10)
    return "".join(f"{name}{i}: {'v' * value}\r\n" for i in range(count))


def shapes():
    body_to_come = tiny_fields("GET / HTTP/1.1\r\nContent-Length: 1\r\n", "\r\n")
    mgt_body_to_come = tiny_fields("GET /api/health HTTP/1.1\r\nContent-Length: 1\r\n", "\r\n")
    upgrade_trailer = (tiny_fields(UPGRADE + "Transfer-Encoding: chunked\r\n", "\r\n") + "0\r\n" +
                       "a:\r\n" * (16000 // 4) + "\r\n")
    at_bound = (UPGRADE + "Transfer-Encoding: chunked\r\n" + filled(84, 7600, "x-pnor-f") + "\r\n" + "0\r\n" +
                filled(10, 15000, "t") + "\r\n")
    with_body = (UPGRADE + "Transfer-Encoding: chunked\r\n" + filled(84, 7600, "x-pnor-f") + "\r\n" +
                 "2000\r\n" + "b" * 8192 + "\r\n0\r\n" + filled(10, 15000, "t") + "\r\n")
    return [
        ("idle", "gateway port", ""),
        ("tiny fields, body to come", "gateway port", body_to_come),
        ("tiny fields, body to come", "management port", mgt_body_to_come),
        ("upgrade, tiny fields and trailer", "gateway port", upgrade_trailer),
        ("upgrade, fields at the bound and trailer", "gateway port", at_bound),
        ("the same with an 8 KiB body", "gateway port", with_body),
    ]


class SlowService(threading.Thread):
    """Verification service that takes every connection and never answers."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.create_server((LOOPBACK, 0), backlog=4096)
        self.port = self.listener.getsockname()[1]
        self.held = []

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


def closed_by_peer(sock):
    """True when the gateway has closed this connection (the bytes it sent are drained)."""
    try:
        while True:
            data = sock.recv(65536, socket.MSG_DONTWAIT)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def measure(gateway, port_kind, shape, connections):
    service = SlowService()
    service.start()
    socks = []
    try:
        with started_gateway(gateway, service.port, port_kind) as (proc, port):
            try:
                before = status_kib(proc.pid, "VmRSS")
                data = shape.encode()
                for _ in range(connections):
                    sock = socket.create_connection((LOOPBACK, port))
                    if data:
                        sock.sendall(data)
                    socks.append(sock)
                # Settled: the same size twice in a row, 0.5 s apart (at most 15 s).
                last = -1
                for _ in range(30):
                    time.sleep(0.5)
                    now = status_kib(proc.pid, "VmRSS")
                    if now == last:
                        break
                    last = now
                after = status_kib(proc.pid, "VmRSS")
                closed = sum(closed_by_peer(s) for s in socks)
            finally:
                for sock in socks:
                    sock.close()
    finally:
        service.close()
    return closed, max(0, after - before) / connections, len(service.held)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gateway", default=os.path.join(root, "build", "palinor-gateway"))
    parser.add_argument("--connections", type=int, default=600)
    args = parser.parse_args()
    # Each connection takes a descriptor here and one or two in the gateway, which inherits the limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"{args.connections} connections at once")
    print(f"{'shape':<42}{'reader':<18}{'bytes':>7}{'closed':>8}{'to service':>12}{'KiB/conn':>10}")
    worst = 0.0
    for name, port_kind, shape in shapes():
        closed, growth, to_service = measure(args.gateway, port_kind, shape, args.connections)
        worst = max(worst, growth)
        print(f"{name:<42}{port_kind:<18}{len(shape):>7}{closed:>8}{to_service:>12}{growth:>10.1f}", flush=True)
    verdict = "met" if worst <= GOAL_KIB else "missed"
    print(f"largest growth {worst:.1f} KiB per connection; goal <= {GOAL_KIB} KiB {verdict}")
    return 0 if worst <= GOAL_KIB else 1


if __name__ == "__main__":
    sys.exit(main())

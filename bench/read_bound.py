#!/usr/bin/python3
"""Memory of the gateway while one connection pours an HTTP message that never ends.

  /usr/bin/python3 bench/read_bound.py [--gateway build/palinor-gateway] [--mib 128]

For each HTTP reader of the gateway (a client's request on a gateway port, the verification
service's answer, a request on the management port) and each endless shape (a chunk extension
after "1;", a trailer section after one chunk), a fresh gateway is started, one connection
pours up to --mib MiB into it, and the table shows how many bytes the gateway's side took
before it closed the connection (the socket buffers of both kernels included) and how much the gateway's resident memory grew (peak resident
size during the pour minus the resident size before it). The goal is a growth below 16 MiB.
Use a Release build: the sanitizer build's own bookkeeping inflates the figures.
"""
import argparse
import os
import socket
import sys
import threading

from bench_gateway import LOOPBACK, started_gateway, status_kib

GOAL_MIB = 16
UPGRADE = (b"GET /t HTTP/1.1\r\nHost: gw\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
SHAPES = {
    "chunk extension": (b"1;", b"a" * 65536),
    "trailer section": (b"1\r\nx\r\n0\r\n", (b"X-Trailer: " + b"v" * 100 + b"\r\n") * 580),
}


def pour(sock, head, filler, limit):
    """Sends head, then filler until the peer refuses or limit bytes went out; bytes sent."""
    sent = 0
    try:
        sock.sendall(head)
        sent = len(head)
        while sent < limit:
            piece = filler[:limit - sent]
            sock.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    return sent


class PouringService(threading.Thread):
    """Verification service: reads the request head of one connection, then pours."""

    def __init__(self, head, filler, limit):
        super().__init__(daemon=True)
        self.listener = socket.create_server((LOOPBACK, 0))
        self.port = self.listener.getsockname()[1]
        self.head, self.filler, self.limit = head, filler, limit
        self.sent = None

    def run(self):
        conn, _ = self.listener.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.sent = pour(conn, self.head, self.filler, self.limit)


def measure(gateway, reader, shape, limit):
    after_head, filler = SHAPES[shape]
    service = PouringService(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + after_head, filler, limit)
    service.start()
    with started_gateway(gateway, service.port, reader) as (proc, port):
        before = status_kib(proc.pid, "VmRSS")
        with socket.create_connection((LOOPBACK, port)) as sock:
            if reader == "verification answer":
                sock.sendall(UPGRADE + b"\r\n")
                sock.settimeout(90)
                try:
                    sock.recv(4096)  # the client's answer, after the exchange has ended
                except OSError:
                    pass
                service.join(90)
                taken = service.sent
            else:
                head = (UPGRADE if reader == "gateway port" else
                        b"GET /api/health HTTP/1.1\r\nHost: mgt\r\n")
                taken = pour(sock, head + b"Transfer-Encoding: chunked\r\n\r\n" + after_head, filler, limit)
        peak = status_kib(proc.pid, "VmHWM")
    return taken, max(0, peak - before) / 1024.0


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--gateway", default=os.path.join(root, "build", "palinor-gateway"))
    parser.add_argument("--mib", type=int, default=128, help="bytes poured at most per connection, MiB")
    args = parser.parse_args()
    limit = args.mib << 20
    print(f"{'reader':<22}{'endless':<18}{'bytes taken':>14}{'RSS growth MiB':>16}")
    worst = 0.0
    for reader in ("gateway port", "verification answer", "management port"):
        for shape in SHAPES:
            taken, growth = measure(args.gateway, reader, shape, limit)
            worst = max(worst, growth)
            print(f"{reader:<22}{shape:<18}{taken if taken is not None else '-':>14}{growth:>16.1f}", flush=True)
    verdict = "met" if worst < GOAL_MIB else "missed"
    print(f"largest growth {worst:.1f} MiB; goal < {GOAL_MIB} MiB {verdict}")
    return 0 if worst < GOAL_MIB else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Tunnel target that shows how a connection ends (TCP or TLS).

Run:  /usr/bin/python3 end_target.py --mode MODE [--port 0] [--cert C --key K] [--size N]
Prints "LISTEN <port>", then "ACCEPT <n>" for every connection and, when it ends,
"END <n> bytes=<read> sha=<sha256 of what was read> how=<eof|reset|error>".

Modes (what every connection does):
  chatty     keeps sending 1 KiB every 2 ms while reading slowly (4 KiB per 4 ms) until the
             peer's end of stream, then closes
  deaf       as chatty, but at the peer's end it prints "EOF <n>", keeps sending and never
             closes
  halfclose  sends --size bytes (byte i is i % 251), shuts down its sending side and keeps
             reading until the peer's end, then closes
  close      sends --size bytes (byte i is i % 251), then closes
  reset      sends --size bytes, waits 300 ms, then closes with a reset (SO_LINGER 0)
  drop       closes at once after the accept
  once       stops listening at its first accept (later connects are refused), sends --size
             bytes, then closes
  hold       sends --size bytes, keeps the connection --hold seconds, then closes; every
             connection after the first also prints "GAP <n> ms=<time since the previous one
             ended>" at its accept
  stall      takes connections with a small receive buffer (--rcvbuf); reads --size bytes,
             then no more; once neither its unread bytes nor the bytes the peer's kernel still
             holds for it have changed for a second it prints
             "HELD <n> read=<bytes read> unread=<bytes in its receive queue> unsent=<bytes
             queued on the peer's side>" and closes with a reset (SO_LINGER 0)
  silenthalf reads nothing; after --delay seconds it ends its sending side (TCP: FIN, TLS:
             close_notify), then reads until the peer's end
  truncate   reads until the peer's end (TCP: FIN, TLS: close_notify), then closes its TCP
             connection at once: on TLS without a close_notify of its own
  mute       (TCP only) takes its first connection, then fills its own listen queue (backlog 0)
             with a connection of its own, so that later connects get no answer: the kernel
             drops their SYNs. Prints "MUTE yes" when a connect of its own then got no answer
             within half a second ("MUTE no" otherwise). Closes the first connection after
             --delay seconds; --hold seconds later it empties its queue and reads every later
             connection until the peer's end
  pour       sends --size bytes (byte i is i % 251) as fast as the peer takes them while it
             reads; at the peer's end of stream it stops sending and closes (--size 0: it only
             reads)
  answer     (TLS only) reads until the peer's close_notify, then sends --size bytes (byte i
             is i % 251; 0: none) and its own close_notify and prints "ANSWER <n> version=<TLS
             version> bytes=<read> sha=<sha256 of what was read>"; keeps its TCP connection
             open for --hold seconds, then closes
  linger     (TLS only) as answer, but without a close_notify: it sends the --size bytes in
             one record (with --plain: as they are, outside TLS, which makes no valid record)
             and prints "SENT <n> ..." with the same fields; then it stays silent with its TCP
             connection open for --hold seconds

--tls12 limits a TLS target to TLS 1.2 (TLS 1.3 otherwise).
"""
import argparse
import asyncio
import functools
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time


@functools.lru_cache(maxsize=4)
def pattern(size):
    block = bytes(i % 251 for i in range(251))
    return (block * (size // 251 + 1))[:size]


async def main():
    parser = argparse.ArgumentParser(description="tunnel end target")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--mode", required=True,
                        choices=["chatty", "deaf", "halfclose", "close", "reset", "drop", "once", "hold",
                                 "stall", "silenthalf", "truncate", "mute", "pour", "answer", "linger"])
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--hold", type=float, default=2.0)
    parser.add_argument("--rcvbuf", type=int, default=4096)
    parser.add_argument("--delay", type=float, default=1.5)
    parser.add_argument("--tls12", action="store_true")
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls12:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
    if args.mode == "silenthalf":
        await asyncio.to_thread(silent_half, args, context)
        return
    if args.mode == "truncate":
        await asyncio.to_thread(truncate, args, context)
        return
    if args.mode == "mute":
        await asyncio.to_thread(mute, args)
        return
    if args.mode in ("answer", "linger"):
        await asyncio.to_thread(answer, args, context)
        return

    accepted = 0
    listening = []
    last_end = None

    async def read_all(reader, state, slow):
        while True:
            data = await reader.read(4096)
            if not data:
                return
            state["bytes"] += len(data)
            state["sha"].update(data)
            if slow:
                await asyncio.sleep(0.004)

    async def chatter(writer, state):
        chunk = os.urandom(1024)
        try:
            while not state["stop"]:
                writer.write(chunk)
                await writer.drain()
                await asyncio.sleep(0.002)
        except (ConnectionError, ssl.SSLError, RuntimeError):
            pass

    async def pour(writer):
        data = memoryview(pattern(args.size))
        try:
            for at in range(0, args.size, 65536):
                writer.write(data[at:at + 65536])
                await writer.drain()
        except (ConnectionError, ssl.SSLError, RuntimeError):
            pass

    async def serve(reader, writer):
        nonlocal accepted, last_end
        accepted += 1
        number = accepted
        print("ACCEPT %d" % number, flush=True)
        if args.mode == "once":
            listening[0].close()
        if args.mode == "hold" and last_end is not None:
            print("GAP %d ms=%d" % (number, (time.monotonic() - last_end) * 1000), flush=True)
        state = {"bytes": 0, "sha": hashlib.sha256(), "stop": False}
        how = "eof"
        sender = None
        try:
            if args.mode == "drop":
                pass
            elif args.mode in ("chatty", "deaf"):
                sender = asyncio.ensure_future(chatter(writer, state))
                await read_all(reader, state, slow=True)
                if args.mode == "chatty":
                    state["stop"] = True
                else:
                    print("EOF %d" % number, flush=True)
                    await asyncio.Event().wait()
            elif args.mode == "pour":
                sender = asyncio.ensure_future(pour(writer))
                await read_all(reader, state, slow=False)
            else:
                writer.write(pattern(args.size))
                await writer.drain()
                if args.mode == "halfclose":
                    writer.write_eof()
                    await read_all(reader, state, slow=False)
                elif args.mode == "reset":
                    await asyncio.sleep(0.3)
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    how = "abort"
                elif args.mode == "hold":
                    await asyncio.sleep(args.hold)
        except ConnectionResetError:
            how = "reset"
        except (ConnectionError, ssl.SSLError) as e:
            how = "error:%s" % type(e).__name__
        finally:
            state["stop"] = True
            if sender is not None:
                sender.cancel()
            print("END %d bytes=%d sha=%s how=%s" % (number, state["bytes"], state["sha"].hexdigest(), how),
                  flush=True)
            writer.close()
            last_end = time.monotonic()

    if args.mode == "stall":
        await serve_stalling(args)
        return
    server = await asyncio.start_server(serve, args.host, args.port, ssl=context)
    listening.append(server)
    print("LISTEN %d" % server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


def queue_sizes(sock):
    """Bytes waiting in the socket's receive queue and bytes the peer's kernel still holds for
    it (accepted from the peer's writes, not yet acknowledged), from the kernel's TCP table."""
    def key(address):
        return "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(address[0]))[0], address[1])

    mine, peer = key(sock.getsockname()), key(sock.getpeername())
    unread = unsent = -1
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            tx, rx = (int(v, 16) for v in fields[4].split(":"))
            if (fields[1], fields[2]) == (mine, peer):
                unread = rx
            elif (fields[1], fields[2]) == (peer, mine):
                unsent = tx
    return unread, unsent


async def serve_stalling(args):
    # Raw sockets: a stream reader would read ahead of what the mode counts as read.
    loop = asyncio.get_running_loop()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    listener.bind((args.host, args.port))
    listener.listen()
    listener.setblocking(False)
    print("LISTEN %d" % listener.getsockname()[1], flush=True)

    async def stall(sock, number):
        read = 0
        sha = hashlib.sha256()
        how = "abort"
        try:
            while read < args.size:
                data = await loop.sock_recv(sock, min(65536, args.size - read))
                if not data:
                    how = "eof"
                    return
                read += len(data)
                sha.update(data)
            # The peer's writes stop once both queues are full; 20 s bound.
            held, steady = None, 0
            for _ in range(400):
                await asyncio.sleep(0.05)
                now = queue_sizes(sock)
                steady = steady + 1 if now == held else 0
                held = now
                if steady == 20:
                    break
            print("HELD %d read=%d unread=%d unsent=%d" % (number, read, held[0], held[1]), flush=True)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except ConnectionError as e:
            how = "error:%s" % type(e).__name__
        finally:
            print("END %d bytes=%d sha=%s how=%s" % (number, read, sha.hexdigest(), how), flush=True)
            sock.close()

    accepted = 0
    running = set()
    while True:
        sock, _ = await loop.sock_accept(listener)
        sock.setblocking(False)
        accepted += 1
        print("ACCEPT %d" % accepted, flush=True)
        task = asyncio.ensure_future(stall(sock, accepted))
        running.add(task)
        task.add_done_callback(running.discard)


class Tally:
    """What one connection read, and how it ended."""

    def __init__(self):
        self.count = 0
        self.sha = hashlib.sha256()
        self.how = "eof"

    def add(self, data):
        self.count += len(data)
        self.sha.update(data)


def serve_blocking(args, connection):
    """Blocking, a thread per connection, for what asyncio cannot do with TLS: connection(sock,
    tally) runs for every accepted socket; its END line follows however it ends."""
    listener = socket.create_server((args.host, args.port))
    print("LISTEN %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        threading.Thread(target=run_blocking, args=(sock, number, connection), daemon=True).start()


def run_blocking(sock, number, connection):
    print("ACCEPT %d" % number, flush=True)
    tally = Tally()
    tally.number = number
    try:
        connection(sock, tally)
    except ConnectionResetError:
        tally.how = "reset"
    except (ConnectionError, ssl.SSLError) as e:
        tally.how = "error:%s" % type(e).__name__
    finally:
        print("END %d bytes=%d sha=%s how=%s" % (number, tally.count, tally.sha.hexdigest(), tally.how),
              flush=True)
        sock.close()


def silent_half(args, context):
    """asyncio cannot end only the sending side of TLS."""
    serve_blocking(args, lambda sock, tally: silent_half_connection(sock, tally, context, args.delay))


def silent_half_connection(sock, tally, context, delay):
    if context is None:
        time.sleep(delay)
        sock.shutdown(socket.SHUT_WR)
        while data := sock.recv(65536):
            tally.add(data)
        return
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def step(call):
        # Runs call until it needs no more bytes from the peer; False at the TCP end.
        while True:
            try:
                return call()
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                data = sock.recv(65536)
                incoming.write(data) if data else incoming.write_eof()
    step(tls.do_handshake)
    sock.sendall(outgoing.read())
    time.sleep(delay)
    # The handshake's last receive may have brought records of data too. unwrap() goes
    # on to look for the peer's close_notify among what is buffered, and data found
    # there is a fatal error ("application data after close notify"): take it first.
    try:
        while data := tls.read(65536):
            tally.add(data)
    except ssl.SSLWantReadError:
        pass
    try:
        tls.unwrap()  # close_notify out; the peer's is not waited for
    except ssl.SSLWantReadError:
        pass
    sock.sendall(outgoing.read())
    try:
        while data := step(lambda: tls.read(65536)):
            tally.add(data)
    except ssl.SSLZeroReturnError:
        pass


def truncate(args, context):
    """The TLS session is driven through memory buffers, so that nothing but this code writes
    to the socket: closing it sends no close_notify."""
    serve_blocking(args, lambda sock, tally: truncate_connection(sock, tally, context))


def truncate_connection(sock, tally, context):
    if context is None:
        read_to_end(sock, tally)
        return
    tls_read_to_end(sock, tally, context)


def tls_read_to_end(sock, tally, context):
    """Reads until the peer's close_notify; returns the TLS session and its outgoing buffer, or
    None at the peer's TCP end without a close_notify (how=truncated)."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    handshaken = False
    while True:
        try:
            if not handshaken:
                tls.do_handshake()
                handshaken = True
            sock.sendall(outgoing.read())
            data = tls.read(65536)
            if not data:
                return tls, outgoing  # the peer's close_notify: everything has been read
            tally.add(data)
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                tally.how = "truncated"  # the peer's TCP end without its close_notify
                return None
            incoming.write(data)
        except ssl.SSLZeroReturnError:
            return tls, outgoing


# ---- After the peer's close_notify: an answer of its own, or a record and silence ----

def answer(args, context):
    """Blocking, with the TLS session in memory buffers: what goes out after the peer's
    close_notify, and that nothing else does, is up to this code."""
    serve_blocking(args, lambda sock, tally: answer_connection(sock, tally, context, args))


def answer_connection(sock, tally, context, args):
    session = tls_read_to_end(sock, tally, context)
    if session is None:
        return
    tls, outgoing = session
    if args.mode == "linger" and args.plain:
        sock.sendall(pattern(args.size))
    elif args.size > 0:
        tls.write(pattern(args.size))
    if args.mode == "answer":
        try:
            tls.unwrap()  # the peer's close_notify is in: ours goes out and the session is done
        except ssl.SSLWantReadError:
            pass
    sock.sendall(outgoing.read())
    line = "ANSWER" if args.mode == "answer" else "SENT"
    print("%s %d version=%s bytes=%d sha=%s" % (line, tally.number, tls.version(), tally.count,
                                                 tally.sha.hexdigest()), flush=True)
    time.sleep(args.hold)


def read_to_end(sock, tally):
    while data := sock.recv(65536):
        tally.add(data)


def mute(args):
    """Blocking: the listen queue must stay full, so nothing may accept behind the mode's back."""
    listener = socket.socket()
    listener.bind((args.host, args.port))
    listener.listen(0)
    address = listener.getsockname()
    print("LISTEN %d" % address[1], flush=True)
    first, _ = listener.accept()
    print("ACCEPT 1", flush=True)
    filler = socket.create_connection(address)
    probe = socket.socket()
    probe.settimeout(0.5)
    try:
        probe.connect(address)
        answered = True
    except socket.timeout:
        answered = False
    except OSError:
        answered = True  # refused or reset: an answer all the same
    probe.close()
    print("MUTE %s" % ("no" if answered else "yes"), flush=True)
    time.sleep(args.delay)
    first.close()
    print("END 1 bytes=0 sha=%s how=closed" % Tally().sha.hexdigest(), flush=True)
    time.sleep(args.hold)
    queued, _ = listener.accept()  # the filler
    queued.close()
    filler.close()
    listener.listen(16)
    number = 1
    while True:
        sock, _ = listener.accept()
        number += 1
        threading.Thread(target=run_blocking, args=(sock, number, read_to_end), daemon=True).start()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

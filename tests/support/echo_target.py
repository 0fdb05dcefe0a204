#!/usr/bin/python3
"""Echo target for tunnels (TCP or TLS).

Run:  /usr/bin/python3 echo_target.py [--port 0] [--cert C --key K] [--close-after N]
                                      [--max-accepts K] [--silent]
Prints "LISTEN <port>", then "ACCEPT <n>" for every connection and "CLOSED <n> <bytes>"
when it ends (bytes echoed).

  --close-after N   echo the first N bytes of each connection, then close it
  --max-accepts K   stop listening after K connections (later connects are refused)
  --silent          accept, then neither read nor answer (handshake time-outs, back-pressure)
"""
import argparse
import asyncio
import socket
import ssl
import sys


async def main():
    parser = argparse.ArgumentParser(description="echo target")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--close-after", type=int, default=0)
    parser.add_argument("--max-accepts", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()

    context = None
    if args.cert and not args.silent:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    accepted = 0
    server = None

    async def serve(reader, writer):
        nonlocal accepted
        accepted += 1
        number = accepted
        print("ACCEPT %d" % number, flush=True)
        if args.max_accepts and accepted >= args.max_accepts:
            server.close()
        echoed = 0
        try:
            if args.silent:
                await asyncio.Event().wait()
            while True:
                want = 65536
                if args.close_after:
                    want = min(want, args.close_after - echoed)
                    if want <= 0:
                        break
                data = await reader.read(want)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
                echoed += len(data)
        except (ConnectionError, ssl.SSLError):
            pass
        finally:
            print("CLOSED %d %d" % (number, echoed), flush=True)
            writer.close()

    # A burst of tunnels connects at once: a full queue would leave them waiting for SYN retries.
    server = await asyncio.start_server(serve, args.host, args.port, ssl=context, backlog=socket.SOMAXCONN)
    print("LISTEN %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

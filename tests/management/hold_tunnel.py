# Opens one tunnel through the gateway, checks that it echoes, prints "OPEN" and keeps the
# tunnel open for the given number of seconds.
#   /usr/bin/python3 hold_tunnel.py ws://127.0.0.1:<port>/<target> <seconds>
import asyncio
import sys

import websockets


async def main(url: str, hold: float) -> None:
    async with websockets.connect(url, open_timeout=10) as tunnel:
        await tunnel.send(b"ping")
        reply = await asyncio.wait_for(tunnel.recv(), 10)
        print("OPEN" if reply == b"ping" else f"BAD {reply!r}", flush=True)
        await asyncio.sleep(hold)


asyncio.run(main(sys.argv[1], float(sys.argv[2])))

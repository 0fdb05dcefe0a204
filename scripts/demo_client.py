#!/usr/bin/python3
"""Sends one message through the running demo gateway to the echo target and prints the echo."""
import asyncio
import sys

import websockets


async def main(text):
    async with websockets.connect("ws://127.0.0.1:8090/demo?port=7000") as ws:
        await ws.send(text.encode())
        echo = await ws.recv()
        print(echo.decode() if isinstance(echo, bytes) else echo)


asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "hello through the gateway"))

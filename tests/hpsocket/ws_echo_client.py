#!/usr/bin/python3
"""An independent WebSocket client for the engine's echo tests.

Usage: ws_echo_client.py PORT [--tls]

Connects to ws://127.0.0.1:PORT/echo (wss:// with --tls, not checking the certificate) with Debian's python3-websockets (run it with
/usr/bin/python3), then sends a text message, binary messages with 16-bit and 64-bit lengths, a
fragmented text message (ending in an empty frame), a ping and a close, and checks that the
server echoes each one (the ping answered by a pong with its payload, the close by a close with
the same code and reason, then the end of the connection). The client masks its frames and
refuses masked frames from the server. Exit status 0 when everything matched; otherwise the
failure is printed and the status is 1.
"""
import asyncio
import ssl
import sys

import websockets

TIMEOUT = 10  # seconds for any one step


async def expect(ws, what, sent):
    got = await asyncio.wait_for(ws.recv(), TIMEOUT)
    if got != sent:
        raise AssertionError(f"{what}: sent {len(sent)} items, got back {got[:64]!r}...")


async def exchange(port, tls):
    context = None
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(
        f"{'wss' if tls else 'ws'}://127.0.0.1:{port}/echo",
        ssl=context,
        compression=None,
        max_size=None,
        ping_interval=None,
        open_timeout=TIMEOUT,
        close_timeout=TIMEOUT,
    ) as ws:
        text = "hello, \u4f60\u597d"
        await ws.send(text)
        await expect(ws, "text", text)

        medium = bytes(range(256)) * 3
        await ws.send(medium)
        await expect(ws, "binary, 16-bit length", medium)

        large = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(70000))
        await ws.send(large)
        await expect(ws, "binary, 64-bit length", large)

        # Frames: text "frag" (not final), continuation "mented", empty final continuation.
        await ws.send(["frag", "mented"])
        await expect(ws, "fragmented text", "fragmented")

        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, TIMEOUT)

        await ws.close(code=1000, reason="bye")
    if (ws.close_code, ws.close_reason) != (1000, "bye"):
        raise AssertionError(f"close: got back {ws.close_code} {ws.close_reason!r}")


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--tls"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        asyncio.run(exchange(int(sys.argv[1]), len(sys.argv) == 3))
    except Exception as error:  # any failure is reported the same way
        print(f"echo client: {type(error).__name__}: {error}")
        return 1
    print("echo client: every message came back")
    return 0


if __name__ == "__main__":
    sys.exit(main())

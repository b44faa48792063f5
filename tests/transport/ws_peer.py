#!/usr/bin/python3
"""WebSocket and HTTP-upgrade servers for the tests of the stream layers.

Usage: ws_peer.py ws PORT | ws_peer.py upgrade PORT [RELAY_PORT] | ws_peer.py echo PORT
Listens on 127.0.0.1:PORT.

ws: a python3-websockets server. Early data offered in Sec-WebSocket-Protocol
is accepted (echoed as the chosen sub-protocol). Per connection it sends, in
order:
  - on paths starting with /headers: one binary message, the request head's
    fields as JSON [[name, value], ...];
  - the early data (base64url in Sec-WebSocket-Protocol or X-Early-Data)
    decoded, as one binary message, when there is any;
  - on /text: a text message "nope"; on /ping: a ping "xyz", then, once the
    pong came back, the binary message "pong-ok"; on /close: a close 1000;
  - on /frame-1m, /frame-1m-plus-1, /message-4m and /message-4m-plus-1: a
    binary message of that size (in 1 MiB frames and one frame with the
    rest), then the binary message "after";
  - then every message received, echoed back as it came.

echo: a plain TCP echo.

upgrade: a raw HTTP upgrade backend. It reads one request head and answers
  - /200: "200 OK" with a short body, then closes;
  - /tail: 101 with Upgrade, followed in the same write by the 10 bytes
    "HELLO-TAIL", then echoes;
  - /noupgrade: 101 without an Upgrade header;
  - /silent: nothing, holding the connection open;
  - /bighead: 101 with header lines making the head 8,300 bytes, then echoes;
  - /hugehead: header lines without end beyond 9,000 bytes;
  - anything else: 101 with Upgrade, then echoes every byte, or with
    RELAY_PORT relays both ways to 127.0.0.1:RELAY_PORT.
  The request head is also sent back first, as "HEAD <len>\\n" and the head
  itself, on /echohead.
"""

import asyncio
import base64
import json
import sys


def decode_early(value):
    pad = "=" * (-len(value) % 4)
    return base64.urlsafe_b64decode(value + pad)


# Paths answered with one large binary message (sent before "after"): the
# number of whole 1 MiB frames, then the size of one more frame (0 for none).
BIG_MESSAGES = {
    "/frame-1m": (1, 0),
    "/frame-1m-plus-1": (0, (1 << 20) + 1),
    "/message-4m": (4, 0),
    "/message-4m-plus-1": (4, 1),
}


async def ws_main(port):
    import websockets

    async def handler(ws, path=None):
        path = ws.path
        headers = list(ws.request_headers.raw_items())
        if path.startswith("/headers"):
            await ws.send(json.dumps(headers).encode())
        early = None
        for name, value in headers:
            if name.lower() in ("sec-websocket-protocol", "x-early-data"):
                early = decode_early(value)
        if early:
            await ws.send(early)
        if path == "/text":
            await ws.send("nope")
        elif path == "/ping":
            waiter = await ws.ping(b"xyz")
            await asyncio.wait_for(waiter, 5)
            await ws.send(b"pong-ok")
        elif path == "/close":
            await ws.close(1000)
            return
        elif path in BIG_MESSAGES:
            frames, last = BIG_MESSAGES[path]
            sizes = [1 << 20] * frames + ([last] if last else [])
            if len(sizes) == 1:
                await ws.send(bytes([0x5A]) * sizes[0])
            else:
                await ws.send([bytes([0x5A]) * n for n in sizes])
            await ws.send(b"after")
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    def choose(client, server):
        return client[0] if client else None

    async with websockets.serve(handler, "127.0.0.1", port, subprotocols=["any"], select_subprotocol=choose,
                                max_size=8 << 20, compression=None):
        await asyncio.Future()


async def upgrade_client(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        writer.close()
        return
    path = head.split(b" ", 2)[1].decode()
    ok = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
    if path == "/200":
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
        await writer.drain()
        writer.close()
        return
    if path == "/silent":
        await reader.read()
        writer.close()
        return
    if path == "/noupgrade":
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n")
    elif path == "/tail":
        writer.write(ok + b"HELLO-TAIL")
    elif path == "/bighead":
        filler = b"X-Fill: " + b"a" * 190 + b"\r\n"
        lines = b""
        base = len(ok)
        while base + len(lines) + len(filler) <= 8300:
            lines += filler
        tail = 8300 - base - len(lines)
        if tail > 0:
            lines += b"X-T: " + b"b" * max(0, tail - 7) + b"\r\n"
        writer.write(ok[:-2] + lines + b"\r\n")
    elif path == "/hugehead":
        writer.write(b"HTTP/1.1 101 Switching Protocols\r\n" + (b"X-Fill: " + b"a" * 290 + b"\r\n") * 40)
        await writer.drain()
        await reader.read()
        writer.close()
        return
    else:
        writer.write(ok)
    if path == "/echohead":
        writer.write(b"HEAD %d\n" % len(head) + head)
    await writer.drain()
    if RELAY_PORT:
        await relay(reader, writer, RELAY_PORT)
    else:
        await echo_client(reader, writer)


RELAY_PORT = 0


async def relay(reader, writer, port):
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)

    async def pump(src, dst):
        try:
            while True:
                data = await src.read(65536)
                if not data:
                    break
                dst.write(data)
                await dst.drain()
            if dst.can_write_eof():
                dst.write_eof()
        except (ConnectionError, OSError):
            pass

    # The upstream's end ends the connection (a proxy in front may not pass
    # a half-close on).
    upload = asyncio.ensure_future(pump(reader, up_writer))
    await pump(up_reader, writer)
    upload.cancel()
    writer.close()
    up_writer.close()


async def echo_client(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


async def echo_main(port):
    server = await asyncio.start_server(echo_client, "127.0.0.1", port)
    async with server:
        await server.serve_forever()


async def upgrade_main(port):
    server = await asyncio.start_server(upgrade_client, "127.0.0.1", port, limit=1 << 20)
    async with server:
        await server.serve_forever()


def main():
    global RELAY_PORT
    mode, port = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 3:
        RELAY_PORT = int(sys.argv[3])
    if mode == "ws":
        asyncio.run(ws_main(port))
    elif mode == "echo":
        asyncio.run(echo_main(port))
    else:
        asyncio.run(upgrade_main(port))


if __name__ == "__main__":
    main()

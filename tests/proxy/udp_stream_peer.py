#!/usr/bin/python3
"""Servers for the tests of UDP carried over streams.

Usage: udp_stream_peer.py uot PORT | udp_stream_peer.py uot1 PORT |
       udp_stream_peer.py xudp PORT
Listens on 127.0.0.1:PORT.

uot: a UDP-over-TCP version 2 relay. Per connection it reads the request
header (is-connect, SOCKS5 address type 1 or 4, address, port), then
addressed frames (type 0/1/2, address, port, length, payload); each payload
is sent as a UDP datagram to the frame's address from one socket of the
connection, and every datagram that socket receives comes back as an
addressed frame naming its sender.

uot1: the same relay for version 1, whose connections carry addressed frames
without a request header.

xudp: a scripted XUDP server. It reads the client's first frame (New, with
the session destination and the global id), then writes, in one piece:
  1. a KeepAlive frame without data;
  2. a Keep frame from 198.51.100.7:5353 carrying 2000 bytes of 0x41;
  3. a Keep frame without a routing part carrying b"ok";
  4. a Keep frame from 192.0.2.9:53 carrying the client's first payload;
  5. an End frame.
"""

import asyncio
import socket
import struct
import sys


async def read_exact(reader, n):
    return await reader.readexactly(n)


async def uot_client(reader, writer, header=True):
    loop = asyncio.get_running_loop()
    try:
        if header:
            head = await read_exact(reader, 2)
            atyp = head[1]
            await read_exact(reader, (4 if atyp == 1 else 16) + 2)
        family = socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.setblocking(False)

        def on_readable():
            try:
                data, (host, port) = sock.recvfrom(65535)
            except BlockingIOError:
                return
            writer.write(b"\x00" + socket.inet_aton(host) + struct.pack(">HH", port, len(data)) + data)

        loop.add_reader(sock.fileno(), on_readable)
        try:
            while True:
                t = (await read_exact(reader, 1))[0]
                if t == 0:
                    host = socket.inet_ntoa(await read_exact(reader, 4))
                elif t == 1:
                    host = socket.inet_ntop(socket.AF_INET6, await read_exact(reader, 16))
                else:
                    n = (await read_exact(reader, 1))[0]
                    host = (await read_exact(reader, n)).decode()
                port, length = struct.unpack(">HH", await read_exact(reader, 4))
                payload = await read_exact(reader, length)
                sock.sendto(payload, (host, port))
        finally:
            loop.remove_reader(sock.fileno())
            sock.close()
    except asyncio.IncompleteReadError:
        pass
    finally:
        writer.close()


def xudp_frame(status, option, routing=b"", data=None):
    out = struct.pack(">HHBB", 4 + len(routing), 0, status, option) + routing
    if data is not None:
        out += struct.pack(">H", len(data)) + data
    return out


def routing_v4(host, port):
    return b"\x02" + struct.pack(">H", port) + b"\x01" + socket.inet_aton(host)


async def xudp_client(reader, writer):
    try:
        meta, _sid, status, option = struct.unpack(">HHBB", await read_exact(reader, 6))
        await read_exact(reader, meta - 4)
        (length,) = struct.unpack(">H", await read_exact(reader, 2))
        first = await read_exact(reader, length)
        writer.write(
            xudp_frame(4, 0)
            + xudp_frame(2, 1, routing_v4("198.51.100.7", 5353), b"A" * 2000)
            + xudp_frame(2, 1, b"", b"ok")
            + xudp_frame(2, 1, routing_v4("192.0.2.9", 53), first)
            + xudp_frame(3, 0)
        )
        await writer.drain()
        await reader.read()
    except asyncio.IncompleteReadError:
        pass
    finally:
        writer.close()


async def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    handlers = {
        "uot": uot_client,
        "uot1": lambda r, w: uot_client(r, w, header=False),
        "xudp": xudp_client,
    }
    handler = handlers[mode]
    server = await asyncio.start_server(handler, "127.0.0.1", port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())

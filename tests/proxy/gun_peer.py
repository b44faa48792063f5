#!/usr/bin/python3
"""A cleartext HTTP/2 gRPC tunnel ("gun") backend for the tests, behind
nginx's grpc_pass.

Usage: gun_peer.py tunnel PORT TARGET_PORT
Every stream is one tunnel: its request messages (5-byte gRPC prefix, then
a protobuf message whose field 1 holds the bytes) are unpacked and relayed
to a new TCP connection to 127.0.0.1:TARGET_PORT; what comes back is sent
as messages of the same form. The end of the request body half-closes the
TCP connection; its end ends the response with grpc-status 0.
"""

import asyncio
import struct
import sys

import h2.config
import h2.connection
import h2.events


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def encode(payload):
    body = b"\x0a" + varint(len(payload)) + payload
    return b"\x00" + struct.pack(">I", len(body)) + body


def decode_body(body):
    if not body or body[0] != 0x0A:
        raise ValueError("bad tag")
    n, shift, i = 0, 0, 1
    while True:
        b = body[i]
        n |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if b < 0x80:
            break
    return body[i:i + n]


class Tunnel:
    def __init__(self, conn, stream_id):
        self.conn = conn
        self.stream_id = stream_id
        self.inbuf = b""
        self.writer = None
        self.pending = []
        self.outbuf = b""
        self.ended = False

    async def start(self, port):
        reader, self.writer = await asyncio.open_connection("127.0.0.1", port)
        for chunk in self.pending:
            self.writer.write(chunk)
        self.pending = []
        while True:
            data = await reader.read(65536)
            if not data:
                break
            self.outbuf += encode(data)
            self.conn.flush_stream(self)
        self.ended = True
        self.conn.flush_stream(self)

    def feed(self, data):
        self.inbuf += data
        while len(self.inbuf) >= 5:
            (length,) = struct.unpack(">I", self.inbuf[1:5])
            if len(self.inbuf) < 5 + length:
                break
            payload = decode_body(self.inbuf[5:5 + length])
            self.inbuf = self.inbuf[5 + length:]
            if self.writer is None:
                self.pending.append(payload)
            else:
                self.writer.write(payload)

    def end_upload(self):
        if self.writer is not None and self.writer.can_write_eof():
            self.writer.write_eof()


class Conn(asyncio.Protocol):
    def __init__(self, target):
        self.target = target
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.tunnels = {}

    def connection_made(self, transport):
        self.transport = transport
        self.h2.initiate_connection()
        self.transport.write(self.h2.data_to_send())

    def data_received(self, data):
        for event in self.h2.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                t = Tunnel(self, event.stream_id)
                self.tunnels[event.stream_id] = t
                self.h2.send_headers(event.stream_id, [(":status", "200"), ("content-type", "application/grpc")])
                asyncio.ensure_future(t.start(self.target))
            elif isinstance(event, h2.events.DataReceived):
                self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                t = self.tunnels.get(event.stream_id)
                if t:
                    t.feed(event.data)
            elif isinstance(event, h2.events.StreamEnded):
                t = self.tunnels.get(event.stream_id)
                if t:
                    t.end_upload()
            elif isinstance(event, h2.events.StreamReset):
                t = self.tunnels.pop(event.stream_id, None)
                if t and t.writer:
                    t.writer.close()
            elif isinstance(event, h2.events.WindowUpdated):
                for t in list(self.tunnels.values()):
                    self.flush_stream(t, send=False)
        self.transport.write(self.h2.data_to_send())

    def flush_stream(self, t, send=True):
        if t.stream_id not in self.tunnels:
            return
        while t.outbuf:
            window = min(self.h2.local_flow_control_window(t.stream_id), self.h2.max_outbound_frame_size)
            if window <= 0:
                break
            chunk, t.outbuf = t.outbuf[:window], t.outbuf[window:]
            self.h2.send_data(t.stream_id, chunk)
        if t.ended and not t.outbuf:
            self.h2.send_headers(t.stream_id, [("grpc-status", "0")], end_stream=True)
            del self.tunnels[t.stream_id]
        if send:
            self.transport.write(self.h2.data_to_send())


async def main():
    port, target = int(sys.argv[2]), int(sys.argv[3])
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Conn(target), "127.0.0.1", port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())

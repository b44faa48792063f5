#!/usr/bin/python3
"""Loopback origins for the HTTP proxy inbound tests.

  http_origin_peer.py body PORT   HTTP/1.1 origin that reads a request body
                                  (Content-Length or chunked) and answers with
                                  "<method> <target> <length> <sha256>" and the
                                  request's header names (x-seen-headers).
  http_origin_peer.py ws PORT     WebSocket echo origin (python3-websockets).
  http_origin_peer.py early PORT  answers "413 Payload Too Large" as soon as a
                                  request head is in, never reads the body, and
                                  holds the connection (with a small receive
                                  buffer) until the peer ends it or 10 s pass.
"""

import asyncio
import hashlib
import select
import socket
import socketserver
import sys


class BodyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            method, target, _ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
            headers = []
            while True:
                h = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
                if not h:
                    break
                name, _, value = h.partition(":")
                headers.append((name.strip().lower(), value.strip()))
            hmap = dict(headers)
            body = b""
            if hmap.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        break
                    body += self.rfile.read(size)
                    self.rfile.readline()
            elif "content-length" in hmap:
                body = self.rfile.read(int(hmap["content-length"]))
            text = "%s %s %d %s" % (method, target, len(body), hashlib.sha256(body).hexdigest())
            seen = ",".join(n for n, _ in headers)
            payload = text.encode()
            self.wfile.write(
                b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\nx-seen-headers: %s\r\n"
                b"x-host: %s\r\n\r\n" % (len(payload), seen.encode(), hmap.get("host", "").encode()) + payload)
            self.wfile.flush()


class EarlyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            c = sock.recv(1)
            if not c:
                return
            head += c
        body = b"body too large"
        sock.sendall(b"HTTP/1.1 413 Payload Too Large\r\ncontent-length: %d\r\n"
                     b"connection: close\r\n\r\n" % len(body) + body)
        p = select.poll()
        p.register(sock, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
        p.poll(10000)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True


class SmallBufferServer(Server):
    def server_bind(self):
        # Accepted connections inherit it: a body of a few MiB cannot hide
        # in the socket buffers.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        super().server_bind()


def serve_ws(port):
    import websockets

    async def echo(ws, path=None):
        async for message in ws:
            await ws.send(message)

    async def main():
        async with websockets.serve(echo, "127.0.0.1", port):
            await asyncio.Future()

    asyncio.run(main())


if __name__ == "__main__":
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "body":
        Server(("127.0.0.1", port), BodyHandler).serve_forever()
    elif mode == "early":
        SmallBufferServer(("127.0.0.1", port), EarlyHandler).serve_forever()
    else:
        serve_ws(port)

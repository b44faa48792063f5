"""Loopback origins for the delay-test, health-check and bench tests.

usage: origin_peer.py MODE PORT

  head       answers HEAD with 204 and GET with a short body
  peak       answers HEAD after 300 ms, and GET /peak with the most HEADs
             served at once
  stall      accepts and then neither reads nor answers
  close1000  reads the request head, sends 1,000 bytes in all and closes
  forever    reads the request head, then sends data until the client goes
  hold       reads the request head and answers nothing until the client goes
             (or closes its side); GET /live answers how many such
             connections are open, after the HEAD or GET that a delay test
             or bench sends
  socks-once a SOCKS5 proxy that serves the first CONNECT itself (whatever
             its destination) as an origin sending 1,000 bytes over 1.5 s
             and then closing, and refuses every later CONNECT
"""

import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = sys.argv[1]
PORT = int(sys.argv[2])

lock = threading.Lock()
overlapped = threading.Condition(lock)
current = 0
peak = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_HEAD(self):
        global current, peak
        if MODE == "peak":
            with lock:
                current += 1
                peak = max(peak, current)
                overlapped.notify_all()
                # Held until a second one is in at the same time (or 5 s
                # pass), then a while longer for more to join.
                overlapped.wait_for(lambda: peak >= 2, 5)
            time.sleep(0.3)
            with lock:
                current -= 1
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        body = (str(peak) if MODE == "peak" else "ok").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def read_head(conn):
    """The bytes up to the end of the request head, or None at an early end."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


connects = 0


def socks_once(conn):
    global connects
    _, nmethods = recv_exact(conn, 2)
    recv_exact(conn, nmethods)
    conn.sendall(b"\x05\x00")
    _, _, _, atyp = recv_exact(conn, 4)
    if atyp == 1:
        recv_exact(conn, 4 + 2)
    elif atyp == 4:
        recv_exact(conn, 16 + 2)
    else:
        recv_exact(conn, recv_exact(conn, 1)[0] + 2)
    with lock:
        connects += 1
        first = connects == 1
    if not first:
        conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
        return
    conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    if not read_head(conn):
        return
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
    body = head + b"z" * (1000 - len(head))
    conn.sendall(body[:500])
    time.sleep(1.5)
    conn.sendall(body[500:])


live = 0


def hold(conn, head):
    global live
    if head.startswith(b"GET /live "):
        with lock:
            body = str(live).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        return
    with lock:
        live += 1
    try:
        while conn.recv(4096):
            pass
    finally:
        with lock:
            live -= 1


def raw_client(conn):
    try:
        if MODE == "socks-once":
            socks_once(conn)
            return
        if MODE == "stall":
            threading.Event().wait()
        head = read_head(conn)
        if head is None:
            return
        if MODE == "hold":
            hold(conn, head)
            return
        if MODE == "close1000":
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
            conn.sendall(head + b"x" * (1000 - len(head)))
        elif MODE == "forever":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
            block = b"y" * 65536
            while True:
                conn.sendall(block)
    except OSError:
        pass
    finally:
        conn.close()


if MODE in ("head", "peak"):
    ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
else:
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", PORT))
    server.listen(128)
    while True:
        client, _ = server.accept()
        threading.Thread(target=raw_client, args=(client,), daemon=True).start()

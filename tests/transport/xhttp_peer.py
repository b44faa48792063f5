#!/usr/bin/python3
"""An XHTTP server over TLS (ALPN h2) for the tests of the XHTTP layer:
python3-h2 on Python's ssl, one thread per connection.

Usage: xhttp_peer.py PORT CERT KEY LOG [BACKEND]
With CERT "-" it speaks cleartext HTTP/2 (prior knowledge), as behind a
reverse proxy.

The bytes a session uploads come back as its download (an echo), or, with
a BACKEND port, go to a TCP connection of its own to 127.0.0.1:BACKEND
whose bytes are the download (the upload's end half-closes it; its end ends
the download). The first
path segment is free; what follows picks the request's role:
  /<any>/                 stream-one: the POST's body is echoed in its response
  /<any>/<session>        GET: the session's download; POST: its streaming upload
  /<any>/<session>/<seq>  packet-up: one numbered upload packet, echoed in order
A first segment "s204" answers downloads with 204, "s500" answers upload
POSTs with 500.

Every request is logged to LOG when it has been read whole (a GET at once),
one line each, fields separated by tabs ("-" for a missing header): the
time in milliseconds (monotonic), method, path, referer, content-type,
content-length, body length. A connection's end is logged with the method
"CLOSE".
"""

import socket
import ssl
import sys
import threading
import time

import h2.events
import h2.exceptions

import h2_peer

LOG_LOCK = threading.Lock()
# Sessions by id, over every connection: a reverse proxy in front may carry
# a session's requests on connections of their own.
SESSIONS = {}
SESSIONS_LOCK = threading.Lock()
BACKEND = None


def log(path, entry):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(entry + "\n")


class Session:
    def __init__(self):
        self.download = None     # (connection, stream id) of the GET
        self.pending = bytearray()  # upload bytes before the GET came
        self.packets = {}        # seq -> bytes, not yet delivered
        self.next_seq = 0
        self.lock = threading.Lock()
        self.backend = None      # the BACKEND connection, once bytes came
        self.ended = False       # the backend ended before the GET came


def deliver(session, data, end=False):
    """Backend bytes to the session's download, or kept until it exists."""
    with session.lock:
        if session.download is None:
            session.pending += data
            session.ended = session.ended or end
            return
        conn, sid = session.download
    with conn.lock:
        conn.send(sid, data, end)


def from_backend(session):
    while True:
        try:
            data = session.backend.recv(65536)
        except OSError:
            data = b""
        if not data:
            deliver(session, b"", end=True)
            return
        deliver(session, data)


def to_backend(session, data, end=False):
    with session.lock:
        if session.backend is None:
            session.backend = socket.create_connection(("127.0.0.1", BACKEND))
            threading.Thread(target=from_backend, args=(session,), daemon=True).start()
    if data:
        session.backend.sendall(data)
    if end:
        try:
            session.backend.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Conn(h2_peer.Conn):
    """The cleartext test server's connection (its windowed sending) with
    the XHTTP roles on top."""

    def __init__(self, sock, log_path):
        super().__init__(sock)
        self.log_path = log_path
        self.requests = {}   # stream id -> dict
        # Held while this connection's h2 state is used; uploads on other
        # connections take it to send on a download stream of this one.
        self.lock = threading.RLock()

    def send(self, sid, data, end=False):
        self.queue(sid, data, end)

    def session(self, sid_text):
        with SESSIONS_LOCK:
            return SESSIONS.setdefault(sid_text, Session())

    def to_download(self, session, data, end=False):
        conn, sid = session.download
        with conn.lock:
            conn.send(sid, data, end)

    def upload(self, session, data):
        if BACKEND is not None:
            to_backend(session, data)
        elif session.download is None:
            session.pending += data
        elif data:
            self.to_download(session, data)

    def respond(self, sid, status, end):
        self.h2.send_headers(sid, [(":status", str(status))], end_stream=end)

    def on_request(self, ev):
        headers = {}
        for k, v in ev.headers:
            headers.setdefault(k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
        path = headers.get(":path", "")
        parts = path.split("?", 1)[0].strip("/").split("/")
        req = {"method": headers.get(":method"), "path": path, "parts": parts, "body": bytearray(),
               "referer": headers.get("referer"), "content_type": headers.get("content-type"),
               "content_length": headers.get("content-length")}
        self.requests[ev.stream_id] = req
        flavour = parts[0]
        rest = parts[1:]
        if req["method"] == "GET":
            self.log(req)
            if flavour == "s204":
                self.respond(ev.stream_id, 204, True)
                return
            self.respond(ev.stream_id, 200, False)
            s = self.session(rest[0] if rest else "")
            with s.lock:
                s.download = (self, ev.stream_id)
                if s.pending or s.ended:
                    self.send(ev.stream_id, bytes(s.pending), s.ended)
                    s.pending.clear()
        elif len(rest) == 0:
            self.respond(ev.stream_id, 200, False)   # stream-one
            if BACKEND is not None:
                s = Session()
                s.download = (self, ev.stream_id)
                req["session"] = s
        elif len(rest) == 1:
            if flavour == "s500":
                self.respond(ev.stream_id, 500, True)
            else:
                self.respond(ev.stream_id, 200, False)  # stream-up

    def on_data(self, ev):
        self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        req = self.requests.get(ev.stream_id)
        if req is None:
            return
        req["body"] += ev.data
        rest = req["parts"][1:]
        if len(rest) == 0 and "session" in req:
            to_backend(req["session"], ev.data)
        elif len(rest) == 0:
            self.send(ev.stream_id, ev.data)
        elif len(rest) == 1 and req["method"] == "POST":
            self.upload(self.session(rest[0]), ev.data)

    def on_end(self, ev):
        req = self.requests.get(ev.stream_id)
        if req is None or req["method"] == "GET":
            return
        self.log(req)
        rest = req["parts"][1:]
        if len(rest) == 0 and "session" in req:
            to_backend(req["session"], b"", end=True)
        elif len(rest) == 0:
            self.send(ev.stream_id, b"", end=True)
        elif len(rest) == 1:
            s = self.session(rest[0])
            if req["parts"][0] != "s500":
                self.send(ev.stream_id, b"", end=True)
            if BACKEND is not None:
                to_backend(s, b"", end=True)
            elif s.download is not None:
                self.to_download(s, b"", end=True)
        else:
            if req["parts"][0] == "s500":
                self.respond(ev.stream_id, 500, True)
                return
            self.respond(ev.stream_id, 200, True)
            s = self.session(rest[0])
            s.packets[int(rest[1])] = bytes(req["body"])
            while s.next_seq in s.packets:
                self.upload(s, s.packets.pop(s.next_seq))
                s.next_seq += 1

    def log(self, req):
        fields = [str(int(time.monotonic() * 1000)), req["method"], req["path"], req["referer"],
                  req["content_type"], req["content_length"], str(len(req["body"]))]
        log(self.log_path, "\t".join(f if f is not None else "-" for f in fields))

    def run(self):
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            with self.lock:
                if not self.handle_events(data):
                    return

    def handle_events(self, data):
        """Handles what came; False when the connection is done."""
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.flush()
            return False
        for ev in events:
            if isinstance(ev, h2.events.RequestReceived):
                self.on_request(ev)
            elif isinstance(ev, h2.events.DataReceived):
                self.on_data(ev)
            elif isinstance(ev, h2.events.StreamEnded):
                self.on_end(ev)
            elif isinstance(ev, h2.events.StreamReset):
                self.requests.pop(ev.stream_id, None)
                self.pending.pop(ev.stream_id, None)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.closed = True
        self.pump()
        return True


def serve(conn, ctx, log_path):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        tls = ctx.wrap_socket(conn, server_side=True) if ctx else conn
    except (OSError, ssl.SSLError):
        conn.close()
        return
    try:
        Conn(tls, log_path).run()
    except OSError:
        pass
    finally:
        tls.close()
        log(log_path, "\t".join([str(int(time.monotonic() * 1000)), "CLOSE", "-", "-", "-", "-", "0"]))


def main():
    global BACKEND
    port, cert, key, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    if len(sys.argv) > 5:
        BACKEND = int(sys.argv[5])
    ctx = None
    if cert != "-":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, ctx, log_path), daemon=True).start()


if __name__ == "__main__":
    main()

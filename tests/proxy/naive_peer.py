#!/usr/bin/python3
"""A Naive server for the tests: HTTP/2 over TLS (python3-h2 and ssl), CONNECT
with Basic authentication, the padded framing in both directions, and
UDP-over-TCP version 2 for the target "sp.v2.udp-over-tcp.arpa:0".

usage: naive_peer.py PORT CONTROL_PORT CERT KEY USER PASSWORD COUNT [plain]
COUNT is what "x-vt-padding-count" answers: a text sent as it is, or "-"
to leave the header out. With "plain" the server speaks HTTP/2 without TLS
(for a TLS front such as the REALITY test server). The padded-frame count N is then the count the
client applies too (8 when absent or unusable).

The control port takes one command per line and answers "ok" once it is in
force (or a JSON line for the queries):
  silence-existing  connections open now stop answering (bytes are read and
                    dropped: no CONNECT answer, no PING acknowledgement)
  silence-all       new connections too
  reset             further CONNECTs are refused with RST_STREAM
  close             every open connection is closed at once
  normal            back to normal for new connections and CONNECTs
  stats             {"connections": accepted so far, "open": open now,
                     "connects": CONNECTs seen, "sent": DATA payload bytes
                     sent, "blocked": times a sender waited for a window}
  last              the headers of the last CONNECT as [name, value,
                    never_indexed] lists
  settings          the client's SETTINGS of the last connection, in order
"""

import base64
import json
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack

UDP_TARGET = "sp.v2.udp-over-tcp.arpa:0"


def padding_count(value):
    if value is None:
        return 8
    if any(c != "\t" and not (0x20 <= ord(c) <= 0x7E) for c in value):
        return 8
    v = value[1:] if value.startswith("+") else value
    if not v or not v.isdigit():
        return 8
    n = int(v)
    return n if 1 <= n <= 65535 else 8


class PaddedReader:
    """Undoes the padded framing of the first `frames` frames."""

    def __init__(self, frames):
        self.frames = frames
        self.done = 0
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = b""
        while self.done < self.frames:
            if len(self.buf) < 3:
                return out
            length, pad = struct.unpack(">HB", self.buf[:3])
            if len(self.buf) < 3 + length + pad:
                return out
            out += self.buf[3:3 + length]
            self.buf = self.buf[3 + length + pad:]
            self.done += 1
        out += self.buf
        self.buf = b""
        return out


class PaddedWriter:
    def __init__(self, frames):
        self.frames = frames
        self.done = 0

    def encode(self, data):
        if self.done >= self.frames:
            return [data]
        out = []
        while data and self.done < self.frames:
            piece, data = data[:65535], data[65535:]
            pad = 7 * (self.done + 1) % 256
            out.append(struct.pack(">HB", len(piece), pad) + piece + b"\0" * pad)
            self.done += 1
        if data:
            out.append(data)
        return out


def encode_uot(addr, payload):
    ip, port = addr[0], addr[1]
    try:
        raw = socket.inet_pton(socket.AF_INET, ip)
        head = b"\x00" + raw
    except OSError:
        head = b"\x01" + socket.inet_pton(socket.AF_INET6, ip)
    return head + struct.pack(">HH", port, len(payload)) + payload


class UotSession:
    """UDP-over-TCP version 2: a header naming the destination, then
    addressed frames both ways."""

    def __init__(self, send):
        self.send = send
        self.buf = b""
        self.header_done = False
        self.sock = None

    def feed(self, data):
        self.buf += data
        if not self.header_done:
            if len(self.buf) < 2:
                return
            need = 8 if self.buf[1] == 0x01 else 20
            if len(self.buf) < need:
                return
            self.buf = self.buf[need:]
            self.header_done = True
        while True:
            if not self.buf:
                return
            kind = self.buf[0]
            if kind == 0:
                alen, family = 4, socket.AF_INET
            elif kind == 1:
                alen, family = 16, socket.AF_INET6
            else:
                raise ValueError("name frames are not used by these tests")
            if len(self.buf) < 1 + alen + 4:
                return
            ip = socket.inet_ntop(family, self.buf[1:1 + alen])
            port, length = struct.unpack(">HH", self.buf[1 + alen:5 + alen])
            if len(self.buf) < 5 + alen + length:
                return
            payload = self.buf[5 + alen:5 + alen + length]
            self.buf = self.buf[5 + alen + length:]
            if self.sock is None:
                self.sock = socket.socket(family, socket.SOCK_DGRAM)
                threading.Thread(target=self.replies, daemon=True).start()
            self.sock.sendto(payload, (ip, port))

    def replies(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65535)
            except OSError:
                return
            self.send(encode_uot(addr, data))

    def close(self):
        if self.sock is not None:
            self.sock.close()


class Server:
    def __init__(self, argv):
        self.port = int(argv[1])
        self.control_port = int(argv[2])
        self.cert, self.key = argv[3], argv[4]
        self.auth = "Basic " + base64.b64encode(f"{argv[5]}:{argv[6]}".encode()).decode()
        self.count = None if argv[7] == "-" else argv[7]
        self.plain = len(argv) > 8 and argv[8] == "plain"
        self.lock = threading.Lock()
        self.silent_new = False
        self.reset = False
        self.conns = []
        self.accepted = 0
        self.connects = 0
        self.last_headers = []
        self.last_settings = []
        self.sent = 0
        self.blocked = 0

    def serve(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        ctx.set_alpn_protocols(["h2"])
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", self.port))
        lsock.listen(64)
        csock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        csock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        csock.bind(("127.0.0.1", self.control_port))
        csock.listen(4)
        threading.Thread(target=self.control, args=(csock,), daemon=True).start()
        while True:
            raw, _ = lsock.accept()
            threading.Thread(target=self.connection, args=(ctx, raw), daemon=True).start()

    def control(self, csock):
        while True:
            c, _ = csock.accept()
            f = c.makefile("rw")
            for line in f:
                cmd = line.strip()
                with self.lock:
                    if cmd == "silence-existing":
                        for conn in self.conns:
                            conn.silent = True
                        reply = "ok"
                    elif cmd == "silence-all":
                        for conn in self.conns:
                            conn.silent = True
                        self.silent_new = True
                        reply = "ok"
                    elif cmd == "reset":
                        self.reset = True
                        reply = "ok"
                    elif cmd == "normal":
                        self.silent_new = False
                        self.reset = False
                        reply = "ok"
                    elif cmd == "close":
                        for conn in self.conns:
                            conn.kill()
                        reply = "ok"
                    elif cmd == "stats":
                        reply = json.dumps({"connections": self.accepted, "open": len(self.conns),
                                            "connects": self.connects, "sent": self.sent,
                                            "blocked": self.blocked})
                    elif cmd == "last":
                        reply = json.dumps(self.last_headers)
                    elif cmd == "settings":
                        reply = json.dumps(self.last_settings)
                    else:
                        reply = "unknown"
                f.write(reply + "\n")
                f.flush()
            c.close()

    def connection(self, ctx, raw):
        try:
            tls = raw if self.plain else ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        conn = Conn(self, tls)
        with self.lock:
            self.accepted += 1
            conn.silent = self.silent_new
            self.conns.append(conn)
        try:
            conn.run()
        finally:
            with self.lock:
                if conn in self.conns:
                    self.conns.remove(conn)
            conn.kill()


class Conn:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.silent = False
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8", validate_inbound_headers=False))
        self.lock = threading.Condition()
        self.streams = {}
        self.dead = False

    def kill(self):
        self.dead = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def flush(self):
        data = self.h2.data_to_send()
        if data and not self.silent and not self.dead:
            try:
                self.sock.sendall(data)
            except OSError:
                self.dead = True

    def run(self):
        with self.lock:
            self.h2.initiate_connection()
            self.flush()
        first_settings = True
        while not self.dead:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            if self.silent:
                continue
            with self.lock:
                try:
                    events = self.h2.receive_data(data)
                except Exception:  # noqa: BLE001 - a protocol error ends the connection
                    return
                for ev in events:
                    if isinstance(ev, h2.events.RemoteSettingsChanged) and first_settings:
                        first_settings = False
                        with self.server.lock:
                            self.server.last_settings = [[int(k), v.new_value]
                                                         for k, v in ev.changed_settings.items()]
                    self.event(ev)
                self.flush()
                self.lock.notify_all()

    def event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.request(ev)
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st.incoming(ev.data)
            try:
                self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            except Exception:  # noqa: BLE001 - the stream may have closed meanwhile
                pass
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st.client_ended()
        elif isinstance(ev, h2.events.StreamReset):
            st = self.streams.pop(ev.stream_id, None)
            if st is not None:
                st.close()

    def request(self, ev):
        headers = [[str(h[0]), str(h[1]), isinstance(h, hpack.NeverIndexedHeaderTuple)] for h in ev.headers]
        values = {h[0]: h[1] for h in headers}
        sid = ev.stream_id
        with self.server.lock:
            self.server.connects += 1
            self.server.last_headers = headers
            reset = self.server.reset
        if reset:
            self.h2.reset_stream(sid, 8)
            return
        if values.get(":method") != "CONNECT":
            self.h2.send_headers(sid, [(":status", "405")], end_stream=True)
            return
        if values.get("proxy-authorization") != self.server.auth:
            self.h2.send_headers(sid, [(":status", "407")], end_stream=True)
            return
        target = values.get(":authority", "")
        frames = padding_count(self.server.count)
        reply = [(":status", "200")]
        if self.server.count is not None:
            reply.append(("x-vt-padding-count", self.server.count))
        st = Tunnel(self, sid, frames)
        if target == UDP_TARGET:
            st.uot = UotSession(st.send)
        else:
            host, _, port = target.rpartition(":")
            try:
                st.target = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
                st.target.settimeout(None)
            except OSError:
                self.h2.send_headers(sid, [(":status", "502")], end_stream=True)
                return
        self.streams[sid] = st
        self.h2.send_headers(sid, reply)
        if st.target is not None:
            threading.Thread(target=st.pump, daemon=True).start()

    def send_data(self, sid, data, end=False):
        """Sends within the flow-control windows (waits for updates)."""
        with self.lock:
            while data:
                if self.dead or sid not in self.streams:
                    return
                window = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                if window <= 0:
                    with self.server.lock:
                        self.server.blocked += 1
                    self.lock.wait()
                    continue
                piece, data = data[:window], data[window:]
                self.h2.send_data(sid, piece)
                with self.server.lock:
                    self.server.sent += len(piece)
                self.flush()
            if end and sid in self.streams:
                self.h2.end_stream(sid)
                self.flush()


class Tunnel:
    def __init__(self, conn, sid, frames):
        self.conn = conn
        self.sid = sid
        self.reader = PaddedReader(frames)
        self.writer = PaddedWriter(frames)
        self.target = None
        self.uot = None

    def incoming(self, data):
        plain = self.reader.feed(data)
        if not plain:
            return
        if self.uot is not None:
            self.uot.feed(plain)
        elif self.target is not None:
            try:
                self.target.sendall(plain)
            except OSError:
                pass

    def client_ended(self):
        if self.target is not None:
            try:
                self.target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def send(self, data, end=False):
        for piece in self.writer.encode(data):
            self.conn.send_data(self.sid, piece)
        if end:
            self.conn.send_data(self.sid, b"", end=True)

    def pump(self):
        while True:
            try:
                data = self.target.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.conn.lock:
                    if self.sid in self.conn.streams and not self.conn.dead:
                        try:
                            self.conn.h2.end_stream(self.sid)
                        except Exception:  # noqa: BLE001 - the stream may be closed already
                            pass
                        self.conn.flush()
                return
            self.send(data)

    def close(self):
        if self.target is not None:
            self.target.close()
        if self.uot is not None:
            self.uot.close()


if __name__ == "__main__":
    Server(sys.argv).serve()

#!/usr/bin/python3
"""A scriptable DNS-over-HTTPS peer for the DoH client tests.

Serves HTTP/2 or HTTP/1.1 over TLS on a loopback port. What it answers is
chosen by the first label of the query name, so one server covers many
cases. It prints "port N" once listening, then one line per event:
  accept                  a TCP connection was accepted
  end                     a connection ended (either side closed it)
  alpn <protocol|none>    TLS finished with that protocol
  h2 <conn> <qname> <open> <headers as JSON>   one HTTP/2 request (open = streams open on the connection)
  h1 <qname> <request head as JSON>            one HTTP/1.1 request

Usage: doh_peer.py CHAIN_PEM KEY_PEM ALPN [MAX_STREAMS]
  ALPN: "h2" (offers h2 and http/1.1), "http1" (http/1.1 only), "none"
"""

import itertools
import json
import select
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

_print_lock = threading.Lock()
_conn_ids = itertools.count(1)


def emit(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def qname_label(query):
    """The first label of the question name, lower-cased."""
    if len(query) < 13:
        return ""
    n = query[12]
    return query[13:13 + n].decode("ascii", "replace").lower()


def qname(query):
    labels = []
    pos = 12
    while pos < len(query) and query[pos] != 0 and len(labels) < 20:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    return ".".join(labels)


def reply_for(query, size=None):
    r = bytearray(query)
    if len(r) >= 4:
        r[2] |= 0x80
        r[3] = 0x80
    if size is not None and size > len(r):
        r += bytes(size - len(r))
    return bytes(r)


def label_size(label):
    try:
        return int(label[4:])
    except ValueError:
        return None


# ---- HTTP/2 -------------------------------------------------------------------------------------

class H2Peer:
    def __init__(self, sock, max_streams):
        self.sock = sock
        self.id = next(_conn_ids)
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                           validate_outbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.max_streams = max_streams
        self.bodies = {}
        self.headers = {}
        self.pending = {}   # stream id -> remaining data to send
        self.delayed = []   # (due, stream id, query)
        self.completed = 0
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def run(self):
        self.conn.initiate_connection()
        if self.max_streams:
            self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.max_streams})
        self.flush()
        while not self.closed:
            timeout = None
            if self.delayed:
                timeout = max(0.0, min(d[0] for d in self.delayed) - time.monotonic())
            if self.sock.pending() == 0:
                r, _, _ = select.select([self.sock], [], [], timeout)
            else:
                r = [self.sock]
            if r:
                try:
                    data = self.sock.recv(65536)
                except (ssl.SSLError, OSError):
                    return
                if not data:
                    return
                try:
                    events = self.conn.receive_data(data)
                except Exception as e:  # protocol error by the client
                    emit("h2error " + repr(e))
                    self.flush()
                    return
                for ev in events:
                    self.handle(ev)
                    if self.closed:
                        return
            now = time.monotonic()
            due = [d for d in self.delayed if d[0] <= now]
            self.delayed = [d for d in self.delayed if d[0] > now]
            for _, sid, query in due:
                try:
                    self.respond(sid, query, "ok")
                except h2.exceptions.StreamClosedError:
                    pass
            self.send_pending()
            self.flush()

    def handle(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            self.headers[ev.stream_id] = ev.headers
            self.bodies[ev.stream_id] = b""
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies[ev.stream_id] = self.bodies.get(ev.stream_id, b"") + ev.data
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.request(ev.stream_id)
        elif isinstance(ev, h2.events.StreamReset):
            self.pending.pop(ev.stream_id, None)
            self.delayed = [d for d in self.delayed if d[1] != ev.stream_id]
            emit("reset %d %d" % (self.id, ev.stream_id))
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.flush()
            self.closed = True

    def request(self, sid):
        query = self.bodies.pop(sid, b"")
        headers = self.headers.pop(sid, [])
        open_streams = self.conn.open_inbound_streams
        emit("h2 %d %s %d %s" % (self.id, qname(query), open_streams, json.dumps([[k, v] for k, v in headers])))
        label = qname_label(query)
        if label == "close" or (label == "closeifreused" and self.completed > 0):
            self.closed = True
            self.sock.close()
            return
        if label == "reset" or (label == "resetifreused" and self.completed > 0):
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
            return
        if label == "slow":
            self.delayed.append((time.monotonic() + 0.3, sid, query))
            return
        self.respond(sid, query, label)

    def respond(self, sid, query, label):
        ct = "application/dns-message"
        status = "200"
        body = reply_for(query)
        if label == "ctmixed":
            ct = "Application/DNS-Message; charset=utf-8"
        elif label == "ctjson":
            ct = "application/dns-message+json"
        elif label == "ctnone":
            ct = None
        elif label == "s204":
            status = "204"
            body = b""
        elif label == "mismatch":
            body = bytes([body[0] ^ 0xFF]) + body[1:]
        elif label.startswith("size"):
            body = reply_for(query, label_size(label))
        if label == "info":
            self.conn.send_headers(sid, [(":status", "103"), ("link", "</x>")])
        headers = [(":status", status)]
        if ct is not None:
            headers.append(("content-type", ct))
        self.conn.send_headers(sid, headers, end_stream=not body)
        self.completed += 1
        if body:
            self.pending[sid] = body
            self.send_pending()

    def send_pending(self):
        for sid in list(self.pending):
            data = self.pending[sid]
            while data:
                try:
                    window = self.conn.local_flow_control_window(sid)
                except Exception:
                    data = b""
                    break
                n = min(window, self.conn.max_outbound_frame_size, len(data))
                if n <= 0:
                    break
                self.conn.send_data(sid, data[:n], end_stream=(n == len(data)))
                data = data[n:]
            if data:
                self.pending[sid] = data
            else:
                del self.pending[sid]


# ---- HTTP/1.1 -----------------------------------------------------------------------------------

def h1_serve(sock):
    raw = b""
    while b"\r\n\r\n" not in raw:
        chunk = sock.recv(65536)
        if not chunk:
            return
        raw += chunk
    head, _, body = raw.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return
        body += chunk
    query = body[:length]
    emit("h1 %s %s" % (qname(query), json.dumps(head.decode("latin-1"))))
    label = qname_label(query)
    reply = reply_for(query)
    ok_head = b"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
    hold = False
    if label == "h10":
        out = b"HTTP/1.0 200\r\ncontent-type:application/dns-message\r\n\r\n" + reply
    elif label == "chunked":
        out = ok_head + b"Transfer-Encoding: chunked\r\n\r\n"
        out += b"3;ext=1\r\n" + reply[:3] + b"\r\n"
        out += b"%x\r\n" % (len(reply) - 3) + reply[3:] + b"\r\n"
        out += b"0\r\nx-trailer: 1\r\n\r\nGARBAGE"
        hold = True
    elif label == "clextra":
        out = ok_head + b"Content-Length: %d\r\n\r\n" % len(reply) + reply + b"GARBAGE"
        hold = True
    elif label == "s204":
        out = b"HTTP/1.1 204 No Content\r\n\r\n"
    elif label == "crlf":
        out = b"\r\n\r\nHTTP/1.1 200 OK\r\n" + ok_head[17:] + b"\r\n" + reply
    elif label == "big":
        out = ok_head + b"\r\n" + reply_for(query, 70000)
    elif label == "mismatch":
        bad = bytes([reply[0] ^ 0xFF]) + reply[1:]
        out = ok_head + b"Content-Length: %d\r\n\r\n" % len(bad) + bad
    else:
        out = ok_head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(reply) + reply
    sock.sendall(out)
    if hold:
        # The body is complete by its framing; the client must not wait for the close.
        time.sleep(30)


# ---- Server -------------------------------------------------------------------------------------

def serve(conn, ctx, max_streams):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    proto = tls.selected_alpn_protocol()
    emit("alpn %s" % (proto or "none"))
    try:
        if proto == "h2":
            H2Peer(tls, max_streams).run()
        else:
            h1_serve(tls)
            try:
                tls.unwrap()
            except (ssl.SSLError, OSError):
                pass
    except (ssl.SSLError, OSError, BrokenPipeError):
        pass
    finally:
        try:
            tls.close()
        except OSError:
            pass
        emit("end")


def main():
    chain, key, alpn = sys.argv[1], sys.argv[2], sys.argv[3]
    max_streams = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    if alpn == "h2":
        ctx.set_alpn_protocols(["h2", "http/1.1"])
    elif alpn == "http1":
        ctx.set_alpn_protocols(["http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    emit("port %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        emit("accept")
        threading.Thread(target=serve, args=(conn, ctx, max_streams), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A scriptable cleartext HTTP/2 server (prior knowledge) for the tests of
the HTTP/2 client session.

Usage: h2_peer.py PORT [MAX_STREAMS]
Listens on 127.0.0.1:PORT. What a stream gets is chosen by its path:
  /echo            200, then the request body back as it arrives; the
                   response ends when the request does. An "x-tag" request
                   header comes back as "x-tag".
  /size/N          200 and N bytes (byte i is i % 251), sent as the flow
                   control windows allow
  /progress/ID     200 and, as text, the body bytes sent so far on stream
                   ID of the same connection
  /reset/CODE      RST_STREAM with error code CODE
  /rst/...         RST_STREAM INTERNAL_ERROR at once
  /e404/...        404, then the request body back as /echo does
  /blank/...       200 and an empty DATA frame, then as /echo
  /cut/...         200, then RST_STREAM CANCEL once request body bytes
                   arrive
  /refuse          RST_STREAM REFUSED_STREAM once the request has arrived
                   whole
  /goaway          200 "bye", then GOAWAY (NO_ERROR) naming this stream
                   as the last one
  /trailers        200 "abc" and the trailer "x-checksum: 42"
  /hold            200 and nothing more, until the client resets
  /events          200 and the events of every connection so far, one per
                   line: "reset <stream> <code>" for streams the client
                   reset, "ping" for PINGs received, "refused <stream>"
                   for streams refused, "over the limit: <stream>" for a
                   stream opened while MAX_STREAMS were open
With MAX_STREAMS, a connection announces that limit late, as a server that
is slow to send its SETTINGS does: nothing is sent until a stream beyond
the limit has been refused, and until the client acknowledged the SETTINGS
the streams within the limit wait while those beyond it are refused
(REFUSED_STREAM) once their request has arrived whole.
"""

import select
import socket
import sys

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

EVENTS = []


class Conn:
    def __init__(self, sock, limit=None):
        self.sock = sock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.h2.initiate_connection()
        self.pending = {}   # stream id -> [bytearray, end]
        self.sent = {}      # stream id -> body bytes sent
        self.paths = {}     # stream id -> path
        self.after_end = {}  # stream id -> action once the body went out
        self.closed = False
        self.out = bytearray()
        self.limit = limit
        self.held = limit is not None  # nothing goes out yet
        self.limit_acked = limit is None
        self.refusing = set()  # streams refused once their request is whole
        self.waiting = []      # events of the streams within the limit, until it is acknowledged
        if limit is not None:
            # The SETTINGS written here carry the limit; the h2 state machine
            # keeps its own, higher one, so that a stream beyond the limit is
            # refused (as a server does until its SETTINGS are acknowledged)
            # or noted, instead of ending the connection.
            self.h2.data_to_send()
            frame = hyperframe.frame.SettingsFrame(0)
            frame.settings = dict(self.h2.local_settings)
            frame.settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS] = limit
            self.out += frame.serialize()
        self.flush()

    def flush(self):
        self.out += self.h2.data_to_send()
        if self.out and not self.held:
            try:
                self.sock.sendall(self.out)
            except OSError:
                self.closed = True
            self.out.clear()

    def queue(self, sid, data, end):
        entry = self.pending.setdefault(sid, [bytearray(), False])
        entry[0] += data
        entry[1] = entry[1] or end
        self.pump()

    def pump(self):
        for sid in list(self.pending):
            buf, end = self.pending[sid]
            try:
                while buf:
                    window = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)
                    if window <= 0:
                        break
                    chunk = bytes(buf[:window])
                    del buf[:window]
                    self.h2.send_data(sid, chunk)
                    self.sent[sid] = self.sent.get(sid, 0) + len(chunk)
                if not buf and end:
                    self.h2.end_stream(sid)
                    del self.pending[sid]
                    action = self.after_end.pop(sid, None)
                    if action:
                        action()
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                self.pending.pop(sid, None)
        self.flush()

    def goaway(self, last_stream_id):
        # Written past the h2 state machine, which would otherwise refuse
        # to finish the streams below the last one.
        self.flush()
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last_stream_id
        frame.error_code = 0
        try:
            self.sock.sendall(frame.serialize())
        except OSError:
            self.closed = True

    def respond(self, sid, headers=()):
        self.h2.send_headers(sid, [(":status", "200")] + list(headers))

    def on_request(self, sid, headers):
        path = headers.get(":path", "")
        self.paths[sid] = path
        parts = path.strip("/").split("/")
        if parts[0] == "echo":
            tag = headers.get("x-tag")
            self.respond(sid, [("x-tag", tag)] if tag is not None else [])
        elif parts[0] == "rst":
            self.h2.reset_stream(sid, h2.errors.ErrorCodes.INTERNAL_ERROR)
        elif parts[0] == "e404":
            self.h2.send_headers(sid, [(":status", "404")])
        elif parts[0] == "blank":
            self.respond(sid)
            self.h2.send_data(sid, b"")
        elif parts[0] == "cut":
            self.respond(sid)
        elif parts[0] == "size":
            self.respond(sid)
            n = int(parts[1])
            self.queue(sid, bytes(i % 251 for i in range(n)), True)
        elif parts[0] == "progress":
            self.respond(sid)
            self.queue(sid, str(self.sent.get(int(parts[1]), 0)).encode(), True)
        elif parts[0] == "reset":
            self.h2.reset_stream(sid, int(parts[1]))
        elif parts[0] == "refuse":
            self.refusing.add(sid)
        elif parts[0] == "goaway":
            self.respond(sid)
            self.after_end[sid] = lambda: self.goaway(sid)
            self.queue(sid, b"bye", True)
        elif parts[0] == "trailers":
            self.respond(sid)
            self.h2.send_data(sid, b"abc")
            self.h2.send_headers(sid, [("x-checksum", "42")], end_stream=True)
        elif parts[0] == "hold":
            self.respond(sid)
        elif parts[0] == "events":
            self.respond(sid)
            self.queue(sid, "".join(e + "\n" for e in EVENTS).encode(), True)
        else:
            self.h2.send_headers(sid, [(":status", "404")], end_stream=True)
        self.flush()

    def open_up_to(self, sid, leave_out=()):
        # The client's streams open now up to stream `sid`, that one
        # included. (The frames of one read are all taken in before their
        # events are handled: streams opened after `sid` are left out.)
        return sum(1 for i, st in self.h2.streams.items()
                   if i % 2 == 1 and i <= sid and st.open and i not in leave_out)

    def refuse(self, sid):
        self.refusing.discard(sid)
        self.h2.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
        EVENTS.append("refused %d" % sid)
        self.held = False

    def handle(self, data):
        try:
            events = self.h2.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.flush()
            self.closed = True
            return
        stream_events = (h2.events.RequestReceived, h2.events.DataReceived, h2.events.StreamEnded,
                         h2.events.StreamReset)
        for ev in events:
            if isinstance(ev, h2.events.DataReceived):
                self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if isinstance(ev, h2.events.RequestReceived) and self.limit is not None:
                # Before the limit is acknowledged, the streams being
                # refused do not count.
                if self.limit_acked:
                    if self.open_up_to(ev.stream_id) > self.limit:
                        EVENTS.append("over the limit: %d" % ev.stream_id)
                elif self.open_up_to(ev.stream_id, self.refusing) > self.limit:
                    self.refusing.add(ev.stream_id)
            if isinstance(ev, stream_events) and ev.stream_id in self.refusing:
                if isinstance(ev, h2.events.StreamEnded):
                    self.refuse(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    self.refusing.discard(ev.stream_id)
            elif isinstance(ev, stream_events) and not self.limit_acked:
                self.waiting.append(ev)
            elif isinstance(ev, h2.events.SettingsAcknowledged) and not self.limit_acked:
                self.limit_acked = True
                for waited in self.waiting:
                    self.on_event(waited)
                self.waiting = []
            else:
                self.on_event(ev)
        self.pump()

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            stream = self.h2.streams.get(ev.stream_id)
            if stream is None or stream.closed:
                return  # the client reset it within the same read: nothing to answer
            headers = {}
            for k, v in ev.headers:
                k = k.decode() if isinstance(k, bytes) else k
                v = v.decode() if isinstance(v, bytes) else v
                headers.setdefault(k, v)
            self.on_request(ev.stream_id, headers)
        elif isinstance(ev, h2.events.DataReceived):
            path = self.paths.get(ev.stream_id, "")
            if path.startswith(ECHOING):
                self.queue(ev.stream_id, ev.data, False)
            elif path.startswith("/cut/") and ev.data:
                self.pending.pop(ev.stream_id, None)
                self.h2.reset_stream(ev.stream_id, h2.errors.ErrorCodes.CANCEL)
        elif isinstance(ev, h2.events.StreamEnded):
            if ev.stream_id in self.refusing:
                self.refuse(ev.stream_id)
            elif self.paths.get(ev.stream_id, "").startswith(ECHOING):
                self.queue(ev.stream_id, b"", True)
        elif isinstance(ev, h2.events.StreamReset):
            if ev.remote_reset:
                EVENTS.append("reset %d %d" % (ev.stream_id, int(ev.error_code)))
            self.pending.pop(ev.stream_id, None)
            self.refusing.discard(ev.stream_id)
        elif isinstance(ev, h2.events.PingReceived):
            EVENTS.append("ping")
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.closed = True


# The paths whose request body comes back as the response body.
ECHOING = ("/echo", "/e404/", "/blank/")


def main():
    port = int(sys.argv[1])
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    conns = {}
    while True:
        ready, _, _ = select.select([listener] + list(conns), [], [])
        for s in ready:
            if s is listener:
                sock, _ = listener.accept()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns[sock] = Conn(sock, limit)
                continue
            conn = conns[s]
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                conn.handle(data)
            if not data or conn.closed:
                s.close()
                del conns[s]


if __name__ == "__main__":
    main()

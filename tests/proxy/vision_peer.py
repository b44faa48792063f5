#!/usr/bin/python3
"""A VLESS server with XTLS Vision over TLS 1.3 for the tests of the Vision
layer: Python's ssl in memory-BIO mode over a plain socket, so that either
direction can leave TLS for the raw socket, one thread per connection.

Usage: vision_peer.py PORT CERT KEY UUID LOG

Each connection: the VLESS request (version 0, the user id, addons, command
1 and the destination) is read from the TLS stream and the destination is
dialed over TCP. The client's Vision frames are unwrapped and their content
forwarded; after a frame with command 1 the client's bytes follow plainly
inside TLS, after command 2 raw on the socket. The destination's bytes go
back as frames: the first chunk padded with command 0, the second with
command 2 (raw from then on) when the destination answered with a TLS 1.3
ServerHello, else command 1.

LOG gets one line per event, tab-separated:
  frame  c2s  <command> <content length> <padding length>
  direct c2s|s2c
  raw    c2s|s2c <bytes> <records>   the count of raw bytes after the
                                     switch; <records> is "ok" when the
                                     stream is whole TLS records of types
                                     0x14 to 0x17 with version 0x0303 (c2s:
                                     from the switch on, which falls on a
                                     record boundary; s2c: from the start)
                                     and raw bytes were seen, else "bad"
"""

import socket
import ssl
import struct
import sys
import threading

LOG_LOCK = threading.Lock()


def log(path, *fields):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write("\t".join(str(x) for x in fields) + "\n")
            f.flush()


class Tls:
    """A server-side TLS object over a socket, with the raw switches."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.raw_read = False
        self.raw_write = False
        self.pending = b""
        self.lock = threading.Lock()

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.inc.write(data)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()

    def recv(self, n):
        if self.pending:
            out, self.pending = self.pending[:n], self.pending[n:]
            return out
        if self.raw_read:
            return self.sock.recv(n)
        while True:
            # One SSL object serves both threads: every use is locked, the
            # socket waits are not.
            with self.lock:
                try:
                    return self.obj.read(n)
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLZeroReturnError:
                    return b""
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            with self.lock:
                self.inc.write(data)

    def exact(self, n):
        out = b""
        while len(out) < n:
            got = self.recv(n - len(out))
            if not got:
                raise EOFError
            out += got
        return out

    def send(self, data):
        if self.raw_write:
            self.sock.sendall(data)
            return
        with self.lock:
            self.obj.write(data)
            out = self.out.read()
        self.sock.sendall(out)

    def switch_read(self):
        # What OpenSSL has not taken from the BIO is raw already.
        with self.lock:
            self.raw_read = True
            self.pending += self.inc.read()

    def switch_write(self):
        self.raw_write = True


class RecordCutter:
    """Cuts a byte stream into TLS records and tells whether all are whole
    records of the expected types."""

    def __init__(self):
        self.buf = b""
        self.records = 0
        self.ok = True
        self.total = 0

    def feed(self, data):
        self.total += len(data)
        self.buf += data
        while len(self.buf) >= 5:
            kind, ver, length = self.buf[0], self.buf[1:3], struct.unpack(">H", self.buf[3:5])[0]
            if kind not in (0x14, 0x15, 0x16, 0x17) or ver != b"\x03\x03":
                self.ok = False
                self.buf = b""
                return
            if len(self.buf) < 5 + length:
                return
            self.buf = self.buf[5 + length:]
            self.records += 1

    def verdict(self):
        return "ok" if self.ok and not self.buf and self.records > 0 else "bad"


def is_tls13_server_hello(data):
    if len(data) < 46 or data[0] != 0x16 or data[5] != 0x02:
        return False
    sid = data[43]
    at = 44 + sid
    if at + 2 > len(data):
        return False
    suite = struct.unpack(">H", data[at:at + 2])[0]
    return 0x1301 <= suite <= 0x1304 and b"\x00\x2b\x00\x02\x03\x04" in data


def frame(command, content, user=None):
    padding = bytes(37)
    head = (user or b"") + bytes([command]) + struct.pack(">HH", len(content), len(padding))
    return head + content + padding


def serve(conn, ctx, user, log_path):
    tls = Tls(conn, ctx)
    target = None
    try:
        tls.handshake()
        head = tls.exact(18)
        if head[0] != 0 or head[1:17] != user:
            return
        tls.exact(head[17])  # addons
        cmd, port, atyp = struct.unpack(">BHB", tls.exact(4))
        if cmd != 1:
            return
        if atyp == 1:
            host = socket.inet_ntoa(tls.exact(4))
        elif atyp == 2:
            host = tls.exact(tls.exact(1)[0]).decode()
        else:
            host = socket.inet_ntop(socket.AF_INET6, tls.exact(16))
        target = socket.create_connection((host, port))

        def upstream():
            # The client's frames, then its plain or raw bytes.
            need_user = True
            cutter = None
            try:
                while True:
                    if need_user is not None:
                        size = 21 if need_user else 5
                        h = tls.exact(size)
                        if need_user:
                            h = h[16:]
                        command, clen, plen = struct.unpack(">BHH", h)
                        log(log_path, "frame", "c2s", command, clen, plen)
                        content = tls.exact(clen) if clen else b""
                        if plen:
                            tls.exact(plen)
                        if content:
                            target.sendall(content)
                        need_user = False
                        if command == 0:
                            continue
                        need_user = None
                        if command == 2:
                            tls.switch_read()
                            log(log_path, "direct", "c2s")
                            cutter = RecordCutter()
                        continue
                    data = tls.recv(65536)
                    if not data:
                        break
                    if cutter:
                        cutter.feed(data)
                    target.sendall(data)
            except (EOFError, OSError, ssl.SSLError):
                pass
            finally:
                if cutter:
                    log(log_path, "raw", "c2s", cutter.total, cutter.verdict())
                try:
                    target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        up = threading.Thread(target=upstream, daemon=True)
        up.start()
        # The destination's bytes back to the client.
        # The switch falls between two reads of the destination, not
        # between two of its records: the records are followed from the
        # start, and the bytes after the switch counted.
        chunks = 0
        tls13 = False
        cutter = RecordCutter()
        raw = 0
        tls.send(b"\x00\x00")
        while True:
            data = target.recv(16384)
            if not data:
                break
            cutter.feed(data)
            if chunks == 0:
                tls13 = is_tls13_server_hello(data)
                tls.send(frame(0, data, user))
            elif chunks == 1:
                tls.send(frame(2 if tls13 else 1, data))
                if tls13:
                    tls.switch_write()
                    log(log_path, "direct", "s2c")
            else:
                if tls.raw_write:
                    raw += len(data)
                tls.send(data)
            chunks += 1
        if tls.raw_write:
            log(log_path, "raw", "s2c", raw, cutter.verdict() if raw else "bad")
        up.join(10)
    except (EOFError, OSError, ssl.SSLError, ValueError):
        pass
    finally:
        if target:
            target.close()
        conn.close()


def main():
    port, cert, key, uuid_text, log_path = sys.argv[1:6]
    user = bytes.fromhex(uuid_text.replace("-", ""))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(port)))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, ctx, user, log_path), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A scripted TLS 1.3 server for the REALITY tests, on Debian's
python3-cryptography (TLS_AES_128_GCM_SHA256 with X25519 only), serving one
connection on 127.0.0.1:

  tls13_peer.py PORT hrr-cookie SERVER_PRIVATE_HEX
      answers the first ClientHello with a HelloRetryRequest that carries
      only a cookie, then completes the handshake as a REALITY server would:
      the leaf is a fresh Ed25519 certificate whose signature field is
      HMAC-SHA512 of its key under the auth key of the second ClientHello
      (X25519 with SERVER_PRIVATE, HKDF-SHA256 salted with random[0:20],
      info "REALITY"); application data is echoed.
  tls13_peer.py PORT empty-certificate
      sends an empty Certificate message (and a CertificateVerify and
      Finished after it) and reports what the client answers.

Prints a line per event: "listening", "hello N HEX" for each ClientHello
message, "alert LEVEL DESCRIPTION" for an alert the client sends during the
handshake, "finished" once the client's Finished verified, "echoed N" per
record echoed, "closed"."""
import hashlib
import hmac
import os
import socket
import sys
import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from reality_oracle import x25519_share

HRR_RANDOM = hashlib.sha256(b"HelloRetryRequest").digest()


def say(text):
    print(text, flush=True)


def u16(v):
    return v.to_bytes(2, "big")


def u24(v):
    return v.to_bytes(3, "big")


def handshake(kind, body):
    return bytes([kind]) + u24(len(body)) + body


def sha256(data):
    return hashlib.sha256(data).digest()


def expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = u16(length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


class Records:
    def __init__(self, conn):
        self.conn = conn
        self.plain = b""

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def record(self):
        head = self.exact(5)
        return head, self.exact(int.from_bytes(head[3:5], "big"))

    def send(self, kind, body):
        self.conn.sendall(bytes([kind, 3, 3]) + u16(len(body)) + body)

    def plain_handshake(self):
        """The next plaintext handshake message; ChangeCipherSpec is skipped."""
        while True:
            if len(self.plain) >= 4:
                n = 4 + int.from_bytes(self.plain[1:4], "big")
                if len(self.plain) >= n:
                    msg, self.plain = self.plain[:n], self.plain[n:]
                    return msg
            head, body = self.record()
            if head[0] == 20:
                continue
            if head[0] == 21:
                say("alert %d %d" % (body[0], body[1]))
                raise EOFError
            self.plain += body


class Protection:
    def __init__(self, secret):
        self.key = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.seq = 0

    def nonce(self):
        n = bytes(a ^ b for a, b in zip(self.iv, self.seq.to_bytes(12, "big")))
        self.seq += 1
        return n

    def seal(self, records, inner, data):
        plain = data + bytes([inner])
        head = bytes([23, 3, 3]) + u16(len(plain) + 16)
        records.conn.sendall(head + self.key.encrypt(self.nonce(), plain, head))

    def open(self, records):
        """(inner type, content) of the next protected record; CCS skipped."""
        while True:
            head, body = records.record()
            if head[0] == 20:
                continue
            if head[0] != 23:
                raise SystemExit("unexpected record %d" % head[0])
            plain = self.key.decrypt(self.nonce(), body, head).rstrip(b"\0")
            return plain[-1], plain[:-1]


def parse_hello(msg):
    """Random, legacy session id and x25519 key share of a ClientHello."""
    sid_len = msg[38]
    return msg[6:38], msg[39:39 + sid_len], x25519_share(msg)


def auth_key(private, random, share):
    shared = private.exchange(X25519PublicKey.from_public_bytes(share))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=random[:20], info=b"REALITY").derive(shared)


def server_hello(random, sid, extensions):
    body = u16(0x0303) + random + bytes([len(sid)]) + sid + u16(0x1301) + b"\0" + u16(len(extensions)) + extensions
    return handshake(2, body)


def ext(kind, data):
    return u16(kind) + u16(len(data)) + data


def reality_leaf(key):
    ed = Ed25519PrivateKey.generate()
    public = ed.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "reality.test")])
    now = datetime.datetime(2024, 1, 1)
    der = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(ed.public_key())
           .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
           .sign(ed, None).public_bytes(serialization.Encoding.DER))
    # The signature is the last 64 bytes; the MAC takes its place.
    return ed, der[:-64] + hmac.new(key, public, hashlib.sha512).digest()


def certificate_verify(ed, transcript):
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify\0" + sha256(transcript)
    sig = ed.sign(content) if ed else bytes(64)
    return handshake(15, u16(0x0807) + u16(len(sig)) + sig)


def serve(conn, mode, private):
    records = Records(conn)
    hello = records.plain_handshake()
    say("hello 1 " + hello.hex())
    random, sid, share = parse_hello(hello)
    transcript = b""
    if mode == "hrr-cookie":
        retry = server_hello(HRR_RANDOM, sid, ext(43, u16(0x0304)) + ext(44, u16(16) + os.urandom(16)))
        records.send(22, retry)
        transcript = handshake(254, sha256(hello)) + retry
        hello = records.plain_handshake()
        say("hello 2 " + hello.hex())
        random, sid, share = parse_hello(hello)
    key = auth_key(private, random, share) if private else None
    transcript += hello
    ours = X25519PrivateKey.generate()
    ours_public = ours.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    reply = server_hello(os.urandom(32), sid, ext(43, u16(0x0304)) + ext(51, u16(0x1D) + u16(32) + ours_public))
    records.send(22, reply)
    transcript += reply
    shared = ours.exchange(X25519PublicKey.from_public_bytes(share))
    early = extract(bytes(32), bytes(32))
    secret = extract(expand_label(early, b"derived", sha256(b""), 32), shared)
    c_hs = expand_label(secret, b"c hs traffic", sha256(transcript), 32)
    s_hs = expand_label(secret, b"s hs traffic", sha256(transcript), 32)
    write, read = Protection(s_hs), Protection(c_hs)
    flight = handshake(8, u16(0))
    if mode == "empty-certificate":
        ed = None
        flight += handshake(11, b"\0" + u24(0))
    else:
        ed, der = reality_leaf(key)
        flight += handshake(11, b"\0" + u24(3 + len(der) + 2) + u24(len(der)) + der + u16(0))
    transcript += flight
    flight_cv = certificate_verify(ed, transcript)
    transcript += flight_cv
    finished = handshake(20, hmac.new(expand_label(s_hs, b"finished", b"", 32), sha256(transcript),
                                      hashlib.sha256).digest())
    transcript += finished
    write.seal(records, 22, flight + flight_cv + finished)
    inner, data = read.open(records)
    if inner == 21:
        say("alert %d %d" % (data[0], data[1]))
        return
    expected = hmac.new(expand_label(c_hs, b"finished", b"", 32), sha256(transcript), hashlib.sha256).digest()
    if inner != 22 or data != handshake(20, expected):
        say("bad client finished")
        return
    say("finished")
    master = extract(expand_label(secret, b"derived", sha256(b""), 32), bytes(32))
    write = Protection(expand_label(master, b"s ap traffic", sha256(transcript), 32))
    read = Protection(expand_label(master, b"c ap traffic", sha256(transcript), 32))
    while True:
        inner, data = read.open(records)
        if inner == 21:
            say("alert %d %d" % (data[0], data[1]))
            return
        if inner == 23:
            write.seal(records, 23, data)
            say("echoed %d" % len(data))


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    private = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[3])) if len(sys.argv) > 3 else None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    say("listening")
    conn, _ = listener.accept()
    try:
        serve(conn, mode, private)
    except (EOFError, ConnectionError):
        pass
    say("closed")
    conn.close()


if __name__ == "__main__":
    main()

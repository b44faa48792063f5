#!/usr/bin/python3
"""A WireGuard responder's cookie replies, for the protocol's tests.

  cookie_peer.py reply PRIVATE INITIATION   -> prints the cookie reply and the cookie
  cookie_peer.py check PRIVATE COOKIE INITIATION -> prints "mac1 ok" and "mac2 ok" lines
  cookie_peer.py vectors                    -> BLAKE2s, keyed BLAKE2s-128 and HMAC-BLAKE2s of fixed inputs

Arguments and output are hex. XChaCha20-Poly1305 is HChaCha20 (written out
here) and ChaCha20-Poly1305 from python3-cryptography.
"""

import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MASK = 0xFFFFFFFF


def rotl(v, c):
    return ((v << c) & MASK) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK
    s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK
    s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK
    s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK
    s[b] = rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key))
    s += list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12)
        quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14)
        quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15)
        quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13)
        quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xseal(key, nonce24, plain, aad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, aad)


def public_of(private):
    key = X25519PrivateKey.from_private_bytes(private)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def mac(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def mac1_ok(public, msg):
    return hmac.compare_digest(mac(hashlib.blake2s(b"mac1----" + public).digest(), msg[:116]), msg[116:132])


def main():
    mode = sys.argv[1]
    if mode == "vectors":
        print(hashlib.blake2s(b"abc").hexdigest())
        print(mac(bytes(range(32)), b"wireguard").hex())
        print(hmac.new(bytes(range(32)), b"chaining", hashlib.blake2s).hexdigest())
        return 0
    private = bytes.fromhex(sys.argv[2])
    public = public_of(private)
    if mode == "reply":
        msg = bytes.fromhex(sys.argv[3])
        if len(msg) != 148 or msg[0] != 1 or not mac1_ok(public, msg):
            print("bad initiation")
            return 1
        sender = struct.unpack("<I", msg[4:8])[0]
        cookie = os.urandom(16)
        nonce = os.urandom(24)
        key = hashlib.blake2s(b"cookie--" + public).digest()
        reply = struct.pack("<B3xI", 3, sender) + nonce + xseal(key, nonce, cookie, msg[116:132])
        print(reply.hex())
        print(cookie.hex())
        return 0
    if mode == "check":
        cookie = bytes.fromhex(sys.argv[3])
        msg = bytes.fromhex(sys.argv[4])
        print("mac1 ok" if mac1_ok(public, msg) else "mac1 bad")
        print("mac2 ok" if hmac.compare_digest(mac(cookie, msg[:132]), msg[132:148]) else "mac2 bad")
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Opens REALITY ClientHellos independently of the engine, with Debian's
python3-cryptography: X25519 with the server key and the first x25519 key
share, HKDF-SHA256 (salt: random[0:20], info "REALITY"), AES-256-GCM with
nonce random[20:32] over the message whose session id is zeroed.

Usage: reality_oracle.py SERVER_PRIVATE_HEX < hellos (one hex message a line)
Prints, a line each, the 16-byte plaintext in hex, or FAIL.

Also computes the leaf certificate's MAC, HMAC-SHA512 keyed with the
authentication key over the Ed25519 public key (and, for the ML-DSA-65
digest, the ClientHello and ServerHello after it):
reality_oracle.py leaf-mac AUTH_KEY_HEX ED25519_HEX [CLIENT_HELLO_HEX SERVER_HELLO_HEX]
prints the 64-byte MAC in hex."""
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def x25519_share(msg):
    p = 4 + 2 + 32
    p += 1 + msg[p]
    p += 2 + int.from_bytes(msg[p:p + 2], "big")
    p += 1 + msg[p]
    end = p + 2 + int.from_bytes(msg[p:p + 2], "big")
    p += 2
    while p < end:
        ext, n = int.from_bytes(msg[p:p + 2], "big"), int.from_bytes(msg[p + 2:p + 4], "big")
        body = msg[p + 4:p + 4 + n]
        p += 4 + n
        if ext != 0x33:
            continue
        q = 2
        while q < len(body):
            group, k = int.from_bytes(body[q:q + 2], "big"), int.from_bytes(body[q + 2:q + 4], "big")
            if group == 0x1D and k == 32:
                return body[q + 4:q + 4 + k]
            q += 4 + k
    return None


def open_hello(server, msg):
    share = x25519_share(msg)
    if share is None or msg[0] != 1 or msg[38] != 32:
        return None
    shared = server.exchange(X25519PublicKey.from_public_bytes(share))
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=msg[6:26], info=b"REALITY").derive(shared)
    aad = msg[:39] + bytes(32) + msg[71:]
    try:
        return AESGCM(key).decrypt(msg[26:38], msg[39:71], aad)
    except Exception:
        return None


def leaf_mac(args):
    mac = hmac.HMAC(bytes.fromhex(args[0]), hashes.SHA512())
    for part in args[1:]:
        mac.update(bytes.fromhex(part))
    print(mac.finalize().hex())


def main():
    if sys.argv[1] == "leaf-mac":
        leaf_mac(sys.argv[2:])
        return
    server = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        plain = open_hello(server, bytes.fromhex(line))
        print(plain.hex() if plain is not None else "FAIL")


if __name__ == "__main__":
    main()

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
prints the 64-byte MAC in hex.

And signs, as a decoy server's CertificateVerify would, the TLS 1.3 server
content over a transcript hash of 32 zero bytes, each with a fresh
self-signed certificate:
reality_oracle.py decoy-signatures KEY:SIGNATURE...
(KEY: p256, p384, ed25519, rsa1024, rsa2048; SIGNATURE: ecdsa-sha256,
ecdsa-sha384, pss-sha256, pss-sha384, pss-sha512, pss-sha256-longsalt,
pkcs1-sha256, ed25519) prints a line per request: the request, the
certificate's DER and the signature, in hex."""
import sys

import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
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


def decoy_key(kind):
    if kind == "p256":
        return ec.generate_private_key(ec.SECP256R1())
    if kind == "p384":
        return ec.generate_private_key(ec.SECP384R1())
    if kind == "ed25519":
        return ed25519.Ed25519PrivateKey.generate()
    if kind.startswith("rsa"):
        return rsa.generate_private_key(public_exponent=65537, key_size=int(kind[3:]))
    raise SystemExit("unknown key " + kind)


def decoy_certificate(key):
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "decoy.test")])
    now = datetime.datetime(2024, 1, 1)
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650)))
    algorithm = None if isinstance(key, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return builder.sign(key, algorithm).public_bytes(serialization.Encoding.DER)


def decoy_sign(key, how, content):
    hashes_of = {"sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}
    if how == "ed25519":
        return key.sign(content)
    if how.startswith("ecdsa-"):
        return key.sign(content, ec.ECDSA(hashes_of[how[6:]]))
    if how.startswith("pkcs1-"):
        return key.sign(content, padding.PKCS1v15(), hashes_of[how[6:]])
    if how.startswith("pss-"):
        digest = hashes_of[how.split("-")[1]]
        salt = padding.PSS.MAX_LENGTH if how.endswith("-longsalt") else digest.digest_size
        return key.sign(content, padding.PSS(mgf=padding.MGF1(digest), salt_length=salt), digest)
    raise SystemExit("unknown signature " + how)


def decoy_signatures(requests):
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify" + b"\0" + bytes(32)
    for request in requests:
        kind, how = request.split(":")
        key = decoy_key(kind)
        print(request, decoy_certificate(key).hex(), decoy_sign(key, how, content).hex())


def main():
    if sys.argv[1] == "leaf-mac":
        leaf_mac(sys.argv[2:])
        return
    if sys.argv[1] == "decoy-signatures":
        decoy_signatures(sys.argv[2:])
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

#!/usr/bin/python3
"""Writes the binary seed inputs of the fuzz targets into fuzz/seeds/<target>/.

Text seeds come straight from the test fixtures (see fuzz/CMakeLists.txt);
the wire formats below are made here, with dnspython, Python's TLS stack and
protoc, and committed. Run again after changing a format:
  /usr/bin/python3 fuzz/seeds/make_seeds.py
Needs python3-dnspython and protobuf-compiler. The rule_set_binary_fuzz
seeds (a domain, an ipcidr and a classical set) were written with the
encoder of tests/rules/mrs_encoder.h.
"""

import os
import ssl
import struct
import subprocess
import sys

import dns.message
import dns.rrset

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def write(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def dns_messages():
    q = dns.message.make_query("www.example.com.", "A", id=0x1234)
    q_edns = dns.message.make_query("example.org.", "AAAA", use_edns=0, payload=1232, id=7)
    r = dns.message.make_response(q)
    r.answer.append(dns.rrset.from_text("www.example.com.", 300, "IN", "CNAME", "edge.example.net."))
    r.answer.append(dns.rrset.from_text("edge.example.net.", 60, "IN", "A", "192.0.2.1", "192.0.2.2"))
    txt = dns.message.make_response(dns.message.make_query("txt.test.", "TXT", id=9))
    txt.answer.append(dns.rrset.from_text("txt.test.", 30, "IN", "TXT", '"hello" "world"'))
    https = dns.message.make_response(dns.message.make_query("svc.test.", "HTTPS", id=10))
    https.answer.append(dns.rrset.from_text("svc.test.", 30, "IN", "HTTPS", "1 . alpn=h2,http/1.1 port=8443"))
    return {"query-a": q.to_wire(), "query-aaaa-edns": q_edns.to_wire(), "answer-cname-a": r.to_wire(),
            "answer-txt": txt.to_wire(), "answer-https": https.to_wire()}


def client_hello(server_name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def geosite():
    text = b"""
entry { country_code: "CN" domain { type: 2 value: "example.cn" } domain { type: 3 value: "full.cn" }
        domain { type: 0 value: "baidu" attribute { key: "ads" } } domain { type: 1 value: "^\\\\d+\\\\.num\\\\.cn$" } }
entry { country_code: "google" domain { type: 2 value: "google.com" attribute { key: "ads" } } }
"""
    return subprocess.run(["/usr/bin/protoc", "--encode=quarn.test.GeoSiteList",
                           "--proto_path=" + os.path.join(ROOT, "tests/rules"), "geosite_fixture.proto"],
                          input=text, check=True, capture_output=True).stdout


def ws_frame(opcode, payload, fin=True, mask=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([bit | 127]) + struct.pack(">Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def websocket_seeds():
    # First byte: bit 0 server side, bits 1-6 piece size - 1, bit 7 small limits.
    server = ws_frame(0x1, b"Hello") + ws_frame(0x9, b"ping") + ws_frame(0x2, bytes(300)) + \
        ws_frame(0x8, struct.pack(">H", 1000) + b"bye")
    write("websocket_fuzz", "server-frames", bytes([0x0E]) + server)
    mask = b"\x37\xfa\x21\x3d"
    client = ws_frame(0x2, b"abc", fin=False, mask=mask) + ws_frame(0xA, b"", mask=mask) + \
        ws_frame(0x0, b"def", mask=mask) + ws_frame(0x2, bytes(70000), mask=mask)[:200]
    write("websocket_fuzz", "client-frames", bytes([0x01]) + client)
    write("websocket_fuzz", "small-limits", bytes([0x80 | 0x20]) + ws_frame(0x2, bytes(2000)))


def gun_message(payload, flag=0, extra=b""):
    n, varint = len(payload), b""
    while n >= 0x80:
        varint += bytes([(n & 0x7F) | 0x80])
        n >>= 7
    varint += bytes([n])
    body = b"\x0a" + varint + payload + extra
    return bytes([flag]) + struct.pack(">I", len(body)) + body


def gun_seeds():
    # First byte: piece size; second: payload room.
    write("gun_fuzz", "messages", b"\x07\x10" + gun_message(b"hello") + gun_message(bytes(300)) +
          gun_message(b"x", extra=b"\x12\x00"))
    write("gun_fuzz", "compressed", b"\x40\xff" + gun_message(b"abc", flag=1))


def uot_seeds():
    # First byte: piece size - 1 (bits 0-5), connect session (bit 6); second: receive buffer / 4.
    frames = (b"\x02\x09127.0.0.1\x13\x88\x00\x02hi" + b"\x00\x0a\x00\x00\x01\x00\x35\x00\x05" + b"12345"
              + b"\x01" + bytes(15) + b"\x01\x00\x07\x00\x01z" + b"\x00\x01\x02")
    write("uot_fuzz", "addressed", b"\x04\x01" + frames)
    write("uot_fuzz", "connect-session", b"\x47\x10" + b"\x00\x03abc\x00\x00" + b"\x00\x28" + bytes(40))


def sudoku_seeds():
    # First byte: protection (bits 0-1), packed (bit 2), ascii (bit 3), piece size (bits 4-7).
    # Packed entropy hints: symbol s is ((s >> 4) << 5) | (s & 15).
    def packed(data):
        bits, n, out = 0, 0, b""
        for b in data:
            bits, n = bits << 8 | b, n + 8
            while n >= 6:
                n -= 6
                s = (bits >> n) & 63
                out += bytes([((s >> 4) << 5) | (s & 15)])
        return out
    write("sudoku_codec_fuzz", "packed-plain", b"\x36" + packed(b"hello sudoku") + b"\x80\x10" + packed(b"abc"))
    write("sudoku_codec_fuzz", "packed-record", b"\x24" + packed(b"\x00\x1d" + bytes(12) + b"z" + bytes(16)))
    write("sudoku_codec_fuzz", "pure-ascii", b"\x1a" + b"ABCD@AHL\nEFG" * 3)


def sudoku_frames_seeds():
    # First byte: piece size - 1 (bits 0-5), multiplexer frames (bit 6); second: receive buffer / 4.
    def uot(addr, payload):
        return struct.pack(">HH", len(addr), len(payload)) + addr + payload
    v4 = b"\x01\xc0\x00\x02\x01\x00\x35"
    v6 = b"\x04" + bytes(15) + b"\x01\x01\xbb"
    write("sudoku_frames_fuzz", "datagrams", b"\x04\x10" + uot(v4, b"abc") + uot(b"", b"xx") +
          uot(b"\x03\x07example\x00\x35", b"name") + uot(v6, bytes(100)) + uot(v4, b""))

    def frame(kind, sid, payload):
        return struct.pack(">BII", kind, sid, len(payload)) + payload
    write("sudoku_frames_fuzz", "multiplexer", b"\x47\x10" + frame(2, 1, b"data") + frame(2, 1, b"") +
          frame(3, 1, b"") + frame(4, 2, b" reset reason \n") + frame(9, 3, b"?") +
          struct.pack(">BII", 2, 4, 262145))
    # Split-mask responses; second byte: the body limit / 4.
    write("sudoku_mask_fuzz", "length", b"\x07\x10HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
    write("sudoku_mask_fuzz", "chunked", b"\x03\x40HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
          b"Content-Length: 9\r\n\r\n5;x=y\r\nhello\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n")
    write("sudoku_mask_fuzz", "until-close", b"\x3f\x02HTTP/1.1 403 Forbidden\nServer: s\n\nuntil the end")
    # A poll-mode body alone: CRs, an empty line, then a line that is no strict base64.
    write("sudoku_mask_fuzz", "poll-lines", b"\x07\x40aGVs\rbG8=\r\n\r\naGk=\nYWJj\nYR==\n")


def xudp_frame(status, option, routing, data=None):
    out = struct.pack(">HHBB", 4 + len(routing), 0, status, option) + routing
    if data is not None:
        out += struct.pack(">H", len(data)) + data
    return out


def xudp_seeds():
    # First byte: piece size - 1 (bits 0-5); second: receive buffer / 4.
    v4 = b"\x02\x13\x89\x01" + bytes([198, 51, 100, 7])
    name = b"\x02\x00\x35\x02\x09127.0.0.1"
    v6 = b"\x02\x01\xbb\x03" + bytes(15) + b"\x02"
    frames = (xudp_frame(4, 0, b"") + xudp_frame(2, 1, b"", b"initial") + xudp_frame(2, 1, v4, bytes(40))
              + xudp_frame(2, 1, b"\x02\x00\x35\x09", b"q") + xudp_frame(2, 1, name, b"named")
              + xudp_frame(2, 1, v6, b"six") + xudp_frame(9, 0, b"") + xudp_frame(2, 3, b"", b"e")
              + xudp_frame(3, 0, b"") + b"\x00\x03\x00\x00\x02\x00")
    write("xudp_fuzz", "frames", b"\x06\x04" + frames)
    write("xudp_fuzz", "new-frame", b"\x3f\xff" + xudp_frame(1, 1, v4 + bytes(range(1, 9)), b"abc"))


def vless_seeds():
    # First byte: piece size - 1 (bits 0-5), bit 6 for UDP packets; second:
    # receive buffer / 4.
    write("vless_response_fuzz", "stream", b"\x02\x04" + b"\x00\x03abc" + b"payload bytes")
    write("vless_response_fuzz", "bad-version", b"\x3f\x01" + b"\x01\x00")
    write("vless_response_fuzz", "packets", b"\x45\x02" + b"\x00\x00" + b"\x00\x00" + b"\x00\x05hello"
          + b"\x00\x20" + bytes(32) + b"\x00\x02ok")


def vision_seeds():
    user = bytes(range(1, 17))

    def frame(command, content, padding, first=False):
        return (user if first else b"") + struct.pack(">BHH", command, len(content), padding) + content + bytes(padding)

    # First byte: piece size - 1 (bits 0-5); second: read buffer / 4.
    write("vision_fuzz", "frames", b"\x06\x04" + frame(0, b"hello", 7, True) + frame(1, b"end", 300) + b"plain")
    write("vision_fuzz", "direct", b"\x3f\x40" + frame(2, b"x", 1, True) + b"raw")
    write("vision_fuzz", "no-padding", b"\x01\x02" + bytes(40))


def vless_encrypted_seeds():
    # First byte: mode (bits 0-1) and piece size - 1 (bits 2-7); second: read buffer / 64.
    key = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI"
    write("vless_encrypted_fuzz", "value", b"\x00\x00mlkem768x25519plus.random.0rtt." + key.encode() + b".100-35-75.75-0-111")
    write("vless_encrypted_fuzz", "raw-1rtt", b"\x0d\x01" + bytes(16) + b"\x17\x03\x03\x00\x20" + bytes(32))
    write("vless_encrypted_fuzz", "raw-0rtt", b"\x12\x00" + bytes(16) + b"\x17\x03\x03\x40\x11" + bytes(8))
    write("vless_encrypted_fuzz", "sealed", b"\x17\x00" + b"\x04hello" + b"\x00x" + b"\xffabc")


def mux_cool_seeds():
    def frame(sid, status, option, meta=b"", data=None):
        out = struct.pack(">HHBB", 4 + len(meta), sid, status, option) + meta
        if data is not None:
            out += struct.pack(">H", len(data)) + data
        return out

    # First byte: piece size - 1.
    write("mux_cool_fuzz", "frames", b"\x05" + frame(1, 2, 1, data=b"data") + frame(1, 4, 0) + frame(2, 1, 0, b"\x01")
          + frame(1, 3, 3, data=b"bye") + frame(3, 3, 0) + frame(4, 9, 0))
    write("mux_cool_fuzz", "bad-length", b"\x3f" + b"\x02\x01" + bytes(600))


def hy2_seeds():
    # The first byte is where the response is cut in two.
    write("hy2_response_fuzz", "ok", bytes([2, 0, 0, 0]) + b"stream data")
    write("hy2_response_fuzz", "remote-error", bytes([3, 1, 5]) + b"hello" + bytes([0x40, 0x03]) + b"pad")
    write("hy2_response_fuzz", "long-message", bytes([0, 0, 0x48, 0x00]) + bytes(2048) + bytes([0]))
    write("hy2_datagram_fuzz", "whole", struct.pack("!IHBB", 1, 2, 0, 1) + bytes([12]) + b"192.0.2.1:53" + b"dns")
    write("hy2_datagram_fuzz", "fragment", struct.pack("!IHBB", 7, 9, 1, 3) + bytes([0x40, 14]) + b"[2001:db8::1]:5"
          + bytes(100))
    # Salamander: a salt and a few obfuscated bytes, a bare salt, a full-size datagram.
    write("hy2_salamander_fuzz", "short", bytes(range(1, 9)) + b"\x01")
    write("hy2_salamander_fuzz", "salt-only", bytes(range(8)))
    write("hy2_salamander_fuzz", "datagram", bytes((3 * i) & 0xFF for i in range(1208)))


def wireguard_seeds():
    """The four WireGuard message shapes (their bytes need not verify)."""
    def filler(n, seed):
        return bytes((seed + 7 * i) & 0xFF for i in range(n))
    write("wireguard_message_fuzz", "initiation", struct.pack("<B3xI", 1, 0x0000017F) + filler(140, 1))
    write("wireguard_message_fuzz", "response", struct.pack("<B3xII", 2, 0x00000201, 0x00000101) + filler(80, 2))
    write("wireguard_message_fuzz", "cookie-reply", struct.pack("<B3xI", 3, 0x00000101) + filler(56, 3))
    write("wireguard_message_fuzz", "data", struct.pack("<B3xIQ", 4, 0x00000101, 5) + filler(64, 4))
    write("wireguard_message_fuzz", "keepalive", struct.pack("<B3xIQ", 4, 0x00000101, 0) + filler(16, 5))


def tuic_seeds():
    # The first byte: 1 for a version-5 frame, 0 for version 4.
    v4 = bytes([1, 192, 0, 2, 1, 0, 53])
    write("tuic_packet_fuzz", "v5-whole", bytes([1, 5, 2, 0, 1, 0, 2, 1, 0, 0, 3]) + v4 + b"dns")
    write("tuic_packet_fuzz", "v5-fragment", bytes([1, 5, 2, 0, 1, 0, 3, 3, 1, 0, 4, 0xff]) + b"frag")
    write("tuic_packet_fuzz", "v5-domain", bytes([1, 5, 2, 0, 2, 0, 0, 2, 0, 0, 1, 0, 9]) + b"localhost"
          + bytes([0, 53]) + b"x")
    write("tuic_packet_fuzz", "v4-ipv6", bytes([0, 4, 2, 0, 0, 0, 9, 0, 2, 2]) + bytes(15) + bytes([1, 0, 53])
          + b"ok")

    # Reassembly: (clock advance in 100 ms, 16-bit length, version-5 frame)*.
    def frag(pkt, total, frag_id, addr, payload, delay=0):
        f = bytes([5, 2, 0, 1, pkt >> 8, pkt & 0xFF, total, frag_id]) + len(payload).to_bytes(2, "big") + addr + payload
        return bytes([delay]) + len(f).to_bytes(2, "big") + f
    write("tuic_reassembly_fuzz", "out-of-order", frag(1, 3, 2, b"\xff", b"c") + frag(1, 3, 0, v4, b"a")
          + frag(1, 3, 0, v4, b"A") + frag(1, 3, 1, b"\xff", b"b"))
    write("tuic_reassembly_fuzz", "expiry-and-mismatch", frag(2, 2, 0, v4, b"x") + frag(2, 2, 1, b"\xff", b"y", 101)
          + frag(3, 2, 0, v4, b"p") + frag(3, 4, 1, b"\xff", b"q"))
    write("tuic_reassembly_fuzz", "many-pending", b"".join(frag(p, 2, 0, v4, b"z") for p in range(300)))


def der(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def reality_seeds():
    """A ServerHello (X25519 share, TLS 1.3), a Certificate message holding
    an Ed25519 leaf with a first extension, and that leaf."""
    exts = struct.pack("!HHH", 43, 2, 0x0304) + struct.pack("!HHHH", 51, 36, 0x1D, 32) + bytes(range(32))
    body = b"\x03\x03" + bytes(32) + b"\x20" + bytes(32) + b"\x13\x01\x00" + struct.pack("!H", len(exts)) + exts
    write("reality_fuzz", "server-hello", b"\x02" + len(body).to_bytes(3, "big") + body)
    ed_alg = der(0x30, der(0x06, b"\x2b\x65\x70"))
    name = der(0x30, der(0x31, der(0x30, der(0x06, b"\x55\x04\x03") + der(0x0C, b"reality"))))
    validity = der(0x30, der(0x17, b"200101000000Z") + der(0x17, b"491231235959Z"))
    spki = der(0x30, ed_alg + der(0x03, b"\x00" + bytes(32)))
    ext = der(0xA3, der(0x30, der(0x30, der(0x06, b"\x2b\x06\x01\x04\x01") + der(0x04, bytes(40)))))
    tbs = der(0x30, der(0xA0, der(0x02, b"\x02")) + der(0x02, b"\x01") + ed_alg + name + validity + name + spki + ext)
    leaf = der(0x30, tbs + ed_alg + der(0x03, b"\x00" + bytes(64)))
    write("reality_fuzz", "leaf", leaf)
    entry = len(leaf).to_bytes(3, "big") + leaf + b"\x00\x00"
    write("reality_fuzz", "certificate", b"\x00" + len(entry).to_bytes(3, "big") + entry)


def reality_stream_seeds():
    """Records for the native stream (sealed by the target when of outer
    type 23) and the encrypted flight's messages, as [outer type, inner
    type, 16-bit length, bytes] each after the piece size and buffer bytes."""
    def part(outer, inner, data):
        return bytes([outer, inner]) + struct.pack("!H", len(data)) + data

    def message(kind, body):
        return bytes([kind]) + len(body).to_bytes(3, "big") + body

    ticket = message(4, bytes(40))
    write("reality_stream_fuzz", "records",
          bytes([6, 4]) + part(20, 0, b"\x01") + part(23, 23, b"hello") + part(23, 22, ticket + ticket)
          + part(23, 22, message(24, b"\x01")) + part(23, 23, b"after the update") + part(23, 21, b"\x01\x00"))
    write("reality_stream_fuzz", "alert", bytes([0, 1]) + part(23, 23, b"x") + part(23, 21, b"\x02\x28"))
    entry = (3).to_bytes(3, "big") + b"abc" + b"\x00\x00"
    certificate = message(11, b"\x00" + len(entry).to_bytes(3, "big") + entry)
    flight = message(8, b"\x00\x00") + certificate + message(15, b"\x08\x07\x00\x02ab") + message(20, bytes(32))
    write("reality_stream_fuzz", "flight", bytes([0x40, 1]) + part(0, 0, flight[:9]) + part(0, 0, flight[9:]))


def naive_frame(payload, padding):
    return struct.pack(">HB", len(payload), padding) + payload + b"\0" * padding


def naive_seeds():
    # piece size, reader buffer, padded-frame count, then the stream.
    write("naive_frame_fuzz", "two-frames-then-plain",
          bytes([5, 40, 2]) + naive_frame(b"hello", 9) + naive_frame(b"", 3) + b"plain bytes")
    write("naive_frame_fuzz", "truncated-payload", bytes([1, 8, 8]) + struct.pack(">HB", 20, 0) + b"short")
    write("naive_frame_fuzz", "eight-frames",
          bytes([63, 255, 8]) + b"".join(naive_frame(bytes([i]) * i, i * 7) for i in range(8)) + b"after")


def tun_vnet_seeds():
    # Mode byte (bit 0: through the batch; bits 1-2: the MTU, 2 = 1500;
    # bit 3: TCP super-segments kept whole; bit 4: kept as read, and
    # through the kernel stacks' NAT),
    # the virtio-net header in host (little-endian) order, the frame.
    def vnet(flags, gso_type, hdr_len, gso_size, csum_start, csum_offset):
        return struct.pack("<BBHHHH", flags, gso_type, hdr_len, gso_size, csum_start, csum_offset)

    def ipv4(proto, body):
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 7, 0x4000, 64, proto, 0,
                        bytes([198, 18, 0, 1]), bytes([203, 0, 113, 9]))
        h = h[:10] + struct.pack("!H", ip_checksum(h)) + h[12:]
        return h + body

    def ipv6(proto, body):
        return struct.pack("!IHBB", 6 << 28, len(body), proto, 64) + bytes(15) + b"\1" + bytes(15) + b"\2" + body

    tcp = struct.pack("!HHIIBBHHH", 40000, 5201, 1000, 77, 8 << 4, 0x18, 500, 0, 0) + b"\1" * 12
    payload = bytes((i * 7) & 0xff for i in range(4000))
    write("tun_vnet_fuzz", "tcp4-super", b"\x04" + vnet(1, 1, 52, 1448, 20, 16) + ipv4(6, tcp + payload))
    write("tun_vnet_fuzz", "tcp6-super-batch", b"\x05" + vnet(1, 4, 72, 1428, 40, 16) + ipv6(6, tcp + payload))
    write("tun_vnet_fuzz", "tcp4-super-kept", b"\x0d" + vnet(1, 1, 52, 1448, 20, 16) + ipv4(6, tcp + payload))
    udp = struct.pack("!HHHH", 5353, 9999, 8 + 3000, 0)
    write("tun_vnet_fuzz", "udp4-uso", b"\x04" + vnet(1, 5, 28, 1000, 20, 6) + ipv4(17, udp + payload[:3000]))
    small = struct.pack("!HHHH", 5353, 9999, 8 + 100, 0) + payload[:100]
    write("tun_vnet_fuzz", "udp4-partial-batch", b"\x05" + vnet(1, 0, 0, 0, 20, 6) + ipv4(17, small))
    write("tun_vnet_fuzz", "ufo-refused", b"\x04" + vnet(1, 3, 28, 1000, 20, 6) + ipv4(17, udp + payload[:3000]))
    write("tun_vnet_fuzz", "tcp4-super-nat", b"\x15" + vnet(1, 1, 52, 1448, 20, 16) + ipv4(6, tcp + payload))
    write("tun_vnet_fuzz", "tcp6-super-nat", b"\x15" + vnet(1, 4, 72, 1428, 40, 16) + ipv6(6, tcp + payload))
    write("tun_vnet_fuzz", "udp4-partial-nat", b"\x15" + vnet(1, 0, 0, 0, 20, 6) + ipv4(17, small))
    write("tun_vnet_fuzz", "udp4-uso-nat", b"\x15" + vnet(1, 5, 28, 1000, 20, 6) + ipv4(17, udp + payload[:3000]))
    write("tun_vnet_fuzz", "udp6-uso-nat", b"\x15" + vnet(1, 5, 48, 1200, 40, 6) + ipv6(17, udp + payload[:3000]))


def main():
    tun_vnet_seeds()
    wireguard_seeds()
    reality_seeds()
    reality_stream_seeds()
    websocket_seeds()
    naive_seeds()
    gun_seeds()
    uot_seeds()
    sudoku_seeds()
    sudoku_frames_seeds()
    xudp_seeds()
    vless_seeds()
    vision_seeds()
    vless_encrypted_seeds()
    mux_cool_seeds()
    for name, wire in dns_messages().items():
        write("dns_message_fuzz", name, wire)
        if name.startswith("query"):
            write("dns_question_fuzz", name, wire)
    body = dns_messages()["answer-cname-a"]
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: %d\r\n\r\n" % len(body)
    write("doh_http1_fuzz", "whole", b"\x00" + head + body)
    write("doh_http1_fuzz", "pieces-of-7", b"\x07" + head + body)
    write("doh_http1_fuzz", "chunked", b"\x05HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    hello = client_hello("www.example.com")
    write("client_hello_fuzz", "tls-client-hello", hello)
    write("client_hello_fuzz", "http-head", b"GET / HTTP/1.1\r\nHost: Sniffed.Example:8080\r\nAccept: */*\r\n\r\n")
    write("client_hello_fuzz", "sni-extension", struct.pack("!HBH", 18, 0, 15) + b"www.example.com")
    write("geosite_fuzz", "two-categories", geosite())
    write("socks5_reply_fuzz", "reply-ipv4", bytes([5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90]))
    write("socks5_reply_fuzz", "reply-domain", bytes([5, 0, 0, 3, 9]) + b"localhost" + bytes([0, 80]))
    write("socks5_reply_fuzz", "reply-ipv6-refused", bytes([5, 5, 0, 4]) + bytes(15) + bytes([1, 0, 53]))
    write("socks5_reply_fuzz", "udp-datagram", bytes([0, 0, 0, 1, 192, 0, 2, 1, 0, 53]) + b"payload")
    write("socks5_server_fuzz", "connect-domain", bytes([5, 1, 0, 3, 11]) + b"example.com" + bytes([1, 187]))
    write("socks5_server_fuzz", "connect-ipv6", bytes([5, 1, 0, 4]) + bytes(15) + bytes([1, 0, 80]))
    write("socks5_server_fuzz", "udp-associate", bytes([5, 3, 0, 1, 0, 0, 0, 0, 0, 0]))
    write("socks5_server_fuzz", "auth", bytes([1, 5]) + b"alice" + bytes([6]) + b"secret")
    write("socks5_server_fuzz", "udp-datagram", bytes([0, 0, 0, 3, 4]) + b"a.io" + bytes([0, 53]) + b"q")
    hy2_seeds()
    tuic_seeds()
    text_seeds()
    packets()
    return 0


def ip_checksum(b):
    if len(b) % 2:
        b += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(proto, payload, flags_frag=0, ident=1):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, flags_frag, 64, proto, 0,
                    bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    h = h[:10] + struct.pack("!H", ip_checksum(h)) + h[12:]
    return h + payload


def ipv6(next_header, payload):
    return (struct.pack("!IHBB", 6 << 28, len(payload), next_header, 64) + bytes(15) + b"\x01"
            + bytes(15) + b"\x02" + payload)


def packets():
    syn_options = bytes([2, 4, 5, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10]) + bytes(8)
    syn = struct.pack("!HHIIBBHHH", 40000, 80, 1000, 0, (20 + len(syn_options)) // 4 << 4, 0x02, 65535, 0, 0)
    write("packet_wire_fuzz", "ipv4-tcp-syn", ipv4(6, syn + syn_options))
    write("packet_wire_fuzz", "ipv4-udp", ipv4(17, struct.pack("!HHHH", 5353, 53, 13, 0) + b"hello"))
    write("packet_wire_fuzz", "ipv4-first-fragment", ipv4(17, struct.pack("!HHHH", 1, 2, 3000, 0) + bytes(16),
                                                          flags_frag=0x2000, ident=7))
    write("packet_wire_fuzz", "ipv6-echo", ipv6(58, bytes([128, 0, 0, 0, 0x12, 0x34, 0, 1]) + b"ping"))
    write("packet_wire_fuzz", "ipv6-fragment", ipv6(44, bytes([17, 0, 0, 1, 0, 0, 0, 9]) + bytes(16)))
    ip_header_view_seeds(syn, syn_options)
    engine_frames(syn, syn_options)
    tun_steering(syn, syn_options)
    tun_echo_dns()
    lwip_input_seeds(syn, syn_options)
    system_nat_seeds()


def ip_header_view_seeds(syn, syn_options):
    # The IP header view: IPv4 with options and as a later fragment, IPv6
    # behind a chain of every extension header it walks, and a first IPv6
    # fragment carrying UDP.
    udp = struct.pack("!HHHH", 5353, 53, 13, 0) + b"hello"
    opts = ipv4(6, bytes([1, 1, 1, 0]) + syn + syn_options)
    head = bytes([0x46]) + opts[1:10] + bytes(2) + opts[12:24]
    opts = head[:10] + struct.pack("!H", ip_checksum(head)) + head[12:] + opts[24:]
    write("ip_header_view_fuzz", "ipv4-options-tcp", opts)
    write("ip_header_view_fuzz", "ipv4-later-fragment", ipv4(17, bytes(16), flags_frag=0x0003, ident=9))
    chain = (bytes([43, 0]) + bytes(6)                 # hop-by-hop
             + bytes([60, 2, 0, 1]) + bytes(20)        # routing, 24 bytes
             + bytes([51, 0]) + bytes(6)               # destination options
             + bytes([6, 1, 0, 0]) + bytes(8))         # authentication, 12 bytes
    write("ip_header_view_fuzz", "ipv6-chain-tcp", ipv6(0, chain + syn + syn_options))
    write("ip_header_view_fuzz", "ipv6-first-fragment-udp", ipv6(44, bytes([17, 0, 0, 1, 0, 0, 0, 5]) + udp))


def system_nat_seeds():
    # The system stack's NAT: connections from the TUN address to
    # 203.0.113.5:80, more than the fuzz target's small table holds: six
    # handshakes (each SYN answered by the redirect listener, 198.18.0.1:41000
    # to the TUN peer 198.18.0.2 on the flow's port, then acknowledged), three
    # SYNs left unanswered and one handshake more. Each packet is 42 bytes
    # long, so that the target's clock (length mod 7 seconds a packet) stands
    # still.
    def v4(src, dst, payload):
        h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0x4000, 64, 6, 0, bytes(src), bytes(dst))
        return h[:10] + struct.pack("!H", ip_checksum(h)) + h[12:] + payload

    def tcp(sport, dport, flags):
        return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 65535, 0, 0) + b"\x00\x00"

    app, server, tun, peer = [198, 18, 0, 1], [203, 0, 113, 5], [198, 18, 0, 1], [198, 18, 0, 2]
    frames = []
    for i in list(range(6)) + [9]:
        frames.append(v4(app, server, tcp(40000 + i, 80, 0x02)))
        frames.append(v4(tun, peer, tcp(41000, 20000 + i, 0x12)))
        frames.append(v4(app, server, tcp(40000 + i, 80, 0x10)))
        if i == 5:
            frames += [v4(app, server, tcp(40006 + j, 80, 0x02)) for j in range(3)]
    write("system_nat_fuzz", "ipv4-handshakes-past-a-small-table",
          b"".join(struct.pack("!H", len(f)) + f for f in frames))


def tun_steering(syn, syn_options):
    # The runner's steering: a TCP segment in fragments (last first, one
    # repeated) over IPv4 and IPv6, then whole TCP packets behind an IPv6
    # extension header.
    def frames(*fs):
        return b"".join(struct.pack("!H", len(f)) + f for f in fs)

    seg = syn + syn_options + bytes(24)
    write("tun_steering_fuzz", "ipv4-tcp-fragments", frames(
        ipv4(6, seg[24:], flags_frag=3, ident=9), ipv4(6, seg[:24], flags_frag=0x2000, ident=9),
        ipv4(6, seg[24:], flags_frag=3, ident=9)))
    write("tun_steering_fuzz", "ipv6-tcp-fragments", frames(
        ipv6(44, bytes([6, 0, 0, 24, 0, 0, 0, 5]) + seg[24:]),
        ipv6(44, bytes([6, 0, 0, 1, 0, 0, 0, 5]) + seg[:24])))
    write("tun_steering_fuzz", "ipv6-hop-by-hop-tcp", frames(
        ipv6(0, bytes([6, 0, 1, 4, 0, 0, 0, 0]) + syn + syn_options),
        ipv6(60, bytes([6, 1]) + bytes(14) + syn + syn_options)))


def tun_echo_dns():
    # The runner's Echo and DNS tests: Echo requests over both families
    # (one behind a hop-by-hop header), a DNS query to port 53, an Echo
    # reply as a ping socket hands it over, and a fragment of an Echo
    # request.
    echo = struct.pack("!BBHHH", 8, 0, 0, 0x1234, 1) + bytes(range(32))
    echo = echo[:2] + struct.pack("!H", ip_checksum(echo)) + echo[4:]
    write("tun_echo_dns_fuzz", "ipv4-echo-request", ipv4(1, echo))
    echo6 = struct.pack("!BBHHH", 128, 0, 0, 0x1234, 1) + bytes(range(32))
    write("tun_echo_dns_fuzz", "ipv6-echo-request", ipv6(58, echo6))
    write("tun_echo_dns_fuzz", "ipv6-hop-by-hop-echo", ipv6(0, bytes([58, 0, 1, 4, 0, 0, 0, 0]) + echo6))
    query = struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + b"\x03lab\x04test\x00" + struct.pack("!HH", 1, 1)
    udp = struct.pack("!HHHH", 40053, 53, 8 + len(query), 0) + query
    write("tun_echo_dns_fuzz", "ipv4-dns-query", ipv4(17, udp))
    write("tun_echo_dns_fuzz", "ipv6-dns-query", ipv6(17, udp))
    reply = struct.pack("!BBHHH", 0, 0, 0, 0x1234, 1) + bytes(range(32))
    write("tun_echo_dns_fuzz", "echo-reply-payload", reply)
    write("tun_echo_dns_fuzz", "ipv4-echo-fragment", ipv4(1, echo[:16], flags_frag=0x2000, ident=7))


def lwip_input_seeds(syn, syn_options):
    # One lwIP shard's input: a byte naming the shard (low two bits) and
    # whether its timers run (bit 2), then frames behind 16-bit lengths.
    def frames(first, *fs):
        return bytes([first]) + b"".join(struct.pack("!H", len(f)) + f for f in fs)

    def tcp(flags, seq, ack, payload=b"", options=b"", sport=40000):
        return struct.pack("!HHIIBBHHH", sport, 443, seq, ack, (20 + len(options)) // 4 << 4, flags, 65535, 0,
                           0) + options + payload

    def ipv6_to(dst_last, next_header, payload, dst_prefix=bytes(15)):
        return (struct.pack("!IHBB", 6 << 28, len(payload), next_header, 64) + bytes(15) + b"\x01"
                + dst_prefix + bytes([dst_last]) + payload)

    udp = struct.pack("!HHHH", 5353, 53, 13, 0) + b"hello"
    mss0 = bytes([2, 4, 0, 0, 1, 1, 1, 1])
    write("lwip_input_fuzz", "handshake-data-fin", frames(
        4, ipv4(6, syn + syn_options), ipv4(6, tcp(0x10, 1001, 6511)),
        ipv4(6, tcp(0x18, 1001, 6511, b"GET / HTTP/1.1\r\n\r\n")), ipv4(6, tcp(0x11, 1021, 6511))))
    write("lwip_input_fuzz", "syn-mss-zero-ipv6", frames(1, ipv6(6, tcp(0x02, 5, 0, options=mss0))))
    write("lwip_input_fuzz", "udp-both", frames(1, ipv4(17, udp), ipv6(17, udp)))
    write("lwip_input_fuzz", "udp-hop-by-hop", frames(2, ipv6(0, bytes([17, 0, 1, 4, 0, 0, 0, 0]) + udp)))
    multicast = b"\xff\x02" + bytes(13)
    write("lwip_input_fuzz", "ipv6-multicast", frames(6, ipv6_to(1, 17, udp, multicast), ipv6_to(2, 17, udp, multicast)))
    write("lwip_input_fuzz", "ipv4-fragments", frames(3, ipv4(17, udp + bytes(11), flags_frag=0x2000, ident=9),
                                                     ipv4(17, bytes(16), flags_frag=3, ident=9)))
    write("lwip_input_fuzz", "ipv6-fragments", frames(7, ipv6(44, bytes([17, 0, 0, 1, 0, 0, 0, 9]) + udp[:8]),
                                                     ipv6(44, bytes([17, 0, 0, 8, 0, 0, 0, 9]) + udp[8:])))
    write("lwip_input_fuzz", "echo-both", frames(0, ipv4(1, bytes([8, 0, 0xF7, 0xFF, 0, 0, 0, 0])),
                                                ipv6(58, bytes([128, 0, 0, 0, 0x12, 0x34, 0, 1]) + b"ping")))
    bad = bytearray(ipv4(6, syn + syn_options))
    bad[36] ^= 0x5A
    write("lwip_input_fuzz", "bad-checksum-and-short", frames(4, bytes(bad), b"\x45", ipv4(6, syn)[:19], b"\x60" * 39))
    # Reproducers, each replayed by a unit test too (tests/lwip). A 40-byte
    # IPv6 frame naming an extension header it does not carry: hop-by-hop,
    # destination options, routing.
    for name, next_header in (("hop-by-hop", 0), ("destination-options", 60), ("routing", 43)):
        write("lwip_input_fuzz", "ipv6-empty-" + name, frames(1, ipv6(next_header, b"")))
    # A hop-by-hop header ending in an option's type byte (Pad1 up to it).
    write("lwip_input_fuzz", "ipv6-hop-by-hop-option-past-header", frames(2, ipv6(0, bytes([17, 0, 0, 0, 0, 0, 0, 1]))))
    # Between global addresses (an answer to ::1 would stay in lwIP's
    # loopback queue).
    def ipv6_global(next_header, payload):
        return (struct.pack("!IHBB", 6 << 28, len(payload), next_header, 64) + b"\xfd" + bytes(14) + b"\x01"
                + b"\x20\x01\x0d\xb8" + bytes(11) + b"\x07" + payload)

    # A SYN whose last option byte is a kind that has a length byte.
    for kind in (2, 3, 4, 5, 8):
        bare = tcp(0x02, 5, 0, options=bytes([1, 1, 1, kind]))
        write("lwip_input_fuzz", "syn-bare-option-kind-%d" % kind, frames(kind & 3, ipv4(6, bare), ipv6_global(6, bare)))
    # An ACK for no connection (a client port no other input uses),
    # answered by the listener's reset.
    stray = tcp(0x10, 5000, 7000, sport=40999)
    write("lwip_input_fuzz", "ack-to-unknown-flow", frames(0, ipv4(6, stray), ipv6_global(6, stray)))
    # The later fragment of a datagram first, then the first one, and no
    # last fragment: both wait in reassembly, the later one linked from
    # the first one's place in its frame.
    write("lwip_input_fuzz", "ipv6-fragments-out-of-order", frames(1, ipv6(44, bytes([17, 0, 0, 9, 0, 0, 0, 0x21]) + udp[8:] + bytes(3)),
                                                                  ipv6(44, bytes([17, 0, 0, 1, 0, 0, 0, 0x21]) + udp[:8])))


def engine_frames(syn, syn_options):
    # Frame sequences for one engine: each frame behind its 16-bit length.
    def frames(*fs):
        return b"".join(struct.pack("!H", len(f)) + f for f in fs)

    ack = struct.pack("!HHIIBBHHH", 40000, 80, 1001, 1, 5 << 4, 0x10, 65535, 0, 0)
    udp = struct.pack("!HHHH", 1, 53, 24, 0) + bytes(16)
    write("engine_frames_fuzz", "syn-then-ack", frames(ipv4(6, syn + syn_options), ipv4(6, ack)))
    write("engine_frames_fuzz", "ipv4-fragments", frames(ipv4(17, udp[8:24], flags_frag=1, ident=7),
                                                         ipv4(17, udp[:8], flags_frag=0x2000, ident=7)))
    write("engine_frames_fuzz", "ipv6-fragments", frames(ipv6(44, bytes([17, 0, 0, 1, 0, 0, 0, 9]) + udp[:8]),
                                                         ipv6(44, bytes([17, 0, 0, 8, 0, 0, 0, 9]) + udp[8:])))
    write("engine_frames_fuzz", "echo-both", frames(
        ipv4(1, bytes([8, 0, 0xF7, 0xFF, 0, 0, 0, 0])),
        ipv6(58, bytes([128, 0, 0, 0, 0x12, 0x34, 0, 1]) + b"ping")))
    write("engine_frames_fuzz", "no-flow-ack", frames(ipv4(6, ack)))

    # A flow through its handshake (the driver adds the engine's ISS to
    # acknowledgement numbers), data in order and out of order, a FIN.
    def seg(seq, ack_rel, flags, payload=b""):
        return struct.pack("!HHIIBBHHH", 40000, 80, seq, ack_rel, 5 << 4, flags, 65535, 0, 0) + payload
    write("engine_frames_fuzz", "established-data", frames(
        ipv4(6, syn + syn_options), ipv4(6, ack),
        ipv4(6, seg(1001, 1, 0x18, bytes(range(100)))),
        ipv4(6, seg(1201, 1, 0x18, bytes(50))),
        ipv4(6, seg(1101, 1, 0x19, bytes(100))),
        ipv4(6, seg(1252, 40, 0x10))))

    # Three handshakes at once: the third SYN (MSS only, so that its ACK
    # needs no timestamp echo) gets a cookie, its ACK and data open the flow.
    def syn_from(port, options):
        return struct.pack("!HHIIBBHHH", port, 80, 1000, 0, (20 + len(options)) // 4 << 4, 0x02, 65535, 0,
                           0) + options

    def seg_from(port, seq, ack_rel, flags, payload=b""):
        return struct.pack("!HHIIBBHHH", port, 80, seq, ack_rel, 5 << 4, flags, 65535, 0, 0) + payload
    write("engine_frames_fuzz", "syn-cookie", frames(
        ipv4(6, syn_from(40000, syn_options)), ipv4(6, syn_from(40001, syn_options)),
        ipv4(6, syn_from(40002, bytes([2, 4, 5, 0xB4]))),
        ipv4(6, seg_from(40002, 1001, 1, 0x10)),
        ipv4(6, seg_from(40002, 1001, 1, 0x18, b"GET / HTTP/1.1\r\n\r\n"))))


def text_seeds():
    write("net_parse_fuzz", "ipv4", "192.0.2.1")
    write("net_parse_fuzz", "ipv6-socket", "[2001:db8::1]:8443")
    write("net_parse_fuzz", "v4-mapped-net", "::ffff:10.0.0.0/104")
    write("text_fuzz", "port", "+8080")
    write("text_fuzz", "mode", "Rule")
    write("text_fuzz", "unicode-host", "B\u00fccher.Example")
    write("trie_fuzz", "patterns-then-queries",
          "+.example.com\n*.wild.test\nexact.org\n.dot.net\n\nwww.example.com\na.wild.test\nexact.org\nx.dot.net\n")
    write("rule_line_fuzz", "domain-suffix", "DOMAIN-SUFFIX,example.com,DIRECT")
    write("rule_line_fuzz", "ip-cidr", "IP-CIDR,1.2.3.0/24,REJECT,no-resolve")
    write("rule_line_fuzz", "logic", "AND,((DOMAIN-KEYWORD,example),(DST-PORT,443)),Proxy")
    write("rule_line_fuzz", "process", "PROCESS-NAME,curl,DIRECT")
    write("http_head_fuzz", "absolute-form",
          "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
          "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\n\r\n")
    write("http_head_fuzz", "connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
    write("http_head_fuzz", "upgrade",
          "GET http://ws.test/chat HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
    write("http_head_fuzz", "chunked-post",
          "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    write("http_response_fuzz", "url-then-redirect", "http://user:pw@example.com:8080/sub?token=x\n../other/path")
    write("http_response_fuzz", "response",
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSubscription-Userinfo: upload=1; download=2\r\n\r\nhello")
    write("http_response_fuzz", "chunked-response",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
    socks = "- {name: s5, type: socks5, server: 127.0.0.1, port: 1080, username: u, password: p, udp: true}\n"
    http = "- {name: h, type: http, server: proxy.example, port: 3128, tls: true, skip-cert-verify: false}\n"
    trojan = "- {name: t, type: trojan, server: t.example, port: 443, password: pw, sni: t.example}\n"
    write("proxy_entry_fuzz", "entries", socks + http + trojan)
    write("proxy_entry_fuzz", "selector-store", '{"G": "s5", "auto": "h"}')
    write("proxy_entry_fuzz", "wireguard",
          "{name: w, type: wireguard, private-key: AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=, ip: 10.0.0.2, "
          "ipv6: 'fd00::2/64', dns: [1.1.1.1], mtu: 1420, persistent-keepalive: 25, peers: [{server: 192.0.2.1, "
          "port: 51820, public-key: ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=, allowed-ips: [0.0.0.0/0, '::/0'], "
          "reserved: [1, 2, 3]}]}\n")
    write("provider_list_fuzz", "provider", "proxies:\n" + socks + http)
    write("provider_list_fuzz", "subscription",
          "proxies:\n" + trojan + "proxy-groups:\n  - {name: G, type: select, proxies: [t]}\nrules:\n  - MATCH,G\n")
    # The first byte picks behaviour (byte % 3) and format ((byte / 3) % 4).
    write("provider_payload_fuzz", "domain-yaml", "\x03payload:\n  - '+.example.com'\n  - full.example.org\n")
    write("provider_payload_fuzz", "ipcidr-text", "\x07" + "10.0.0.0/8\n2001:db8::/32\n")
    write("provider_payload_fuzz", "classical-yaml", "\x05payload:\n  - DOMAIN-SUFFIX,example.com\n  - DST-PORT,443\n")
    write("config_bytes_fuzz", "resolv-conf", "# resolver\nnameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch lan\n")
    write("config_bytes_fuzz", "bom-yaml", "\ufeffmixed-port: 7890\nmode: rule\n")


if __name__ == "__main__":
    sys.exit(main())

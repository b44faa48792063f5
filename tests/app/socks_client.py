#!/usr/bin/python3
# A SOCKS5 client for the engine's end-to-end tests, on PySocks
# (python3-socks). One line of output per check.
#
#   socks_client.py PROXY_PORT banner PORT          prints what the server sent
#   socks_client.py PROXY_PORT udp-echo PORT SIZE.. prints "ok" or the fault
#   socks_client.py PROXY_PORT dns PORT NAME        prints the first A record
#   socks_client.py PROXY_PORT udp-silent PORT      prints "no answer" or "answer"
#
# PORT is on 127.0.0.1, or HOST:PORT (an IPv4 address).
import socket
import struct
import sys

import socks


def proxied(kind):
    s = socks.socksocket(socket.AF_INET, kind)
    s.set_proxy(socks.SOCKS5, "127.0.0.1", int(sys.argv[1]))
    # A stall guard, not a speed: the first datagram of an association waits
    # for the proxy's whole dial and handshake, on a busy sanitized run too.
    s.settimeout(30)
    return s


def banner(target):
    s = proxied(socket.SOCK_STREAM)
    s.connect(target)
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    print(data.decode(errors="replace").strip())


def udp_echo(target, sizes):
    s = proxied(socket.SOCK_DGRAM)
    for size in sizes:
        msg = bytes((i * 7 + size) % 256 for i in range(size))
        s.sendto(msg, target)
        data, addr = s.recvfrom(65535)
        if data != msg:
            print("echo of %d bytes differs (%d back)" % (size, len(data)))
            return
        if addr != target:
            print("reply from %r" % (addr,))
            return
    print("ok")


def dns(target, name):
    s = proxied(socket.SOCK_DGRAM)
    query = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        query += bytes([len(label)]) + label.encode()
    query += b"\x00" + struct.pack(">HH", 1, 1)
    s.sendto(query, target)
    data, _ = s.recvfrom(65535)
    (ident, _, _, ancount) = struct.unpack(">HHHH", data[:8])
    if ident != 0x5151 or ancount == 0:
        print("no answer")
        return
    # The answer's address is its last four bytes (one A record).
    print(socket.inet_ntoa(data[-4:]))


def udp_silent(target):
    s = proxied(socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(b"anyone?", target)
    try:
        s.recvfrom(65535)
        print("answer")
    except (socket.timeout, socks.GeneralProxyError):
        print("no answer")


def main():
    mode = sys.argv[2]
    host, _, port = sys.argv[3].rpartition(":")
    target = (host or "127.0.0.1", int(port))
    if mode == "banner":
        banner(target)
    elif mode == "udp-echo":
        udp_echo(target, [int(x) for x in sys.argv[4:]])
    elif mode == "dns":
        dns(target, sys.argv[4])
    elif mode == "udp-silent":
        udp_silent(target)


main()

#!/usr/bin/python3
"""A chunked /logs client that stops reading, then resumes.

  slow_reader.py (--tcp PORT | --unix PATH) TARGET --resume FILE --last TEXT

Sends GET TARGET on a socket with a small receive buffer, reads the response
head, prints "head STATUS", then reads nothing until FILE exists. Then it
reads the chunked body and prints each newline-ended document (payloads
longer than 80 bytes cut to their first 80) until one holds TEXT, and
prints "done".
"""

import argparse
import os
import socket
import sys
import time


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tcp", type=int, default=0)
    p.add_argument("--unix", default="")
    p.add_argument("target")
    p.add_argument("--resume", required=True)
    p.add_argument("--last", required=True)
    args = p.parse_args()

    if args.unix:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(args.unix)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", args.tcp))
    s.settimeout(60)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % args.target).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(1)
    say("head " + buf.split(b" ", 2)[1].decode())
    while not os.path.exists(args.resume):
        time.sleep(0.02)

    # The chunked body: size line, data, CRLF; the documents end in "\n".
    data = b""
    pending = b""
    while True:
        while b"\r\n" not in data:
            data += s.recv(65536)
        line, data = data.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        while len(data) < size + 2:
            data += s.recv(65536)
        pending += data[:size]
        data = data[size + 2:]
        while b"\n" in pending:
            doc, pending = pending.split(b"\n", 1)
            text = doc.decode()
            say(text[:80])
            if args.last in text:
                say("done")
                return 0


if __name__ == "__main__":
    sys.exit(main())

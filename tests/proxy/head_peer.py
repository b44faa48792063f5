#!/usr/bin/python3
# A scripted HTTP/1.1 origin for the health-check tests: answers every HEAD
# with the reply its mode names and notes "<connection> <method>" per request
# in the log file.
#   interim      100 Continue and 103 Early Hints, then 204
#   head=N       a 204 whose status line, headers and blank line are N bytes
#   keep-alive   204, the connection stays open
#   close        204 with "Connection: close", then closes
import socket
import sys
import threading

mode, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock = threading.Lock()


def reply():
    if mode == "interim":
        return (b"HTTP/1.1 100 Continue\r\n\r\n"
                b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                b"HTTP/1.1 204 No Content\r\n\r\n")
    if mode.startswith("head="):
        size = int(mode[5:])
        status = b"HTTP/1.1 204 No Content\r\n"
        pad = size - len(status) - len(b"X-Pad: \r\n") - 2
        return status + b"X-Pad: " + b"a" * pad + b"\r\n\r\n"
    if mode == "close":
        return b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
    return b"HTTP/1.1 204 No Content\r\n\r\n"


def serve(conn, number):
    buf = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            with lock, open(log_path, "a") as log:
                log.write("%d %s\n" % (number, head.split(b" ", 1)[0].decode()))
            conn.sendall(reply())
            if mode == "close":
                return


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
count = 0
while True:
    conn, _ = listener.accept()
    count += 1
    threading.Thread(target=serve, args=(conn, count), daemon=True).start()

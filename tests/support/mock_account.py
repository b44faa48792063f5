#!/usr/bin/python3
"""A stand-in for the Veltrip account service, for the account command tests.

    mock_account.py SCENARIO.json CERT.pem KEY.pem LOG.jsonl

Serves HTTPS on 127.0.0.1 on a free port and prints the port, then a line
feed, on standard output once it accepts connections.

The scenario is a JSON object:

    {"routes": {"POST /api/sessions": [REPLY, ...], "GET /api/sessions": REPLY, ...}}

A route's replies are used in turn, the last one again for every later
request; a single REPLY stands for a list of one. A REPLY is an object:

    status    the status code (200)
    json      any JSON value, sent as the body with content-type application/json
    text      a body text (UTF-8), or
    repeat    {"text": T, "count": N}: T written N times
    headers   extra response headers, {"name": "value"}
    delay     seconds to wait before answering
    silence   true: read the request, never answer, keep the connection open
    redirect  a URL: 302 with that Location (status may say another 3xx)
    after     a list of routes ("GET /api/..."): the reply waits until each
              has been requested at least once (at most 20 s, then 504)
    cut       N: the head declares the whole body, only its first N bytes
              are written, then the connection is closed

A request without a route gets 404 with the body "no route".

Each request is appended to the log as one JSON line, before it is answered:
{"method": M, "path": P, "headers": [[name, value], ...] in the order
received, "raw_headers": the header lines as they came (without their line
ends), "body": the body text}.
"""

import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


class Scenario:
    def __init__(self, doc, log_path):
        self.routes = {}
        for key, replies in doc.get("routes", {}).items():
            if isinstance(replies, dict):
                replies = [replies]
            self.routes[key] = {"replies": replies, "next": 0}
        self.log_path = log_path
        self.lock = threading.Lock()
        self.seen = {}
        self.arrived = threading.Condition(self.lock)

    def note(self, method, path):
        with self.lock:
            key = f"{method} {path}"
            self.seen[key] = self.seen.get(key, 0) + 1
            self.arrived.notify_all()

    def wait_for(self, routes, limit=20.0):
        with self.lock:
            return self.arrived.wait_for(lambda: all(r in self.seen for r in routes), timeout=limit)

    def next_reply(self, method, path):
        with self.lock:
            route = self.routes.get(f"{method} {path}")
            if route is None:
                return None
            replies = route["replies"]
            reply = replies[min(route["next"], len(replies) - 1)]
            route["next"] += 1
            return reply

    def log(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")


def reply_body(reply):
    if "json" in reply:
        return json.dumps(reply["json"]).encode(), "application/json"
    if "repeat" in reply:
        return (reply["repeat"]["text"] * reply["repeat"]["count"]).encode(), "text/plain"
    return reply.get("text", "").encode(), "text/plain"


class LineRecorder:
    """Reads lines from a stream and keeps them as they came."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scenario = None

    def log_message(self, fmt, *args):
        pass

    def parse_request(self):
        # The header lines are parsed from the stream: keep them raw, since
        # the parsed values lose their leading blanks.
        recorder = LineRecorder(self.rfile)
        stream, self.rfile = self.rfile, recorder
        try:
            return super().parse_request()
        finally:
            self.rfile = stream
            self.raw_headers = [l.decode("latin-1").rstrip("\r\n") for l in recorder.lines if l.strip()]

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        self.scenario.log({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "raw_headers": getattr(self, "raw_headers", []),
            "body": body.decode("utf-8", "replace"),
        })
        self.scenario.note(self.command, self.path)
        reply = self.scenario.next_reply(self.command, self.path)
        if reply is None:
            reply = {"status": 404, "text": "no route"}
        if reply.get("after") and not self.scenario.wait_for(reply["after"]):
            reply = {"status": 504, "text": "timed out waiting for " + ", ".join(reply["after"])}
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        if reply.get("silence"):
            # Hold the connection until the client gives up (bounded).
            self.connection.settimeout(120)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        status = int(reply.get("status", 302 if "redirect" in reply else 200))
        data, content_type = reply_body(reply)
        self.send_response(status)
        if "redirect" in reply:
            self.send_header("Location", reply["redirect"])
        self.send_header("Content-Type", content_type)
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[:int(reply["cut"])] if "cut" in reply else data)
        self.close_connection = True

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_PATCH = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def exit_with_owner():
    """Ends this process once the process that started it is gone. A test
    that starts the mock in a namespace child leaves through _exit, which
    runs no destructor, so the owner cannot always stop the mock itself."""
    owner = os.getppid()

    def watch():
        while os.getppid() == owner:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    exit_with_owner()
    scenario_path, cert, key, log_path = sys.argv[1:]
    with open(scenario_path, encoding="utf-8") as f:
        Handler.scenario = Scenario(json.load(f), log_path)
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    sys.stdout.write(f"{server.server_address[1]}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A WebSocket client of the controller's streams (python3-websockets).

  ws_client.py (--tcp PORT | --unix PATH) TARGET [--header 'Name: value']...
               [--count N] [--timeout SECONDS] [--from-connect]

Connects to ws://127.0.0.1:PORT/TARGET (or over the Unix socket), prints
"open" once the handshake is done, then one line per text message received:
the milliseconds since the handshake (with --from-connect: since just before
the connection was opened, a time no later than the server's own start of
the stream), a tab and the message. Ends after N
messages (exit 0), when the server ends the connection ("end", exit 0), or
at the time-out ("timeout", exit 3). A refused handshake prints
"refused STATUS" and exits 2. Every line is flushed at once.
"""

import argparse
import asyncio
import sys
import time

import websockets


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def run(args):
    headers = []
    for h in args.header:
        name, _, value = h.partition(":")
        headers.append((name.strip(), value.strip()))
    uri = "ws://127.0.0.1:%d%s" % (args.tcp, args.target) if args.tcp else "ws://localhost" + args.target
    connecting = time.monotonic()
    try:
        if args.unix:
            ws = await websockets.unix_connect(args.unix, uri, extra_headers=headers, max_size=None,
                                               ping_interval=None)
        else:
            ws = await websockets.connect(uri, extra_headers=headers, max_size=None, ping_interval=None)
    except websockets.exceptions.InvalidStatusCode as e:
        say("refused %d" % e.status_code)
        return 2
    start = connecting if args.from_connect else time.monotonic()
    say("open")
    got = 0
    try:
        while args.count == 0 or got < args.count:
            message = await ws.recv()
            got += 1
            say("%d\t%s" % (int((time.monotonic() - start) * 1000), message))
    except websockets.exceptions.ConnectionClosed:
        say("end")
    # The server never reads: no closing handshake, the connection is dropped.
    ws.transport.abort()
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tcp", type=int, default=0)
    p.add_argument("--unix", default="")
    p.add_argument("target")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--from-connect", action="store_true")
    args = p.parse_args()
    try:
        code = asyncio.run(asyncio.wait_for(run(args), args.timeout))
    except asyncio.TimeoutError:
        say("timeout")
        code = 3
    sys.exit(code)


if __name__ == "__main__":
    main()

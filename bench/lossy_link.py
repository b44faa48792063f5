#!/usr/bin/python3
"""A lossy, delaying point-to-point link between two network namespaces.

Two TUN devices, one in the namespace this runs in and one in another
(named under /run/netns), joined by this program: every packet read from one
device is written to the other after a fixed delay, or dropped with a fixed
probability, by a seeded generator (the same seed drops the same packets of
the same sequence). It stands in for a veth pair with a netem qdisc on
kernels built without netem. The addresses and routes are left to the caller;
"ready" is printed once both devices exist. With a control file, a loss rate
written into it (replaced whole) applies to both directions from then on,
and "loss <rate>" is printed once it does. "<rate> <seed> <tag>" also starts
both directions' generators over from that seed (so that two transfers meet
the same drops, packet for packet); "loss <rate> <seed> <tag>" is printed.

  lossy_link.py <near tun> <far netns> <far tun> <delay ms> <loss> [seed] [control file]
"""

import collections
import ctypes
import fcntl
import os
import random
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    ns = os.open(f"/run/netns/{name}", os.O_RDONLY)
    if libc.setns(ns, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), f"setns {name}")
    os.close(ns)


class Direction:
    def __init__(self, src, dst, delay, loss, seed):
        self.src, self.dst = src, dst
        self.delay, self.loss = delay, loss
        self.rng = random.Random(seed)
        self.queue = collections.deque()  # (due, packet); the delay is fixed, so FIFO

    def take(self, now):
        while True:
            try:
                pkt = os.read(self.src, 65536)
            except BlockingIOError:
                return
            if self.loss > 0 and self.rng.random() < self.loss:
                continue
            self.queue.append((now + self.delay, pkt))

    def release(self, now):
        while self.queue and self.queue[0][0] <= now:
            _, pkt = self.queue.popleft()
            try:
                os.write(self.dst, pkt)
            except OSError:
                pass  # the far device is down or full: the packet is lost

    def next_due(self):
        return self.queue[0][0] if self.queue else None


def main():
    near_name, far_ns, far_name = sys.argv[1:4]
    delay = float(sys.argv[4]) / 1000.0
    loss = float(sys.argv[5])
    seed = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    control = sys.argv[7] if len(sys.argv) > 7 else None
    control_stamp = None
    control_checked = 0.0
    near = open_tun(near_name)
    enter_netns(far_ns)
    far = open_tun(far_name)
    print("ready", flush=True)
    dirs = [Direction(near, far, delay, loss, seed), Direction(far, near, delay, loss, seed + 1)]
    poller = select.poll()
    poller.register(near, select.POLLIN)
    poller.register(far, select.POLLIN)
    while True:
        now = time.monotonic()
        dues = [d.next_due() for d in dirs if d.next_due() is not None]
        timeout = max(0.0, min(dues) - now) * 1000.0 if dues else 1000.0
        if control:
            timeout = min(timeout, 100.0)
        ready = {fd for fd, _ in poller.poll(timeout)}
        now = time.monotonic()
        if control and now - control_checked >= 0.1:
            control_checked = now
            try:
                stamp = os.stat(control).st_mtime_ns
            except FileNotFoundError:
                stamp = None
            if stamp is not None and stamp != control_stamp:
                control_stamp = stamp
                with open(control) as f:
                    text = f.read().strip()
                words = text.split()
                for i, d in enumerate(dirs):
                    d.loss = float(words[0])
                    if len(words) > 1:
                        d.rng = random.Random(int(words[1]) + i)
                print(f"loss {text}", flush=True)
        for d in dirs:
            if d.src in ready:
                d.take(now)
            d.release(now)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass

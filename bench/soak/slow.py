#!/usr/bin/env python3
"""The soak's slow readers: N watchSystemInfo streams over gRPC-Web HTTP/1.1, each on a socket
with a small receive buffer that is not read until the file GO exists (the soak creates it once
every sample is published), so the service's side of each stream fills up. Then each is
drained: the items it still gets, and whether the newest published sample (COUNT-1) is among
them. Prints "ready" once all streams are open, then one JSON line.

python3 slow.py PORT N GO COUNT
"""
import json
import select
import socket
import sys
import time

import os

port, n, go, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
REQ = (b"POST /driver.DriverGrpc/watchSystemInfo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       b"Content-Type: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: 5\r\n\r\n\0\0\0\0\0")


def varint(b, i):
    v = s = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, i


def sample(msg):
    """(sequence, synthetic) of a SystemInfoRes; synthetic samples have no mem_total."""
    f, i = {}, 0
    while i < len(msg):
        key, i = varint(msg, i)
        if key & 7 == 0:
            f[key >> 3], i = varint(msg, i)
        elif key & 7 == 5:
            i += 4
        else:
            raise ValueError("unexpected wire type")
    return f.get(1, 0), f.get(6, 0) == 0


class Reader:
    def __init__(self):
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        # A small segment size too: with loopback's 64 KiB segments a 4 KiB buffer never
        # announces an open window, and the service could only send on its zero-window probes,
        # whose back-off stalls the stream for minutes after a long pause.
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        self.s.connect(("127.0.0.1", port))
        self.s.sendall(REQ)
        self.raw = b""
        self.body = b""
        self.head = None
        self.items = self.synthetic = 0
        self.last = -1

    def parse(self):
        if self.head is None:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            self.head, self.raw = self.raw[:end], self.raw[end + 4:]
        while True:  # chunked transfer coding
            nl = self.raw.find(b"\r\n")
            if nl < 0:
                break
            size = int(self.raw[:nl], 16)
            if len(self.raw) < nl + 2 + size + 2:
                break
            self.body += self.raw[nl + 2:nl + 2 + size]
            self.raw = self.raw[nl + 2 + size + 2:]
        while len(self.body) >= 5:  # gRPC-Web frames
            ln = int.from_bytes(self.body[1:5], "big")
            if len(self.body) < 5 + ln:
                break
            flag, msg, self.body = self.body[0], self.body[5:5 + ln], self.body[5 + ln:]
            if flag & 0x80:
                continue
            seq, synthetic = sample(msg)
            self.items += 1
            if synthetic:
                self.synthetic += 1
                self.last = seq

    def drain(self, idle=5.0):
        self.s.setblocking(False)
        self.end = "newest"
        while self.last != count - 1:
            r, _, _ = select.select([self.s], [], [], idle)
            if not r:
                self.end = "idle"
                break
            data = self.s.recv(65536)
            if not data:
                self.end = "eof"
                break
            self.raw += data
            self.parse()
        self.s.close()


readers = [Reader() for _ in range(n)]
print("ready", flush=True)
while not os.path.exists(go):
    time.sleep(0.2)
for r in readers:
    r.drain()
for i, r in enumerate(readers):
    print(f"reader {i}: {r.synthetic} samples, last {r.last}, {r.end}", file=sys.stderr)
got = sorted(r.synthetic for r in readers) or [0]
print(json.dumps({
    "slow_streams": n, "published": count,
    "synthetic_items_read": {"min": got[0], "median": got[len(got) // 2], "max": got[-1]},
    "newest_sample_delivered": sum(r.last == count - 1 for r in readers),
    "heads": sum(r.head is not None and r.head.startswith(b"HTTP/1.1 200") for r in readers),
}))

#!/usr/bin/env python3
"""The soak's slow readers: N watchSystemInfo streams that are not read until the file GO exists
(the soak creates it once every sample is published). Then each is drained: the items it still
gets, and whether the newest published sample (COUNT-1) is among them. Prints "ready" once all
streams are open, then one JSON line.

Mode h1: gRPC-Web over HTTP/1.1 on a socket with a small receive buffer; the kernel's buffers
hold a lot of small items, so such a stream may never fill within a short soak.
Mode h2: gRPC over HTTP/2 with a stream window of 0, so the service can send nothing and its
side of the stream fills up within seconds; the window is opened at GO.

python3 slow.py PORT N GO COUNT [h1|h2]
"""
import json
import select
import socket
import sys
import time

import os

port, n, go, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
mode = sys.argv[5] if len(sys.argv) > 5 else "h1"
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
        self.parse_frames()

    def parse_frames(self):
        while len(self.body) >= 5:  # gRPC(-Web) frames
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
                self.progress = time.monotonic()
                self.real_after = False
            else:
                # A one-a-second real sample may replace the newest queued synthetic one: the
                # stream still ends up holding the newest state.
                self.real_after = True

    def drain(self, idle=5.0):
        self.s.setblocking(False)
        self.end = "newest"
        self.progress = time.monotonic()
        self.real_after = False
        while self.last != count - 1:
            if self.real_after and time.monotonic() - self.progress > 2:
                self.end = "newer real sample"
                break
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


def h2frame(ftype, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def hstr(b):
    return bytes([len(b)]) + b


class H2Reader(Reader):
    """One HTTP/2 connection with one watchSystemInfo stream and a stream window of 0."""

    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", port))
        headers = (b"\x83\x86"  # :method POST, :scheme http
                   + b"\x04" + hstr(b"/driver.DriverGrpc/watchSystemInfo")
                   + b"\x01" + hstr(b"127.0.0.1")
                   + b"\x0f\x10" + hstr(b"application/grpc")
                   + b"\x00" + hstr(b"te") + hstr(b"trailers"))
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                       + h2frame(4, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big"))  # INITIAL_WINDOW_SIZE 0
                       + h2frame(1, 4, 1, headers)
                       + h2frame(0, 1, 1, b"\0\0\0\0\0"))
        self.raw = b""
        self.body = b""
        self.head = None
        self.items = self.synthetic = 0
        self.last = -1
        self.acked = False

    def drain(self, idle=5.0):
        # Open the stream's and the connection's windows, then read as Reader does.
        self.s.sendall(h2frame(8, 0, 1, (0x7FFFFFFF).to_bytes(4, "big"))
                       + h2frame(8, 0, 0, (0x7FFFFFFF - 65535).to_bytes(4, "big")))
        super().drain(idle)

    def parse(self):
        while len(self.raw) >= 9:
            ln = int.from_bytes(self.raw[:3], "big")
            if len(self.raw) < 9 + ln:
                break
            ftype, flags, stream = self.raw[3], self.raw[4], int.from_bytes(self.raw[5:9], "big") & 0x7FFFFFFF
            payload, self.raw = self.raw[9:9 + ln], self.raw[9 + ln:]
            if ftype == 4 and not flags & 1 and not self.acked:
                self.acked = True
                self.s.setblocking(True)
                self.s.sendall(h2frame(4, 1, 0, b""))
                self.s.setblocking(False)
            elif ftype == 1 and stream == 1 and self.head is None:
                self.head = b"HTTP/1.1 200"  # a response head arrived (its HPACK is not decoded)
            elif ftype == 0 and stream == 1:
                self.body += payload
        Reader.parse_frames(self)


readers = [(H2Reader if mode == "h2" else Reader)() for _ in range(n)]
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
    "newest_synthetic_delivered": sum(r.last == count - 1 for r in readers),
    "newer_real_sample_delivered": sum(r.last != count - 1 and r.end == "newer real sample" for r in readers),
    "stalled": sum(r.end in ("idle", "eof") for r in readers),
    "heads": sum(r.head is not None and r.head.startswith(b"HTTP/1.1 200") for r in readers),
}))

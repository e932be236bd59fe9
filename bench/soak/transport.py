#!/usr/bin/env python3
"""Careless and hostile clients of the transport, on loopback (the memory soak's clients).

Each scenario speaks raw HTTP/2 (or nothing at all) to the service at PORT, does one thing a
careless page or a hostile local program could do, and prints one JSON line with what it saw.
transport.sh runs them one by one against a fresh service and records its memory.

  python3 transport.py PORT body MIB FRAME       one getVersion whose body is MIB MiB of gRPC
                                                 frames of FRAME bytes each (header included)
  python3 transport.py PORT headers MB           one getVersion with a header block of MB MB
  python3 transport.py PORT noread N MIB SECS    stores a MIB MiB value, then asks it N times
                                                 on one connection that never reads, for SECS s
  python3 transport.py PORT idle N               N connections that send nothing, then one
                                                 getVersion on a new connection
  python3 transport.py PORT streams N SECS       N watchDevList streams on one connection, each
                                                 read up to its first list, held open SECS s
"""
import json
import resource
import socket
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9


def h2frame(ftype, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(v, prefix=7):
    top = (1 << prefix) - 1
    if v < top:
        return bytes([v])
    out = [top]
    v -= top
    while v >= 128:
        out.append((v & 127) | 128)
        v >>= 7
    out.append(v)
    return bytes(out)


def literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    return b"\x00" + hpack_int(len(name)) + name + hpack_int(len(value)) + value


def request_block(path, extra=()):
    block = (literal(b":method", b"POST") + literal(b":scheme", b"http") + literal(b":path", path)
             + literal(b":authority", b"127.0.0.1") + literal(b"content-type", b"application/grpc")
             + literal(b"te", b"trailers"))
    for k, v in extra:
        block += literal(k, v)
    return block


def varint(v):
    out = bytearray()
    while v > 127:
        out.append((v & 127) | 128)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def empty_of(n):
    """An Empty message of n bytes: one unknown length-delimited field (n = 0 or n >= 2)."""
    if n == 0:
        return b""
    for vlen in range(1, 6):
        d = n - 1 - vlen
        if d >= 0 and len(varint(d)) == vlen:
            return b"\x0a" + varint(d) + b"\0" * d
    raise ValueError(n)


def grpc_frame(payload):
    return b"\0" + len(payload).to_bytes(4, "big") + payload


STATIC_STATUS = {8: "200", 9: "204", 10: "206", 11: "304", 12: "400", 13: "404", 14: "500"}


def huffman_digits(data):
    """Huffman-coded text made of digits only (RFC 7541 codes: 0-2 in 5 bits, 3-9 in 6 bits)."""
    bits = "".join(format(b, "08b") for b in data)
    out, i = "", 0
    while i + 5 <= len(bits):
        if bits[i:i + 5] in ("00000", "00001", "00010"):
            out += str(int(bits[i:i + 5], 2))
            i += 5
        elif i + 6 <= len(bits) and bits[i:i + 3] == "011" and int(bits[i:i + 6], 2) >= 0b011001:
            out += str(int(bits[i:i + 6], 2) - 0b011001 + 3)
            i += 6
        else:
            break  # padding
    return out


def response_status(block):
    """The :status of a response header block, when the server put it first (as nghttp2 does)."""
    b = block[0]
    if b & 0x80:
        return STATIC_STATUS.get(b & 0x7F, "?")
    if b & 0xC0 == 0x40 and b & 0x3F == 8 or b & 0xF0 in (0x00, 0x10) and b & 0x0F == 8:
        n = block[1] & 0x7F
        value = block[2:2 + n]
        return huffman_digits(value) if block[1] & 0x80 else value.decode()
    return "?"


class H2:
    """One HTTP/2 connection that follows the server's flow control when it sends."""

    def __init__(self, port, window=None):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.settimeout(None)
        settings = b"" if window is None else (4).to_bytes(2, "big") + window.to_bytes(4, "big")
        self.s.sendall(PREFACE + h2frame(SETTINGS, 0, 0, settings))
        self.raw = b""
        self.conn_window = 65535
        self.stream_window = {}
        self.initial = 65535
        self.max_frame = 16384
        self.ended = {}  # stream -> what ended it
        self.got_data = set()  # streams that received DATA
        self.status = {}  # stream -> :status of its response
        self.goaway = False
        self.closed = False

    def pump(self, block=True):
        timeout = self.s.gettimeout()
        if not block:
            self.s.setblocking(False)
        try:
            data = self.s.recv(1 << 20)
        except BlockingIOError:
            return
        except ConnectionError:
            data = b""
        finally:
            self.s.settimeout(timeout)
        if not data:
            self.closed = True
            return
        self.raw += data
        while len(self.raw) >= 9:
            ln = int.from_bytes(self.raw[:3], "big")
            if len(self.raw) < 9 + ln:
                break
            ftype, flags, sid = self.raw[3], self.raw[4], int.from_bytes(self.raw[5:9], "big") & 0x7FFFFFFF
            payload, self.raw = self.raw[9:9 + ln], self.raw[9 + ln:]
            if ftype == SETTINGS and not flags & 1:
                for i in range(0, len(payload), 6):
                    key, val = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")
                    if key == 4:
                        for k in self.stream_window:
                            self.stream_window[k] += val - self.initial
                        self.initial = val
                    elif key == 5:
                        self.max_frame = val
                self.s.sendall(h2frame(SETTINGS, 1, 0, b""))
            elif ftype == WINDOW_UPDATE:
                inc = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if sid == 0:
                    self.conn_window += inc
                else:
                    self.stream_window[sid] = self.stream_window.get(sid, self.initial) + inc
            elif ftype == PING and not flags & 1:
                self.s.sendall(h2frame(PING, 1, 0, payload))
            elif ftype == GOAWAY:
                self.goaway = True
            elif ftype == RST:
                self.ended[sid] = "reset %d" % int.from_bytes(payload, "big")
            elif ftype in (HEADERS, DATA) and flags & 1:
                self.ended.setdefault(sid, "ended")
            if ftype == DATA and payload:
                self.got_data.add(sid)
            if ftype == HEADERS and sid not in self.status and payload:
                self.status[sid] = response_status(payload)

    def headers(self, sid, block, end=False):
        self.stream_window.setdefault(sid, self.initial)
        first = block[:self.max_frame]
        rest = block[len(first):]
        flags = (1 if end else 0) | (4 if not rest else 0)
        self.s.sendall(h2frame(HEADERS, flags, sid, first))
        while rest:
            piece, rest = rest[:self.max_frame], rest[self.max_frame:]
            self.s.sendall(h2frame(CONTINUATION, 0 if rest else 4, sid, piece))

    def data(self, sid, payload, end=False):
        """Sends payload as DATA frames as fast as the windows allow; False if the stream ended."""
        view = memoryview(payload)
        while view:
            if sid in self.ended or self.closed:
                return False
            room = min(self.conn_window, self.stream_window.get(sid, self.initial), self.max_frame, len(view))
            if room <= 0:
                self.pump()
                continue
            self.s.sendall(h2frame(DATA, 0, sid, bytes(view[:room])))
            self.conn_window -= room
            self.stream_window[sid] -= room
            view = view[room:]
            self.pump(block=False)
        if end:
            self.s.sendall(h2frame(DATA, 1, sid, b""))
        return True

    def wait_end(self, sid, secs=60):
        end = time.monotonic() + secs
        self.s.settimeout(secs)
        try:
            while sid not in self.ended and not self.closed and time.monotonic() < end:
                self.pump()
        except socket.timeout:
            pass
        self.s.settimeout(None)
        return self.ended.get(sid, "closed" if self.closed else "no answer")


def call(port, path, message, extra=()):
    c = H2(port)
    c.headers(1, request_block(path, extra))
    c.data(1, grpc_frame(message), end=True)
    return c.wait_end(1)


def body(port, mib, frame_size):
    c = H2(port)
    c.headers(1, request_block(b"/driver.DriverGrpc/getVersion"))
    one = grpc_frame(empty_of(frame_size - 5))
    total = mib << 20
    chunk = one * max(1, (1 << 20) // len(one))
    t0 = time.monotonic()
    sent = 0
    while sent < total:
        if not c.data(1, chunk):
            break
        sent += len(chunk)
    if sent >= total:
        c.data(1, b"", end=True)
    answer = c.wait_end(1)
    return {"sent_mib": round(sent / (1 << 20)), "frame": len(one), "answer": answer, "seconds": round(time.monotonic() - t0, 1)}


def headers(port, mb):
    parts = [request_block(b"/driver.DriverGrpc/getVersion")]
    filler = b"x" * 16000
    for i in range(mb * 1_000_000 // 16000 + 1):
        parts.append(literal(b"x-fill-%d" % i, filler))
    block = b"".join(parts)
    c = H2(port)
    c.pump()  # the server's SETTINGS: its frame size limit
    c.headers(1, block)
    c.data(1, grpc_frame(b""), end=True)
    answer = c.wait_end(1)
    return {"header_block_bytes": len(block), "answer": answer, "status": c.status.get(1)}


def noread(port, n, mib, secs):
    value = b"v" * (mib << 20)
    stored = call(port, b"/driver.DriverGrpc/insertDb",
                  field(1, b"soak") + field(2, b"k") + field(3, value))
    c = H2(port)
    req = grpc_frame(field(1, b"soak") + field(2, b"k"))
    for i in range(n):
        sid = 1 + 2 * i
        c.headers(sid, request_block(b"/driver.DriverGrpc/getItemFromDb"))
        c.s.sendall(h2frame(DATA, 1, sid, req))
    time.sleep(secs)  # never reads: the replies stay with the service
    c.s.close()
    return {"stored": stored, "calls": n, "value_mib": mib}


def fresh_call(port):
    """A getVersion on a new connection: what ended it and how long it took."""
    t0 = time.monotonic()
    try:
        c = H2(port)
        c.headers(1, request_block(b"/driver.DriverGrpc/getVersion"))
        c.data(1, grpc_frame(b""), end=True)
        answer = c.wait_end(1, secs=10)
        c.s.close()
    except OSError as e:
        answer = "failed: %s" % e
    return {"answer": answer, "ms": round((time.monotonic() - t0) * 1000, 1)}


def idle(port, n):
    socks, failed = [], 0
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=1))
        except OSError:
            failed += 1  # the service's backlog is full: it accepts nothing more
            if failed == 3:
                break
    fresh = fresh_call(port)
    still = 0
    for s in socks:
        s.setblocking(False)
        try:
            still += s.recv(1) != b""
        except BlockingIOError:
            still += 1
        except OSError:
            pass
        s.close()
    return {"opened": len(socks), "failed_to_connect": failed, "getVersion": fresh["answer"],
            "seconds": round(fresh["ms"] / 1000, 3), "still_open": still}


def streams(port, n, secs):
    c = H2(port, window=1 << 20)
    c.s.sendall(h2frame(WINDOW_UPDATE, 0, 0, (1 << 30).to_bytes(4, "big")))
    t0 = time.monotonic()
    for i in range(n):
        sid = 1 + 2 * i
        c.headers(sid, request_block(b"/driver.DriverGrpc/watchDevList"))
        c.s.sendall(h2frame(DATA, 1, sid, grpc_frame(b"")))
    c.s.settimeout(30)
    try:
        while len(c.got_data) + len(c.ended) < n and not c.closed:
            c.pump()
    except socket.timeout:
        pass
    took = time.monotonic() - t0
    served = len(c.got_data)
    time.sleep(secs)  # the service's memory is read while they are open
    return {"streams": n, "first_list": served, "refused_or_ended": len(c.ended), "seconds": round(took, 2)}


def main():
    # Many connections need many descriptors: this client takes what its hard limit allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, what = int(sys.argv[1]), sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    out = {"body": body, "headers": headers, "noread": noread, "idle": idle, "streams": streams}[what](port, *args)
    print(json.dumps({"scenario": " ".join(sys.argv[2:]), **out}), flush=True)


if __name__ == "__main__":
    main()

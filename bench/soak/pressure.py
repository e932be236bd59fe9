#!/usr/bin/env python3
"""Clients that push, stall and bloat, on loopback (the pressure bench's raw HTTP/2 clients).

Each scenario does one thing a careless page or a hostile local program could do against the
service at PORT (whose process is PID, for counting its sockets), then asks a fresh getVersion on
a connection of its own while the pattern is held, and prints one JSON line with what it saw.
pressure.sh runs them one by one against a fresh service and records its memory and CPU.

  python3 pressure.py PORT PID stall N SECS       N connections, each a request head without its
                                                  end and then nothing; held SECS s, getVersion
                                                  asked during the stall and at its end
  python3 pressure.py PORT PID bomb N            N connections, each sending up to 200 header
                                                  blocks of 16 KiB that decode to 49 MB
  python3 pressure.py PORT PID bodies C S KIB     C connections x S streams, each sending a
                                                  message of KIB KiB and then nothing (the body
                                                  never ends)
  python3 pressure.py PORT PID headers C S KIB    C connections x S streams whose header block
                                                  carries KIB KiB, then nothing
  python3 pressure.py PORT PID streams C S        C connections x S streams with a request head
                                                  and no body
  python3 pressure.py PORT PID h1heads N KIB      N HTTP/1.1 connections, each sending KIB KiB of
                                                  a request head without its end
"""
import json
import os
import resource
import select
import socket
import sys
import time

from transport import DATA, H2, fresh_call, grpc_frame, h2frame, hpack_int, literal, request_block

HOLD = 5  # seconds a pattern is held before the fresh call and the memory reading


def sockets_of(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return n


def pump_all(conns, secs):
    """Reads (and answers) what the service sends on every connection for `secs` seconds."""
    end = time.monotonic() + secs
    while time.monotonic() < end:
        live = {c.s.fileno(): c for c in conns if not c.closed}
        if not live:
            return
        poll = select.poll()
        for fd in live:
            poll.register(fd, select.POLLIN)
        for fd, _ in poll.poll(200):
            live[fd].pump(block=False)


def opened(port, n, prepare):
    conns, failed = [], 0
    for i in range(n):
        try:
            c = H2(port)
            prepare(c, i)
            conns.append(c)
        except OSError:
            failed += 1
    return conns, failed


def outcome(conns):
    refused = sum(1 for c in conns for why in c.ended.values() if why == "reset 7")
    other = sum(1 for c in conns for why in c.ended.values() if why != "reset 7")
    return {"streams_refused": refused, "streams_ended_otherwise": other,
            "connections_closed": sum(c.closed for c in conns), "goaway": sum(c.goaway for c in conns)}


def stall(port, pid, n, secs):
    def head(c, i):
        c.headers(1, request_block(b"/driver.DriverGrpc/getVersion"))
    t0 = time.monotonic()
    conns, failed = opened(port, n, head)
    pump_all(conns, 1)
    during = fresh_call(port)
    held = sockets_of(pid)
    pump_all(conns, max(0, secs - (time.monotonic() - t0)))
    left = sum(not c.closed for c in conns)
    after = fresh_call(port)
    return {"opened": len(conns), "failed_to_open": failed, "service_sockets_during": held,
            "getVersion_during": during, "still_open_after_%ds" % secs: left,
            "getVersion_after_%ds" % secs: after, **outcome(conns)}


def bomb_block():
    block = b"\x83\x86" + literal(b":path", b"/driver.DriverGrpc/getVersion")
    block += literal(b":authority", b"127.0.0.1") + literal(b"content-type", b"application/grpc")
    # One literal of 3,000 bytes enters the decoder's table (index 62), then 16,000 one-byte
    # references to it: 16 KiB that decode to 49 MB.
    block += b"\x40" + hpack_int(6) + b"x-bomb" + hpack_int(3000) + b"b" * 3000
    return block + b"\xbe" * 16000


def bomb(port, pid, n):
    block = bomb_block()
    blocks_sent, answered_431 = 0, 0
    for _ in range(n):
        c = H2(port)
        for i in range(200):
            try:
                c.headers(1 + 2 * i, block, end=True)
                blocks_sent += 1
            except OSError:
                break  # closed by the service
            c.pump(block=False)
            if c.closed:
                break
        c.wait_end(1, secs=5)
        answered_431 += c.status.get(1) == "431"
        c.s.close()
    return {"connections": n, "blocks_sent": blocks_sent, "answered_431": answered_431,
            "getVersion": fresh_call(port)}


def send_window_limited(c, sid, payload):
    """Sends what the windows allow now, without waiting; returns the bytes sent."""
    room = min(c.conn_window, c.stream_window.get(sid, c.initial), c.max_frame, len(payload))
    if room <= 0 or sid in c.ended or c.closed:
        return 0
    c.s.sendall(h2frame(DATA, 0, sid, payload[:room]))
    c.conn_window -= room
    c.stream_window[sid] = c.stream_window.get(sid, c.initial) - room
    return room


def bodies(port, pid, conns_n, streams_n, kib):
    body = grpc_frame(b"b" * (kib * 1024 - 5))
    sent = {}

    def open_streams(c, i):
        for k in range(streams_n):
            c.headers(1 + 2 * k, request_block(b"/driver.DriverGrpc/getVersion"))
        c.pump(block=False)
    conns, failed = opened(port, conns_n, open_streams)
    # Every stream sends what its window allows, until nothing moves for a second.
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 1:
        moved = 0
        for ci, c in enumerate(conns):
            c.pump(block=False)
            for k in range(streams_n):
                key = (ci, k)
                done = sent.get(key, 0)
                if done < len(body):
                    m = send_window_limited(c, 1 + 2 * k, body[done:])
                    sent[key] = done + m
                    moved += m
        if moved:
            quiet_since = time.monotonic()
        else:
            pump_all(conns, 0.05)
    pump_all(conns, HOLD)
    return {"connections": len(conns), "streams": conns_n * streams_n,
            "body_mib_sent": round(sum(sent.values()) / (1 << 20), 1),
            "getVersion": fresh_call(port), **outcome(conns)}


def headers(port, pid, conns_n, streams_n, kib):
    filler = [(b"x-fill-%d" % i, b"f" * 8000) for i in range(kib * 1024 // 8040)]
    block = request_block(b"/driver.DriverGrpc/getVersion", filler)

    def open_streams(c, i):
        for k in range(streams_n):
            c.headers(1 + 2 * k, block)
            if k % 64 == 0:
                c.pump(block=False)
    conns, failed = opened(port, conns_n, open_streams)
    pump_all(conns, HOLD)
    return {"connections": len(conns), "streams": conns_n * streams_n,
            "header_block_bytes": len(block), "getVersion": fresh_call(port), **outcome(conns)}


def streams(port, pid, conns_n, streams_n):
    block = request_block(b"/driver.DriverGrpc/getVersion")

    def open_streams(c, i):
        for k in range(streams_n):
            c.headers(1 + 2 * k, block)
        c.pump(block=False)
    conns, failed = opened(port, conns_n, open_streams)
    pump_all(conns, HOLD)
    return {"connections": len(conns), "streams": conns_n * streams_n,
            "getVersion": fresh_call(port), **outcome(conns)}


def h1heads(port, pid, n, kib):
    head = b"POST /driver.DriverGrpc/getVersion HTTP/1.1\r\nHost: x\r\n"
    head += b"".join(b"X-Fill-%d: %s\r\n" % (i, b"f" * 1000) for i in range(kib * 1024 // 1014))
    socks, failed = [], 0
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(head)
            socks.append(s)
        except OSError:
            failed += 1
    time.sleep(HOLD)  # within the 10 s the service gives a request head
    held = sockets_of(pid)
    during = fresh_call(port)
    for s in socks:
        s.close()
    return {"opened": len(socks), "failed": failed, "head_bytes": len(head), "service_sockets": held,
            "getVersion": during}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, pid, what = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    args = [int(a) for a in sys.argv[4:]]
    fn = {"stall": stall, "bomb": bomb, "bodies": bodies, "headers": headers, "streams": streams,
          "h1heads": h1heads}[what]
    out = fn(port, pid, *args)
    print(json.dumps({"scenario": " ".join(sys.argv[3:]), **out}), flush=True)


if __name__ == "__main__":
    main()

// HTTP/1.1 connections end when the client has finished: a client that sends its request and
// closes its side (a half-close) gets its answer and then the end of the connection, instead of
// a connection the service keeps open for ever.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { startServer, frame } from "./lib/server.mjs";

let srv;
before(async () => {
  srv = await startServer();
});
after(async () => {
  await srv?.stop();
});

// Sends `request` and half-closes at once; resolves with everything read until the service
// closes, or with null when it has not closed within `ms`.
function sendAndHalfClose(request, ms = 3000) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: "127.0.0.1", port: srv.port, allowHalfOpen: true });
    const parts = [];
    const timer = setTimeout(() => {
      sock.destroy();
      resolve(null);
    }, ms);
    sock.on("connect", () => sock.end(request));
    sock.on("data", (d) => parts.push(d));
    sock.on("end", () => {
      clearTimeout(timer);
      sock.destroy();
      resolve(Buffer.concat(parts).toString("latin1"));
    });
    sock.on("error", reject);
  });
}

const post = (method, body) =>
  Buffer.concat([
    Buffer.from(`POST /driver.DriverGrpc/${method} HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web+proto\r\n` +
      `Content-Length: ${body.length}\r\n\r\n`, "latin1"),
    body,
  ]);

test("a half-closed client gets its answer and then the connection ends", async () => {
  for (const [what, req] of [
    ["unary answer", post("getVersion", frame(""))],
    ["unknown method", post("noSuchMethod", frame(""))],
    ["request-side fault", post("getVersion", Buffer.from([2, 0, 0, 0, 0]))],
  ]) {
    const out = await sendAndHalfClose(req);
    assert.notEqual(out, null, `${what}: the service kept the connection open`);
    assert.match(out, /^HTTP\/1\.1 200 OK\r\n/, what);
    assert.match(out, /grpc-status/, what);
  }
});

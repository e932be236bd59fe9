// HTTP answers checked byte by byte with curl (HTTP/1.1 and HTTP/2 prior knowledge) and with
// Node's raw http2 client where timing matters (an answer before the payload was sent).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, writeFileSync, rmSync, openSync, writeSync, closeSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import http2 from "node:http2";
import { startServer, frame, testMsg } from "./lib/server.mjs";

let srv, dir, base;
before(async () => {
  srv = await startServer();
  base = `http://127.0.0.1:${srv.port}`;
  dir = mkdtempSync(path.join(tmpdir(), "driver-curl-"));
});
after(async () => {
  await srv?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Runs curl; returns { status, headers: [[name, value]...] (trailers included), body: Buffer }.
function curl(args) {
  const out = path.join(dir, `body-${Math.random().toString(36).slice(2)}`);
  return new Promise((resolve, reject) => {
    execFile("curl", ["-sS", "-D", "-", "-o", out, ...args], { maxBuffer: 1 << 20 }, (err, stdout) => {
      if (err) return reject(err);
      const lines = stdout.split("\r\n");
      const status = Number(/^HTTP\/[\d.]+ (\d+)/.exec(lines.filter((l) => l.startsWith("HTTP/")).at(-1))[1]);
      const headers = lines
        .filter((l) => /^[a-z0-9-]+: /i.test(l))
        .map((l) => {
          const i = l.indexOf(": ");
          return [l.slice(0, i).toLowerCase(), l.slice(i + 2)];
        });
      let body = Buffer.alloc(0);
      try {
        body = Buffer.from(require_read(out));
      } catch {}
      resolve({ status, headers, body });
    });
  });
}
import { readFileSync } from "node:fs";
const require_read = (p) => readFileSync(p);
const h = (r, name) => r.headers.filter(([k]) => k === name).map(([, v]) => v);
const one = (r, name) => h(r, name)[0];

function file(name, buf) {
  const p = path.join(dir, name);
  writeFileSync(p, buf);
  return p;
}
const h2 = (p, url = "/driver.DriverGrpc/getVersion", extra = []) =>
  curl(["--http2-prior-knowledge", "-H", "content-type: application/grpc", "-H", "te: trailers", ...extra,
        "--data-binary", `@${p}`, base + url]);

const CORS_RESPONSE = [
  ["access-control-allow-credentials", "true"],
  ["vary", "origin, access-control-request-method, access-control-request-headers"],
  ["access-control-expose-headers", "grpc-status,grpc-message,grpc-status-details-bin"],
];

test("pre-flight with and without origin", async () => {
  const withOrigin = await curl(["--http1.1", "-X", "OPTIONS", "-H", "origin: http://page.example:8080",
    "-H", "access-control-request-method: POST", "-H", "access-control-request-headers: content-type,x-grpc-web",
    `${base}/driver.DriverGrpc/getVersion`]);
  assert.equal(withOrigin.status, 200);
  assert.deepEqual(withOrigin.headers.filter(([k]) => k.startsWith("access-control") || k === "vary"), [
    ["access-control-allow-origin", "http://page.example:8080"],
    ["access-control-allow-credentials", "true"],
    ["vary", "origin, access-control-request-method, access-control-request-headers"],
    ["access-control-allow-headers", "x-grpc-web,content-type,x-user-agent,grpc-timeout"],
    ["access-control-max-age", "86400"],
  ]);
  assert.equal(withOrigin.body.length, 0);
  for (const proto of ["--http1.1", "--http2-prior-knowledge"]) {
    const noOrigin = await curl([proto, "-X", "OPTIONS", `${base}/driver.DriverGrpc/getVersion`]);
    assert.equal(noOrigin.status, 200);
    assert.deepEqual(h(noOrigin, "access-control-allow-origin"), []);
    assert.deepEqual(h(noOrigin, "access-control-max-age"), ["86400"]);
  }
});

test("HTTP/1.1 answers: 400, 405, and the router's 12 outside the service without CORS", async () => {
  const plain = await curl(["--http1.1", `${base}/driver.DriverGrpc/getVersion`]);
  assert.equal(plain.status, 400);
  assert.deepEqual(plain.headers.filter(([k]) => k.startsWith("access-control") || k === "vary"), CORS_RESPONSE);
  const post = await curl(["--http1.1", "-H", "content-type: application/json", "--data", "{}", `${base}/driver.DriverGrpc/getVersion`]);
  assert.equal(post.status, 400);
  for (const ct of ["application/grpc-web", "application/grpc-web-text+proto"]) {
    const get = await curl(["--http1.1", "-H", `content-type: ${ct}`, `${base}/driver.DriverGrpc/getVersion`]);
    assert.equal(get.status, 405, ct);
  }
  for (const proto of ["--http1.1", "--http2-prior-knowledge"]) {
    const out = await curl([proto, "-H", "origin: http://x.example", "-H", "content-type: application/grpc-web",
      "--data-binary", "@" + file("e", frame("")), `${base}/other.Service/getVersion`]);
    assert.equal(out.status, 200);
    assert.deepEqual(out.headers.filter(([k]) => !["content-length", "date", "connection"].includes(k)), [
      ["grpc-status", "12"], ["content-type", "application/grpc"]]);
  }
});

test("HTTP/1.1 keeps the connection after answers given from the request head", async () => {
  // curl reuses one connection for both URLs and reports how many it opened.
  const body = "@" + file("keep", frame(""));
  const out = await new Promise((resolve, reject) =>
    execFile("curl", ["-sS", "--http1.1", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
      "-H", "content-type: application/grpc-web", "--data-binary", body,
      `${base}/other.Service/x`, `${base}/driver.DriverGrpc/getVersion`], (e, so) => (e ? reject(e) : resolve(so))));
  assert.deepEqual(out.trim().split("\n"), ["200 1", "200 0"]);
});

test("gRPC-Web text over HTTP/1.1 carries the reply and the trailer frame in base64", async () => {
  const r = await curl(["--http1.1", "-H", "content-type: application/grpc-web-text", "-H", "origin: http://a.example",
    "--data", "AAAAAAA=", `${base}/driver.DriverGrpc/getVersion`]);
  assert.equal(r.status, 200);
  assert.equal(one(r, "content-type"), "application/grpc-web-text+proto");
  assert.equal(one(r, "access-control-allow-origin"), "http://a.example");
  const parts = r.body.toString().match(/[^=]+=*/g).map((s) => Buffer.from(s, "base64"));
  const bytes = Buffer.concat(parts);
  const len = bytes.readUInt32BE(1);
  assert.equal(bytes[0], 0);
  assert.match(bytes.subarray(5, 5 + len).toString("latin1"), /164.*1709543274263/s);
  const tr = bytes.subarray(5 + len);
  assert.equal(tr[0], 0x80);
  assert.equal(tr.subarray(5).toString(), "grpc-status:0\r\n");
});

test("request-side failures answer trailers-only with the exact status and text", async () => {
  const badSecond = Buffer.concat([frame(""), frame(Buffer.from([0x0f]))]);
  const cases = [
    { name: "empty body", body: Buffer.alloc(0), status: "13", message: "Missing request message." },
    { name: "truncated frame", body: frame("abc").subarray(0, 6), status: "13", message: "Unexpected EOF decoding stream." },
    { name: "flag 1", body: frame("", 1), status: "13",
      message: "protocol error: received message with compressed-flag but no grpc-encoding was specified" },
    { name: "flag 2", body: frame("", 2), status: "13",
      message: "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending request" },
    { name: "undecodable second frame", body: badSecond, status: "13", prefix: "failed to decode Protobuf message: " },
    { name: "gzip", body: frame(""), extra: ["-H", "grpc-encoding: gzip"], status: "12",
      message: "Content is compressed with `gzip` which isn't supported", accept: "identity" },
    { name: "status text percent-encoded", url: "/driver.DriverGrpc/testFail", body: frame(testMsg("13 ü 100%")), status: "13",
      raw: "%C3%BC 100%25" },
  ];
  for (const c of cases) {
    const r = await h2(file(c.name.replace(/ /g, "_"), c.body), c.url, c.extra);
    assert.equal(r.status, 200, c.name);
    assert.equal(one(r, "grpc-status"), c.status, c.name);
    assert.equal(one(r, "content-type"), "application/grpc", c.name);
    assert.equal(r.body.length, 0, c.name);
    const msg = decodeURIComponent(one(r, "grpc-message") ?? "");
    if (c.message) assert.equal(msg, c.message, c.name);
    if (c.prefix) assert.ok(msg.startsWith(c.prefix), `${c.name}: ${msg}`);
    if (c.raw) assert.equal(one(r, "grpc-message"), c.raw, c.name);
    assert.deepEqual(h(r, "grpc-accept-encoding"), c.accept ? [c.accept] : [], c.name);
  }
});

test("an empty reply frame and OK trailers; a 16,777,215-byte request is accepted", async () => {
  // Empty carrying one unknown length-delimited field: 1 key byte + 4 length bytes + data.
  const n = 16_777_215;
  const p = path.join(dir, "max.bin");
  const fd = openSync(p, "w");
  const head = Buffer.from([0, 0, 0xff, 0xff, 0xff, 0x0a, ...varint(n - 5)]);
  assert.equal(head.length, 10);
  assert.equal(varint(n - 5).length, 4);
  writeSync(fd, head);
  writeSync(fd, Buffer.alloc(n - 5));
  closeSync(fd);
  for (const proto of ["h2", "web"]) {
    const r = proto === "h2" ? await h2(p) : await curl(["--http1.1", "-H", "content-type: application/grpc-web",
      "--data-binary", `@${p}`, `${base}/driver.DriverGrpc/getVersion`]);
    assert.equal(r.status, 200, proto);
    if (proto === "h2") assert.equal(one(r, "grpc-status"), "0");
    assert.equal(r.body.readUInt32BE(1), 20, proto);
  }
});

function varint(v) {
  const out = [];
  while (v > 0x7f) {
    out.push((v & 0x7f) | 0x80);
    v >>>= 7;
  }
  out.push(v);
  return out;
}

// Raw HTTP/2: sends the head and `body` but keeps the stream open; resolves with the answer.
function h2Open(pathname, headers, body) {
  return new Promise((resolve, reject) => {
    const s = http2.connect(base);
    s.on("error", reject);
    const req = s.request({ ":method": "POST", ":path": pathname, "content-type": "application/grpc", te: "trailers", ...headers },
      { endStream: false });
    req.write(body);
    let head;
    req.on("response", (hd) => {
      head = hd;
      if (hd["grpc-status"] !== undefined) {
        resolve(hd);
        req.close();
        s.close();
      }
    });
    req.on("trailers", (t) => {
      resolve({ ...head, ...t });
      s.close();
    });
    req.on("error", () => {});
  });
}

test("an over-limit frame is refused with 11 from its header alone", async () => {
  const hd = await h2Open("/driver.DriverGrpc/getVersion", {}, Buffer.from([0, 0x01, 0, 0, 0]));
  assert.equal(hd["grpc-status"], "11");
  assert.equal(decodeURIComponent(hd["grpc-message"]),
    "Error, message length too large: found 16777216 bytes, the limit is: 16777215 bytes");
  // Over HTTP/1.1 the same answer comes before the body is sent.
  const r = await curl(["--http1.1", "-H", "content-type: application/grpc-web", "-H", "expect: 100-continue",
    "--data-binary", "@" + file("big-head", Buffer.concat([Buffer.from([0, 0x01, 0, 0, 0]), Buffer.alloc(2 << 20)])),
    `${base}/driver.DriverGrpc/getVersion`]);
  assert.equal(one(r, "grpc-status"), "11");
});

test("grpc-timeout running out answers 1 'Timeout expired'", async () => {
  const hd = await h2Open("/driver.DriverGrpc/testSlow", { "grpc-timeout": "100m" }, frame(testMsg("5000")));
  assert.equal(hd["grpc-status"], "1");
  assert.equal(hd["grpc-message"], "Timeout expired");
});

// A headless Chromium page served from another origin calls the service with gRPC-Web through
// fetch: the pre-flight must admit it, and the page must be able to read grpc-status and
// grpc-message, from the trailer frame and from a trailers-only answer's headers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startServer } from "./lib/server.mjs";

const CHROMIUM = "/usr/bin/chromium";
if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is needed (scripts/install-deps installs it)`);

// Runs in the page: gRPC-Web framing by hand, so the page needs no bundle.
const PAGE = `<!doctype html><meta charset="utf-8"><title>driver</title><script>
const frame = (bytes) => { const f = new Uint8Array(5 + bytes.length); new DataView(f.buffer).setUint32(1, bytes.length); f.set(bytes, 5); return f; };
const testMsg = (t) => { const b = new TextEncoder().encode(t); return new Uint8Array([0x0a, b.length, ...b]); };
function frames(buf) {
  const out = []; let i = 0;
  while (i + 5 <= buf.length) { const n = new DataView(buf.buffer, buf.byteOffset + i + 1).getUint32(0); out.push({ flag: buf[i], data: buf.slice(i + 5, i + 5 + n) }); i += 5 + n; }
  return out;
}
const post = (api, method, body, signal) => fetch(api + "/driver.DriverGrpc/" + method, {
  method: "POST", body: frame(body), signal,
  headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1", "x-user-agent": "page" } });
window.unary = async (api, method, text) => {
  const res = await post(api, method, text === null ? new Uint8Array() : testMsg(text));
  const fs = frames(new Uint8Array(await res.arrayBuffer()));
  const dec = new TextDecoder();
  return { http: res.status, status: res.headers.get("grpc-status"), message: res.headers.get("grpc-message"),
           frames: fs.map((f) => ({ flag: f.flag, text: dec.decode(f.data) })) };
};
window.streamThenAbort = async (api, n) => {
  const ac = new AbortController();
  const res = await post(api, "testStream", testMsg(""), ac.signal);
  const reader = res.body.getReader(); let got = 0; const times = [];
  while (got < n) { const { value, done } = await reader.read(); if (done) break; got += frames(value).length; times.push(got); }
  ac.abort();
  return times;
};
</script>`;

let srv, page, ctx, web, profile;
before(async () => {
  srv = await startServer();
  web = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(PAGE);
  });
  await new Promise((r) => web.listen(0, "127.0.0.1", r));
  profile = mkdtempSync(path.join(tmpdir(), "driver-chromium-"));
  ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
  page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${web.address().port}/`);
});
after(async () => {
  await ctx?.close();
  web?.close();
  await srv?.stop();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

const api = () => `http://127.0.0.1:${srv.port}`;

test("a page on another origin calls getVersion and reads the trailer frame", async () => {
  const r = await page.evaluate(([a]) => window.unary(a, "getVersion", null), [api()]);
  assert.equal(r.http, 200);
  assert.equal(r.frames.length, 2);
  assert.match(r.frames[0].text, /164.*1709543274263/s);
  assert.equal(r.frames[1].flag, 0x80);
  assert.equal(r.frames[1].text, "grpc-status:0\r\n");
});

test("the page reads grpc-status and grpc-message of a trailers-only answer", async () => {
  const r = await page.evaluate(([a]) => window.unary(a, "testFail", "13 bad ü"), [api()]);
  assert.equal(r.status, "13");
  assert.equal(decodeURIComponent(r.message), "bad ü");
  const missing = await page.evaluate(([a]) => window.unary(a, "noSuchMethod", null), [api()]);
  assert.equal(missing.status, "12");
});

test("a stream arrives item by item in the page and can be aborted", async () => {
  const counts = await page.evaluate(([a]) => window.streamThenAbort(a, 3), [api()]);
  assert.ok(counts.at(-1) >= 3);
});

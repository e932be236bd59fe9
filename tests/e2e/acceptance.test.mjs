// The service end to end through its simulated build (driver-service-sim), with clients of
// different stacks at once: grpc-js over HTTP/2, connect-node over gRPC-Web HTTP/1.1, and a
// headless Chromium page on another origin. A hot-plug, a key event, device calls that go through
// the family waits, and a transport failure, each seen the way clients see them.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import * as grpc from "@grpc/grpc-js";
import * as loader from "@grpc/proto-loader";
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { startServer, simBinary, protoPath, eventually } from "./lib/server.mjs";

const node = (n, coll = "ffff:0002") => `/dev/hidraw${n}#${coll}`;
const KB = node(1);
const KB24 = node(3);
const CT = { Init: 0, Add: 1, Remove: 2 };

let srv, client, connectDriver, dir, receiver;

before(async () => {
  srv = await startServer(["0", "keyboard 1", "vendor 2", "keyboard24 3", "receiver 4"], { binary: simBinary(), control: true });
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true, enums: String, oneofs: true });
  client = new (grpc.loadPackageDefinition(def).driver.DriverGrpc)(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
  dir = mkdtempSync(path.join(tmpdir(), "driver-accept-"));
  const out = path.join(dir, "driver.binpb");
  execFileSync("protoc", ["-I", path.dirname(protoPath), "--include_imports", `--descriptor_set_out=${out}`, protoPath]);
  const svc = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(out))).getService("driver.DriverGrpc");
  connectDriver = createClient(svc, createGrpcWebTransport({ baseUrl: `http://127.0.0.1:${srv.port}`, httpVersion: "1.1" }));
  // The first scans have listed both keyboards and the receiver (it is listed once it has opened).
  const s = grpcStream(client.watchDevList({}));
  await s.until((i) => grpcList(i).paths.includes(KB24), 15000);
  const withReceiver = await s.until((i) => i.dev_list.some((z) => z.dangle_common_dev), 15000);
  receiver = withReceiver.dev_list.find((z) => z.dangle_common_dev).dangle_common_dev.path;
  s.stop();
});
after(async () => {
  client?.close();
  await srv?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const unary = (method, req) =>
  new Promise((resolve, reject) => client[method](req, (err, res) => (err ? reject(err) : resolve(res))));

// Items of a stream as { type, paths } (or raw bytes for key events), whatever the client.
function collector(items, stop) {
  let read = 0;
  return {
    items,
    stop,
    async until(pred, ms = 10000) {
      const end = Date.now() + ms;
      for (;;) {
        while (read < items.length) if (pred(items[read++])) return items[read - 1];
        if (Date.now() > end) throw new Error(`no matching stream item in ${JSON.stringify(items)}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
  };
}
function grpcStream(call) {
  const items = [];
  call.on("data", (d) => items.push(d));
  call.on("error", () => {});
  return collector(items, () => call.cancel());
}
function connectStream(open) {
  const items = [];
  const ac = new AbortController();
  (async () => {
    try {
      for await (const m of open(ac.signal)) items.push(m);
    } catch {}
  })();
  return collector(items, () => ac.abort());
}
const grpcList = (i) => ({ type: CT[i.type], paths: i.dev_list.map((z) => (z.dev ?? z.dangle_common_dev).path) });
const connectList = (m) => ({ type: m.type, paths: m.devList.map((z) => z.oneofDev.value.path) });

// Both clients' device-list streams, mapped to one form.
function watchBoth() {
  const a = grpcStream(client.watchDevList({}));
  const b = connectStream((signal) => connectDriver.watchDevList({}, { signal }));
  const view = (s, f) => ({ until: (pred, ms) => s.until((i) => pred(f(i)), ms).then(f), stop: s.stop });
  return [view(a, grpcList), view(b, connectList)];
}

test("a hot-plug reaches a grpc-js and a connect-node client at once, each with the whole list", async () => {
  const streams = watchBoth();
  for (const s of streams) await s.until((l) => l.type === CT.Init && l.paths.includes(KB));
  await srv.sim("keyboard 7");
  const adds = await Promise.all(streams.map((s) => s.until((l) => l.type === CT.Add && l.paths.includes(node(7)))));
  for (const l of adds) assert.deepEqual([...l.paths].sort(), [KB, node(2, "ffff:0001"), KB24, receiver, node(7)].sort());
  await srv.sim("unplug 7");
  for (const s of streams) await s.until((l) => l.type === CT.Remove && !l.paths.includes(node(7)), 15000);
  streams.forEach((s) => s.stop());
});

test("a key event reaches a grpc-js and a connect-node watchVender stream", async () => {
  const a = grpcStream(client.watchVender({}));
  const b = connectStream((signal) => connectDriver.watchVender({}, { signal }));
  // A key report reaches only vendor handles open at that moment (an unplug before closes them
  // until the next scan): press until both streams have seen it.
  for (let i = 0; i < 50 && !(a.items.length && b.items.length); ++i) {
    await srv.sim("key 2 05 7E 03 04");
    await new Promise((r) => setTimeout(r, 100));
  }
  const want = [0x05, 0x7e, 0x03, 0x04];
  await a.until((d) => [...d.data].join() === want.join());
  await b.until((d) => [...d.data].join() === want.join());
  a.stop();
  b.stop();
});

const frames = async (n) => {
  const answer = await srv.sim(`frames ${n}`);
  return answer.slice(answer.indexOf(":") + 1).split("|").map((f) => f.trim());
};

test("sendMsg to a 2.4 GHz keyboard waits for its write status before and after the frame", async () => {
  const before = (await frames(3)).length;
  const res = await unary("sendMsg", { device_path: KB24, msg: Buffer.from([1, 2, 3]), check_sum_type: 0, dangle_dev_type: 0 });
  assert.equal(res.msg, "");
  const sent = (await frames(3)).slice(before);
  const at = sent.indexOf("01 02 03 00 00 00 00 F9");
  assert.ok(at > 0, `a status query precedes the frame: ${sent.join(" | ")}`);
  assert.ok(sent[at - 1].startsWith("FB") && sent.slice(at + 1).some((f) => f.startsWith("FB")), sent.join(" | "));
});

test("sendMsg to a receiver's mouse and keyboard selects the target after the status wait", async () => {
  for (const [type, select] of [[2, "F6 05"], [1, "F6 0A"]]) {
    const before = (await frames(4)).length;
    const res = await unary("sendMsg", { device_path: receiver, msg: Buffer.from([1, 2, 3]), check_sum_type: 0, dangle_dev_type: type });
    assert.equal(res.msg, "");
    const sent = (await frames(4)).slice(before);
    const at = sent.indexOf("01 02 03 00 00 00 00 F9");
    assert.ok(at >= 2, sent.join(" | "));
    assert.equal(sent[at - 1], select, sent.join(" | "));
    assert.ok(sent.slice(0, at - 1).some((f) => f.startsWith("F7")), `the 0xF7 wait comes first: ${sent.join(" | ")}`);
  }
});

test("a transport failure is answered in the reply and seen by clients as Remove, then the whole list as Init", async () => {
  await srv.sim("keyboard 9");
  const streams = watchBoth();
  for (const s of streams) await s.until((l) => l.paths.includes(node(9)));
  await srv.sim("fail 9 send_feature* pipe broke");
  const res = await unary("sendMsg", { device_path: node(9), msg: Buffer.from([1]), check_sum_type: 0, dangle_dev_type: 0 });
  assert.notEqual(res.msg, "");
  for (const s of streams) {
    await s.until((l) => l.type === CT.Remove && !l.paths.includes(node(9)));
    const init = await s.until((l) => l.type === CT.Init);
    assert.ok(init.paths.includes(KB), "Init carries the whole list");
  }
  streams.forEach((s) => s.stop());
  await srv.sim("unplug 9");
});

test("cleanDev removes a device for every client; the scan finds it again", async () => {
  const streams = watchBoth();
  for (const s of streams) await s.until((l) => l.paths.includes(KB));
  assert.deepEqual(await unary("cleanDev", { device_path: KB }), { msg: "" });
  for (const s of streams) await s.until((l) => l.type === CT.Remove && !l.paths.includes(KB));
  // The node is still plugged: the next scan adds it back.
  for (const s of streams) await s.until((l) => l.type === CT.Add && l.paths.includes(KB), 15000);
  streams.forEach((s) => s.stop());
});

const CHROMIUM = "/usr/bin/chromium";
// Runs in the page: gRPC-Web by hand and just enough protobuf to list the device paths.
const PAGE = `<!doctype html><meta charset="utf-8"><title>devices</title><ul id="devs"></ul><script>
window.changes = [];
function varint(b, i) { let v = 0, s = 0; for (;;) { const c = b[i++]; v += (c & 0x7f) * 2 ** s; s += 7; if (c < 0x80) return [v, i]; } }
function fields(b) {
  const out = []; let i = 0;
  while (i < b.length) {
    let key, v; [key, i] = varint(b, i);
    if ((key & 7) === 0) { [v, i] = varint(b, i); out.push([key >> 3, v]); }
    else if ((key & 7) === 2) { let n; [n, i] = varint(b, i); out.push([key >> 3, b.subarray(i, i + n)]); i += n; }
    else if ((key & 7) === 5) i += 4; else if ((key & 7) === 1) i += 8; else throw new Error("wire type");
  }
  return out;
}
const dec = new TextDecoder();
function deviceList(msg) {
  const paths = []; let type = 0;
  for (const [f, v] of fields(msg)) {
    if (f === 2) type = v;
    if (f === 1) for (const [, dev] of fields(v)) for (const [g, p] of fields(dev)) if (g === 3) paths.push(dec.decode(p));
  }
  return { type, paths };
}
window.watch = async (api) => {
  const res = await fetch(api + "/driver.DriverGrpc/watchDevList", { method: "POST", body: new Uint8Array(5),
    headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1" } });
  const reader = res.body.getReader(); let buf = new Uint8Array();
  for (;;) {
    const { value, done } = await reader.read(); if (done) return;
    const all = new Uint8Array(buf.length + value.length); all.set(buf); all.set(value, buf.length); buf = all;
    while (buf.length >= 5) {
      const n = new DataView(buf.buffer, buf.byteOffset + 1).getUint32(0);
      if (buf.length < 5 + n) break;
      if (!(buf[0] & 0x80)) {
        const list = deviceList(buf.subarray(5, 5 + n));
        window.changes.push(list.type);
        document.getElementById("devs").innerHTML = list.paths.map((p) => "<li>" + p + "</li>").join("");
      }
      buf = buf.slice(5 + n);
    }
  }
};
</script>`;

test("a page on another origin shows the device list over gRPC-Web and follows a hot-plug", async () => {
  assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is needed (scripts/install-deps installs it)`);
  const { chromium } = await import("playwright-core");
  const web = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(PAGE);
  });
  await new Promise((r) => web.listen(0, "127.0.0.1", r));
  const profile = mkdtempSync(path.join(tmpdir(), "driver-accept-chromium-"));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await ctx.newPage();
    await page.goto(`http://127.0.0.1:${web.address().port}/`);
    page.evaluate((api) => { window.watch(api); }, `http://127.0.0.1:${srv.port}`);
    const shown = () => page.$$eval("#devs li", (lis) => lis.map((li) => li.textContent));
    await eventually(async () => (await shown()).includes(KB24), 10000, "the page lists the devices");
    await srv.sim("keyboard 8");
    await eventually(async () => (await shown()).includes(node(8)), 10000, "the page shows the new keyboard");
    const changes = await page.evaluate(() => window.changes);
    assert.equal(changes[0], CT.Init);
    assert.ok(changes.includes(CT.Add), JSON.stringify(changes));
    await srv.sim("unplug 8");
    await eventually(async () => !(await shown()).includes(node(8)), 15000, "the page drops the keyboard");
  } finally {
    await ctx.close();
    web.close();
    rmSync(profile, { recursive: true, force: true });
  }
});

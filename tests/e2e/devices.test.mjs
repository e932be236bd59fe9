// Devices through the simulated build of the service (driver-service-sim): the device-list and
// device-event streams with grpc-js and connect-node, and the device calls, against simulated
// keyboards whose firmware records every frame it receives.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import * as grpc from "@grpc/grpc-js";
import * as loader from "@grpc/proto-loader";
import { createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { startServer, simBinary, protoPath, eventually } from "./lib/server.mjs";

// Node n of the simulator is /dev/hidraw<n>; a record's path adds its collection.
const KB = "/dev/hidraw1#ffff:0002";
const VENDOR = "/dev/hidraw2#ffff:0001";
const BOOT = "/dev/hidraw3#ff01:0001";

let srv, client, dir, connectDriver;

before(async () => {
  const env = { ...process.env, DRIVER_OTA_ENTER_SEQUENCE: "0102030405" };
  srv = await startServer(["0", "keyboard 1", "vendor 2", "boot 3"], { binary: simBinary(), control: true, env });
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true, enums: String, oneofs: true });
  client = new (grpc.loadPackageDefinition(def).driver.DriverGrpc)(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
  dir = mkdtempSync(path.join(tmpdir(), "driver-devices-"));
  const out = path.join(dir, "driver.binpb");
  execFileSync("protoc", ["-I", path.dirname(protoPath), "--include_imports", `--descriptor_set_out=${out}`, protoPath]);
  const svc = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(out))).getService("driver.DriverGrpc");
  connectDriver = createClient(svc, createGrpcWebTransport({ baseUrl: `http://127.0.0.1:${srv.port}`, httpVersion: "1.1" }));
  // The first scan has listed the three devices.
  await eventually(async () => (await firstItem()).dev_list.length === 3, 10000, "the first scan");
});
after(async () => {
  client?.close();
  await srv?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const unary = (method, req, md = new grpc.Metadata()) =>
  new Promise((resolve, reject) => client[method](req, md, (err, res) => (err ? reject(err) : resolve(res))));

// A stream whose items are collected; next() waits for the next one.
function collect(call) {
  const items = [];
  let read = 0;  // items handed out by next() or until()
  call.on("data", (d) => items.push(d));
  call.on("error", () => {});
  return {
    items,
    call,
    async next(ms = 5000) {
      await eventually(() => items.length > read, ms, "a stream item");
      return items[read++];
    },
    async until(pred, ms = 5000) {
      const end = Date.now() + ms;
      for (;;) {
        while (read < items.length) if (pred(items[read++])) return items[read - 1];
        if (Date.now() > end) throw new Error("no matching stream item");
        await new Promise((r) => setTimeout(r, 20));
      }
    },
  };
}

async function firstItem() {
  const s = collect(client.watchDevList({}));
  const item = await s.next();
  s.call.cancel();
  return item;
}

const paths = (item) => item.dev_list.map((z) => (z.dev ?? z.dangle_common_dev).path);

test("a new watchDevList stream starts with the whole list as Init", async () => {
  const item = await firstItem();
  assert.equal(item.type, "Init");
  const byPath = Object.fromEntries(item.dev_list.map((z) => [z.dev.path, z.dev]));
  assert.deepEqual(Object.keys(byPath).sort(), [KB, VENDOR, BOOT].sort());
  assert.deepEqual(
    { ...byPath[KB] },
    { dev_type: "TovKeyboard", is24: false, path: KB, id: 0x12345678, battery: 0, is_online: true, vid: 0xf0c3, pid: 0x0401 },
  );
  assert.deepEqual(
    { ...byPath[VENDOR] },
    { dev_type: "TovVender", is24: false, path: VENDOR, id: 0, battery: 0, is_online: false, vid: 0xf0c3, pid: 0x0401 },
  );
  assert.deepEqual(
    { ...byPath[BOOT] },
    { dev_type: "TovBoot", is24: false, path: BOOT, id: 0, battery: 0, is_online: false, vid: 0xf0f1, pid: 0x7001 },
  );

  // The same over gRPC-Web (connect-node, HTTP/1.1).
  for await (const list of connectDriver.watchDevList({}, { signal: AbortSignal.timeout(5000) })) {
    assert.equal(list.type, 0);
    assert.equal(list.devList.length, 3);
    break;
  }
});

// The tests up to the first unplug need the vendor interface listed the whole time, so they run
// before any keyboard leaves: a keyboard's failure cleans the vendor interfaces out and the next
// scan opens them again, and a key report or a call in between finds none, as with real devices.

// A key report reaches only vendor handles open at that moment: push until the streams see one.
async function pressKey(report, streams) {
  const counts = streams.map((s) => s.items.length);
  for (let i = 0; i < 50; ++i) {
    await srv.sim(`key 2 ${report}`);
    await new Promise((r) => setTimeout(r, 100));
    if (streams.every((s, k) => s.items.length > counts[k])) return;
  }
  throw new Error("no stream saw the key");
}

test("key events reach every watchVender stream with their four raw bytes", async () => {
  const a = collect(client.watchVender({}));
  const b = collect(client.watchVender({}));
  await pressKey("05 7E 01 02", [a, b]);
  for (const s of [a, b]) assert.deepEqual([...(await s.next()).data], [0x05, 0x7e, 0x01, 0x02]);
  a.call.cancel();
  b.call.cancel();
});

// Key event i as the simulator's input report: its number in the last two bytes.
const hex = (b) => b.toString(16).padStart(2, "0");
const keyReport = (i) => `05 7E ${hex(i & 0xff)} ${hex((i >> 8) & 0xff)}`;
const keyNumber = (item) => item.data[2] | (item.data[3] << 8);
const sendKeys = (from, to) => Promise.all(Array.from({ length: to - from }, (_, k) => srv.sim(`key 2 ${keyReport(from + k)}`)));

test("a burst of 10,000 key events reaches two reading clients complete and in order", async () => {
  const streams = [collect(client.watchVender({})), collect(client.watchVender({}))];
  await pressKey("05 7E FF FF", streams);
  for (const s of streams) s.items.length = 0;
  const n = 10000;
  await sendKeys(0, n);
  for (const s of streams) {
    await eventually(() => s.items.length >= n, 60000, "the whole burst");
    assert.equal(s.items.length, n);
    const missing = s.items.findIndex((item, i) => keyNumber(item) !== i);
    assert.equal(missing, -1, `item ${missing} is key ${missing >= 0 ? keyNumber(s.items[missing]) : ""}`);
    s.call.cancel();
  }
});

test("a client that stops reading does not hold back another client's stream", async (t) => {
  // The stalled client has a connection of its own, as a separate page would.
  const other = new (grpc.loadPackageDefinition(loader.loadSync(protoPath, { keepCase: true })).driver.DriverGrpc)(
    `127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
  const stalled = collect(other.watchVender({}));
  const reader = collect(client.watchVender({}));
  await pressKey("05 7E FF FF", [stalled, reader]);
  stalled.call.pause();
  reader.items.length = 0;
  // Send until the stalled stream's buffer is really full (the client's window, the transport's
  // buffer, then the stream's own), which the service reports with one line for that stream.
  const full = () => srv.lines.find((l) => /^watchVender stream \d+ is full: items are dropped for it/.test(l));
  const batch = 2000;
  let sent = 0;
  while (!full()) {
    assert.ok(sent < 200000, "the stalled stream never filled");
    await sendKeys(sent, sent + batch);
    sent += batch;
    await eventually(() => reader.items.length >= sent, 30000, `key ${sent - 1} at the reader`).catch((e) => {
      const gap = reader.items.findIndex((item, i) => keyNumber(item) !== (i & 0xffff));
      throw new Error(`${e.message}: it has ${reader.items.length} items, the first out of order at ${gap}; device lines: ${srv.lines.filter((l) => /ADD|REMOV|CLEAN|efresh|rror|fail|full|closed/i.test(l)).slice(-20).join(" / ")}`);
    });
  }
  t.diagnostic(`the stalled stream filled after ${sent} key events`);
  assert.equal(reader.items.length, sent);
  const wrong = reader.items.findIndex((item, i) => keyNumber(item) !== (i & 0xffff));
  assert.equal(wrong, -1, `the reader's item ${wrong}`);
  assert.equal(srv.lines.filter((l) => /^watchVender stream \d+ is full/.test(l)).length, 1);
  stalled.call.cancel();
  reader.call.cancel();
  other.close();
});

const lastFrame = async (n) => {
  const answer = await srv.sim(`frames ${n}`);
  const frames = answer.slice(answer.indexOf(":") + 1).split("|").map((f) => f.trim());
  return frames[frames.length - 1];
};

test("sendMsg writes the padded frame with the checksum its type asks for", async () => {
  const cases = [
    { cs: 0, frame: "01 02 03 00 00 00 00 F9" },
    { cs: 1, frame: "01 02 03 00 00 00 00 00 F9" },
    { cs: 2, frame: "01 02 03" },
    { cs: 3, frame: "01 02 03 00 00 00 00 F9" },
    { cs: -1, frame: "01 02 03 00 00 00 00 F9" },
  ];
  for (const { cs, frame } of cases) {
    for (const method of ["sendMsg", "sendRawFeature"]) {
      const res = await unary(method, { device_path: KB, msg: Buffer.from([1, 2, 3]), check_sum_type: cs, dangle_dev_type: 0 });
      assert.equal(res.msg, "", `${method} ${cs}`);
      assert.equal(await lastFrame(1), frame, `${method} ${cs}`);
    }
  }
  // A boot-mode device takes the plain send too.
  assert.equal((await unary("sendMsg", { device_path: BOOT, msg: Buffer.from([9]) })).msg, "");
});

test("a path nobody has, or only a vendor interface has, is answered in the reply", async () => {
  const send = (device_path) => unary("sendMsg", { device_path, msg: Buffer.from([1]) });
  assert.equal((await send("/dev/nothing")).msg, "cant find path ");
  assert.equal((await send(KB.toUpperCase())).msg, "cant find path ");
  assert.equal((await send(KB + " ")).msg, "cant find path ");
  assert.equal((await send(VENDOR)).msg, "cant find path 2 ");
  assert.equal((await unary("cleanDev", { device_path: "/dev/nothing" })).msg, "cant find path ");

  const md = new grpc.Metadata();
  md.set("cookie", "session=topsecret");
  md.set("authorization", "Bearer alsosecret");
  const read = await unary("readMsg", { device_path: VENDOR }, md);
  assert.deepEqual({ ...read, data: [...read.data] }, { err: "cant find path 2 ", data: [] });
  // Standard output and the reply travel apart: wait for the line.
  const requestLine = () => srv.lines.find((l) => l.startsWith("Got a request: Request { metadata: ") && l.includes(VENDOR));
  await eventually(requestLine, 5000, "the request line");
  const line = requestLine();
  assert.ok(line.includes(`message: ReadMsg { device_path: "${VENDOR}" }`), line);
  assert.ok(line.includes('"cookie": <redacted>') && line.includes('"authorization": <redacted>'), line);
  assert.ok(!line.includes("topsecret") && !line.includes("alsosecret"), line);
});

test("readMsg and readRawFeature give the keyboard's answer", async () => {
  for (const method of ["readMsg", "readRawFeature"]) {
    const res = await unary(method, { device_path: KB });
    assert.equal(res.err, "", method);
    assert.ok(res.data.length > 0, method);
  }
});

test("changeWirelessLoopStatus answers Empty", async () => {
  for (const lock of [true, true, false]) assert.deepEqual(await unary("changeWirelessLoopStatus", { lock }), {});
});

test("plug and unplug reach every open stream as Add and Remove with the whole list", async () => {
  const a = collect(client.watchDevList({}));
  const b = collect(client.watchDevList({}));
  await a.next();
  await b.next();
  assert.equal((await srv.sim("keyboard 4")).startsWith("ok"), true);
  for (const s of [a, b]) {
    const add = await s.until((i) => i.type === "Add", 10000);
    assert.ok(paths(add).includes("/dev/hidraw4#ffff:0002"));
    assert.equal(add.dev_list.length, 4);
  }
  await srv.sim("unplug 4");
  // The node's next call fails, and the device leaves the list. A failed transfer also drops the
  // vendor interfaces (the next scan brings them back), so only the keyboard's absence and the
  // other devices' return are certain.
  for (const s of [a, b]) {
    const removed = await s.until((i) => i.type === "Remove" && !paths(i).includes("/dev/hidraw4#ffff:0002"), 15000);
    assert.ok(paths(removed).includes(KB) && paths(removed).includes(BOOT));
    await s.until((i) => i.dev_list.length === 3 && !paths(i).includes("/dev/hidraw4#ffff:0002"), 15000);
  }
  a.call.cancel();
  b.call.cancel();
});

test("10 plugs then 10 unplugs reach two reading watchDevList streams complete", async () => {
  const streams = [collect(client.watchDevList({})), collect(client.watchDevList({}))];
  for (const s of streams) await s.next();
  const nodes = Array.from({ length: 10 }, (_, i) => 10 + i);
  const kb = (n) => `/dev/hidraw${n}#ffff:0002`;
  const ours = (item) => paths(item).filter((p) => nodes.some((n) => p === kb(n))).length;
  await Promise.all(nodes.map((n) => srv.sim(`keyboard ${n}`)));
  for (const s of streams) await s.until((i) => ours(i) === 10, 15000);
  await Promise.all(nodes.map((n) => srv.sim(`unplug ${n}`)));
  for (const s of streams) await s.until((i) => ours(i) === 0, 15000);
  // Each keyboard's removal is announced at least once, after it has left the list: an item's
  // list may already lack keyboards whose Remove is still to come.
  const types = (s) => s.items.slice(1).map((i) => i.type);
  const count = (s, type) => types(s).filter((t) => t === type).length;
  await eventually(() => streams.every((s) => count(s, "Remove") >= 10), 15000, "a Remove per keyboard")
    .catch((e) => { throw new Error(`${e.message}: ${types(streams[0]).join(" ")}`); });
  // Every change the service announced reached both streams: the same items in the same order,
  // with one Add per keyboard among them. The keyboards' failures clean the vendor interfaces out
  // and the scan brings them back, so one stream may already hold a later change than the other:
  // compare what both have.
  const [a, b] = streams.map((s) => s.items.slice(1).map((i) => `${i.type} ${paths(i).sort().join(",")}`));
  const n = Math.min(a.length, b.length);
  assert.deepEqual(a.slice(0, n), b.slice(0, n));
  assert.ok(count(streams[0], "Add") >= 10, types(streams[0]).join(" "));
  for (const s of streams) s.call.cancel();
});

// Out and back in between two scans: the old handle's read fails at once, and the interface must
// be opened again rather than stay listed and deaf.
test("a vendor interface plugged again between two scans reports its keys again", async () => {
  const list = collect(client.watchDevList({}));
  await list.next();
  await srv.sim("unplug 2");
  await srv.sim("vendor 2");
  await list.until((i) => i.type === "Add" && paths(i).includes(VENDOR), 15000);
  const keys = collect(client.watchVender({}));
  await pressKey("05 7E 05 06", [keys]);
  assert.deepEqual([...(await keys.next()).data], [0x05, 0x7e, 0x05, 0x06]);
  list.call.cancel();
  keys.call.cancel();
});

// A keyboard's vendor interface unplugged alone (the keyboard stays) leaves the list as any other
// device does: its removal is announced twice, and never as a whole new list.
test("a vendor interface unplugged alone is announced as two Removes", async () => {
  const VENDOR9 = "/dev/hidraw9#ffff:0001";
  const list = collect(client.watchDevList({}));
  await list.next();
  await srv.sim("vendor 9");
  await list.until((i) => i.type === "Add" && paths(i).includes(VENDOR9), 15000);
  await srv.sim("unplug 9");
  const first = await list.until((i) => !paths(i).includes(VENDOR9), 15000);
  assert.equal(first.type, "Remove");
  assert.ok(paths(first).includes(KB));
  const second = await list.next();
  assert.equal(second.type, "Remove");
  assert.deepEqual(paths(second).sort(), paths(first).sort());
  list.call.cancel();
});

// The kernel gives a freed node number to the next device: a receiver on the keyboard's old node
// between two scans is announced and listed in its place.
test("another device on a reused node is removed and added", async () => {
  const NODE5 = "/dev/hidraw5#ffff:0002";
  const entryAt = (item) => item.dev_list.find((z) => (z.dev ?? z.dangle_common_dev).path === NODE5);
  const list = collect(client.watchDevList({}));
  await list.next();
  await srv.sim("keyboard 5");
  await list.until((i) => i.type === "Add" && paths(i).includes(NODE5), 15000);
  await srv.sim("unplug 5");
  await srv.sim("receiver 5");
  await list.until((i) => i.type === "Remove" && !paths(i).includes(NODE5), 15000);
  const added = await list.until((i) => i.type === "Add" && paths(i).includes(NODE5), 15000);
  assert.ok(entryAt(added).dangle_common_dev, JSON.stringify(entryAt(added)));
  await srv.sim("unplug 5");
  await list.until((i) => !paths(i).includes(NODE5), 15000);
  list.call.cancel();
});


test("cleanDev drops the device from the list and announces Remove", async () => {
  await srv.sim("keyboard 6");
  const path6 = "/dev/hidraw6#ffff:0002";
  const s = collect(client.watchDevList({}));
  await s.until((i) => paths(i).includes(path6), 10000);
  assert.deepEqual(await unary("cleanDev", { device_path: path6 }), { msg: "" });
  const removed = await s.until((i) => i.type === "Remove" && !paths(i).includes(path6));
  assert.ok(paths(removed).includes(KB));
  s.call.cancel();
  await srv.sim("unplug 6");
});

const haveProgram = (name) => {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};

test("setLightType Screen moves a keyboard from the music feed to the screen feed", async () => {
  assert.ok(haveProgram("Xvfb") && haveProgram("xsetroot"), "Xvfb and xsetroot are needed (scripts/install-deps installs them)");
  assert.ok(process.env.PULSE_SERVER, "PULSE_SERVER is not set (scripts/test-services starts PulseAudio)");
  // A display of this test's own, whose picture the test changes.
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const display = ":" + (await new Promise((res) => createInterface({ input: xvfb.stdout }).once("line", res))).trim();
  const own = await startServer(["0", "keyboard 1"], { binary: simBinary(), control: true, env: { ...process.env, DISPLAY: display } });
  const c = new (grpc.loadPackageDefinition(loader.loadSync(protoPath, { keepCase: true, defaults: true })).driver.DriverGrpc)(
    `127.0.0.1:${own.port}`, grpc.credentials.createInsecure());
  try {
    const call = (method, req) => new Promise((res, rej) => c[method](req, (e, r) => (e ? rej(e) : res(r))));
    const framesStarting = async (cmd) => {
      const answer = await own.sim("frames 1");
      return answer.slice(answer.indexOf(":") + 1).split("|").filter((f) => f.trim().startsWith(cmd)).length;
    };
    const colourFrames = () => framesStarting("0E");
    const audioFrames = () => framesStarting("0D");
    // The keyboard is listed only after its light type (Music2) has been applied; a call before
    // that would not find its path.
    const list = c.watchDevList({});
    await new Promise((res, rej) => {
      const t = setTimeout(() => rej(new Error(`the keyboard was not listed within 30 s; the service said: ${own.lines.slice(-10).join(" / ")}`)), 30000);
      list.on("data", (d) => d.dev_list.some((z) => z.dev?.path === KB) && (clearTimeout(t), res()));
      list.on("error", (e) => (clearTimeout(t), rej(e)));
    });
    list.cancel();
    // The line comes on the service's standard output, which may reach us after the list did.
    await eventually(() => own.lines.includes("LIGHT TYPE  == Music2"), 5000, "the light-type line");
    assert.equal(await colourFrames(), 0);
    // The music feed writes levels (command 0x0D) while the keyboard is in the music list.
    await eventually(async () => (await audioFrames()) > 0, 10000, "an audio frame");
    assert.deepEqual(await call("setLightType", { device_path: KB, light_type: 1, screen_id: 0, dangle_dev_type: 0 }), {});
    const before = await audioFrames();
    // The screen feed writes each new colour of the display to it (command 0x0E).
    let shade = 0;
    await eventually(async () => {
      execFileSync("xsetroot", ["-display", display, "-solid", shade++ % 2 ? "#ff0000" : "#0000ff"], { timeout: 10000 });
      return (await colourFrames()) >= 3;
    }, 10000, "three colour frames").catch((e) => {
      throw new Error(`${e.message}; the service said: ${own.lines.filter((l) => !/^Got a request/.test(l)).slice(-15).join(" / ")}`);
    });
    // Levels come every 20 ms while a keyboard is in the music list: across three colour frames
    // only a level write already under way when the call returned may still have landed.
    assert.ok((await audioFrames()) <= before + 1, "levels still written after leaving the music list");
  } finally {
    c.close();
    await own.stop();
    xvfb.kill("SIGKILL");
  }
});

test("setLightType answers Empty, and an unknown path prints its lookup error", async () => {
  assert.deepEqual(await unary("setLightType", { device_path: "/dev/none", light_type: 1, screen_id: 0, dangle_dev_type: 0 }), {});
  await eventually(() => srv.lines.includes("EEEE cant find path "), 5000, "the EEEE line");
  assert.deepEqual(await unary("setLightType", { device_path: KB, light_type: 1, screen_id: 2, dangle_dev_type: 0 }), {});
  await eventually(() => srv.lines.includes("LIGHT TYPE  == Screen(2)"), 5000, "the light type line");
  assert.deepEqual(await unary("setLightType", { device_path: KB, light_type: 7, screen_id: 0, dangle_dev_type: 1 }), {});
  await eventually(() => srv.lines.includes("shoud nerver happen !!!!  grpc set light"), 5000, "the wrong-target line");
  // A boot-mode device has no light type; the call still answers.
  assert.deepEqual(await unary("setLightType", { device_path: BOOT, light_type: 0, screen_id: 0, dangle_dev_type: 0 }), {});
});

test("a receiver is listed with its halves, and sendMsg selects the target dangle_dev_type asks for", async () => {
  await srv.sim("receiver 8");
  const RX = "/dev/hidraw8#ffff:0002";
  let rx;
  await eventually(async () => {
    rx = (await firstItem()).dev_list.find((z) => z.dangle_common_dev?.path === RX)?.dangle_common_dev;
    return rx && rx.keyboard_id !== 0;
  }, 15000, "the receiver's ids");
  assert.equal(rx.vid, 0xf0d0);
  assert.equal(rx.pid, 0x5001);
  assert.equal(rx.keyboard.dangle_dev, "status");
  assert.deepEqual({ ...rx.keyboard.status }, { battery: 80, is_online: true });
  assert.ok(["status", "empty"].includes(rx.mouse.dangle_dev));

  const framesOf8 = async () => {
    const answer = await srv.sim("frames 8");
    return answer.slice(answer.indexOf(":") + 1).split("|").map((f) => f.trim());
  };
  for (const [dangle, selection] of [[2, "F6 05"], [0, "F6 0A"], [1, "F6 0A"], [5, "F6 0A"]]) {
    const res = await unary("sendMsg", { device_path: RX, msg: Buffer.from([0x42]), check_sum_type: 2, dangle_dev_type: dangle });
    assert.equal(res.msg, "", `dangle ${dangle}`);
    // The receiver's own status loop talks to it too: look at what came right before the frame.
    const frames = await framesOf8();
    const at = frames.lastIndexOf("42");
    assert.deepEqual(frames.slice(at - 1, at + 1), [selection, "42"], `dangle ${dangle}: ${frames.slice(-6).join(" | ")}`);
  }
  // The raw send: the frame alone, without a selection before it.
  assert.equal((await unary("sendRawFeature", { device_path: RX, msg: Buffer.from([0x43]), check_sum_type: 2, dangle_dev_type: 2 })).msg, "");
  const after = await framesOf8();
  const at = after.lastIndexOf("43");
  assert.ok(at > 0 && !after[at - 1].startsWith("F6"), after.slice(-4).join(" | "));
  await srv.sim("unplug 8");
});

// Last: a failed send drops the keyboard from the list until the next scan.
test("upgradeOTAGATT switches a keyboard with the five bytes, or streams the send's failure", async () => {
  const file = Buffer.alloc(130560 + 64, 0x11);
  const frameCount = async () => (await srv.sim("frames 1")).split("|").length;

  // An unknown path: nothing is written, the upgrade starts anyway.
  let before = await frameCount();
  let st = collect(client.upgradeOTAGATT({ dev_path: "/dev/none", file_buf: file }));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await frameCount(), before);
  st.call.cancel();

  // A keyboard: exactly the five bytes, without a checksum, before the stream answers.
  st = collect(client.upgradeOTAGATT({ dev_path: KB, file_buf: file }));
  await eventually(async () => (await lastFrame(1)) === "01 02 03 04 05", 5000, "the switch frame");
  st.call.cancel();

  // The switch send fails: one item {-1, the error's text}, then the end of the stream.
  await srv.sim("fail 1 send_feature no reply from device");
  const call = client.upgradeOTAGATT({ dev_path: KB, file_buf: file });
  const items = [];
  call.on("data", (d) => items.push(d));
  const status = await new Promise((res) => call.on("status", res));
  assert.equal(status.code, grpc.status.OK);
  assert.equal(items.length, 1);
  assert.equal(items[0].progress, -1);
  assert.match(items[0].err, /no reply from device/);
});

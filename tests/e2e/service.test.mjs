// The service's own calls through grpc-js against the test build: the system-information
// stream, the store in a private home folder, and the weather call without a configured host and
// against the test weather server.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import * as grpc from "@grpc/grpc-js";
import * as loader from "@grpc/proto-loader";
import { startServer, protoPath, root } from "./lib/server.mjs";

let srv, client, home;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "driver-service-home-"));
  const env = { ...process.env, HOME: home };
  delete env.DRIVER_WEATHER_HOST;
  srv = await startServer(["0"], { env });
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true, longs: Number });
  const pkg = grpc.loadPackageDefinition(def).driver;
  client = new pkg.DriverGrpc(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
});
after(async () => {
  client?.close();
  await srv?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

const unary = (method, req) =>
  new Promise((resolve, reject) => client[method](req, (err, res) => (err ? reject(err) : resolve(res))));

test("watchSystemInfo delivers samples with plausible figures", async () => {
  const st = client.watchSystemInfo({});
  const items = [];
  await new Promise((resolve, reject) => {
    st.on("data", (d) => {
      items.push(d);
      if (items.length === 2) resolve();
    });
    st.on("error", reject);
  });
  st.on("error", () => {});
  st.cancel();
  for (const s of items) {
    assert.ok(s.mem_total > 0, "mem_total");
    assert.ok(s.mem_used > 0 && s.mem_used <= s.mem_total, "mem_used");
    assert.ok(s.cpu_usage >= 0 && s.cpu_usage <= 100, "cpu_usage " + s.cpu_usage);
    assert.ok(s.disk_available <= s.disk_total, "disk");
    assert.ok(Number.isFinite(s.temperature));
  }
});

test("store round trip keeps bytes and order, and lands below $HOME/corvel_db", async () => {
  const db_path = "profiles/one";
  const b = (...x) => Buffer.from(x);
  for (const [key, value] of [[b(0x80), b(1)], [Buffer.from("b"), b(2)], [Buffer.from("a"), b()], [b(0x7f), b(0, 0xff)]]) {
    assert.equal((await unary("insertDb", { db_path, key, value })).msg, "");
  }
  assert.deepEqual(await unary("getItemFromDb", { db_path, key: b(0x7f) }), { value: b(0, 0xff), err: "" });
  const keys = await unary("getAllKeysFromDb", { db_path });
  assert.deepEqual(keys, { items: [Buffer.from("a"), Buffer.from("b"), b(0x7f), b(0x80)], err: "" });
  const values = await unary("getAllValuesFromDb", { db_path });
  assert.deepEqual(values, { items: [b(), b(2), b(0, 0xff), b(1)], err: "" });

  assert.equal((await unary("deleteItemFromDb", { db_path, key: Buffer.from("b") })).msg, "");
  assert.equal((await unary("deleteItemFromDb", { db_path, key: Buffer.from("b") })).msg, "");  // absent: fine
  assert.deepEqual(await unary("getItemFromDb", { db_path, key: Buffer.from("b") }), { value: b(), err: "can not find item" });
  assert.ok(existsSync(path.join(home, "corvel_db", "profiles", "one")));

  // A path that leads out of the root is refused and creates nothing outside it.
  const refused = await unary("insertDb", { db_path: "../escape", key: b(1), value: b(1) });
  assert.notEqual(refused.msg, "");
  assert.ok(!existsSync(path.join(home, "escape")));
  const none = await unary("getAllKeysFromDb", { db_path: "/abs" });
  assert.deepEqual(none.items, []);
  assert.notEqual(none.err, "");
});

test("getWeather without a configured weather host answers the error text", async () => {
  const res = await unary("getWeather", { language: "zh", address: "北京" });
  assert.equal(res.msg, "builder error: weather service not configured");
});

test("a weather body too large for a reply answers status 11 as any reply over the limit", async () => {
  const weather = spawn("python3", [path.join(root, "tests/get_weather/weather_server.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const weatherPort = await new Promise((resolve) => createInterface({ input: weather.stdout }).once("line", (l) => resolve(Number(l))));
  const env = { ...process.env, HOME: home, DRIVER_WEATHER_HOST: `127.0.0.1:${weatherPort}` };
  const svc = await startServer(["0"], { env });
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true });
  const c = new (grpc.loadPackageDefinition(def).driver.DriverGrpc)(`127.0.0.1:${svc.port}`, grpc.credentials.createInsecure(),
    { "grpc.max_receive_message_length": -1 });
  const weatherCall = (address) =>
    new Promise((resolve) => c.getWeather({ language: "zh", address }, (err, res) => resolve(err ?? res)));
  try {
    // Over the cap: only counted, never kept. At the cap: kept, and its reply is one byte too
    // many for the encoder. Both end the same way.
    for (const [body, found] of [[16777216, 16777221], [16777215, 16777220]]) {
      const err = await weatherCall(`big ${body}`);
      assert.equal(err.code, 11, `body ${body}: ${err.details ?? err.msg?.slice(0, 80)}`);
      assert.equal(err.details, `Error, message length too large: found ${found} bytes, the limit is: 16777215 bytes`);
    }
    assert.equal((await weatherCall("big 5")).msg, "xxxxx");
  } finally {
    c.close();
    await svc.stop();
    weather.kill("SIGKILL");
  }
});

test("eighty insertDb calls of 1 MB on one channel all complete", async () => {
  // 80 MB of request bodies at once from grpc-js's default client: they wait for flow control,
  // none is refused, and the answers wait for the uploads still queued.
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true, longs: Number });
  // A connection of its own, so the burst is the only traffic on it.
  const pusher = new (grpc.loadPackageDefinition(def).driver.DriverGrpc)(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure(), {
    "grpc.use_local_subchannel_pool": 1,
  });
  const value = Buffer.alloc(1_000_000, 5);
  const calls = Array.from({ length: 80 }, (_, i) =>
    new Promise((resolve) =>
      pusher.insertDb({ db_path: "pushed", key: Buffer.from(`k${i}`), value }, (err, res) => resolve({ err, res })),
    ),
  );
  const results = await Promise.all(calls);
  pusher.close();
  const failed = results.filter((r) => r.err);
  assert.equal(failed.length, 0, `${failed.length} failed, first: ${failed[0]?.err?.code} ${failed[0]?.err?.details}`);
  for (const { res } of results) assert.equal(res.msg, "");
});

// grpc-js over HTTP/2: unary, deadline, unknown method, streaming and cancellation.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import * as grpc from "@grpc/grpc-js";
import * as loader from "@grpc/proto-loader";
import { startServer, protoPath, testProtoPath, eventually } from "./lib/server.mjs";

let srv, client, testClient;

before(async () => {
  srv = await startServer();
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true });
  const pkg = grpc.loadPackageDefinition(def).driver;
  client = new pkg.DriverGrpc(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
  const tdef = loader.loadSync(testProtoPath, { keepCase: true, defaults: true });
  testClient = new (grpc.loadPackageDefinition(tdef).driver.DriverGrpc)(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
});
after(async () => {
  client?.close();
  testClient?.close();
  await srv?.stop();
});

const call = (method, text, opts = {}) =>
  new Promise((resolve) => testClient[method]({ text }, new grpc.Metadata(), opts, (err, res) => resolve({ err, res })));
const stats = async () => {
  const { res } = await call("testStats", "");
  return Object.fromEntries(res.text.split(" ").map((kv) => kv.split("=")).map(([k, v]) => [k, Number(v)]));
};
// Calls a path with an empty request message, whatever the path.
const rawUnary = (path) =>
  new Promise((resolve) => {
    const id = (b) => b;
    testClient.makeUnaryRequest(path, id, id, Buffer.alloc(0), (err, res) => resolve({ err, res }));
  });

test("getVersion answers the version record, many calls at once", async () => {
  const calls = Array.from({ length: 200 }, () =>
    new Promise((res, rej) => client.getVersion({}, (e, r) => (e ? rej(e) : res(r)))),
  );
  for (const r of await Promise.all(calls)) assert.deepEqual({ ...r }, { version: "164", build_time: "1709543274263" });
});

test("an unknown method and a method without a handler are UNIMPLEMENTED", async () => {
  for (const path of ["/driver.DriverGrpc/nope", "/driver.DriverGrpc/GetVersion", "/other.Service/getVersion"]) {
    const { err } = await rawUnary(path);
    assert.equal(err?.code, grpc.status.UNIMPLEMENTED, path + " " + err?.details);
  }
});

test("a status text with non-ASCII, % and line breaks arrives exactly", async () => {
  const text = "bad input: ümlaut 100% \r\nnext line";
  const { err } = await call("testFail", `13 ${text}`);
  assert.equal(err.code, 13);
  assert.equal(err.details, text);
});

test("a deadline drops the running handler", async () => {
  const before = await stats();
  const { err } = await call("testSlow", "5000", { deadline: Date.now() + 200 });
  assert.ok([grpc.status.DEADLINE_EXCEEDED, grpc.status.CANCELLED].includes(err?.code), String(err));
  await eventually(async () => (await stats()).slow_dropped > before.slow_dropped, 5000, "the slow handler to be dropped");
});

test("a stream delivers items in order and ends with OK", async () => {
  const st = testClient.testStream({ text: "5" });
  const got = [];
  st.on("data", (d) => got.push(d.text));
  const status = await new Promise((res) => st.on("status", res));
  assert.equal(status.code, grpc.status.OK);
  assert.deepEqual(got, ["0", "1", "2", "3", "4"]);
});

test("cancelling endless streams stops their producers", async () => {
  const base = await stats();
  const calls = Array.from({ length: 20 }, () =>
    testClient.testStream({ text: "" }),
  );
  await Promise.all(calls.map((c) => new Promise((res) => c.once("data", res))));
  assert.ok((await stats()).live >= base.live + 20);
  for (const c of calls) {
    c.on("error", () => {});
    c.cancel();
  }
  await eventually(async () => (await stats()).live === base.live, 5000, "producers to stop");
});

test("a thousand watch streams on one connection each get their first list", async () => {
  // grpc-js multiplexes every call of a channel on one HTTP/2 connection; streams past the
  // server's concurrent-stream limit would wait there for ever.
  const streams = Array.from({ length: 1000 }, () => client.watchDevList({}));
  let first = 0;
  const all = Promise.all(streams.map((s) => new Promise((res) => s.once("data", () => res(++first)))));
  let timer;
  const bound = new Promise((res) => (timer = setTimeout(res, 60000, "bound")));
  const got = await Promise.race([all, bound]);
  clearTimeout(timer);
  for (const s of streams) {
    s.on("error", () => {});
    s.cancel();
  }
  assert.notEqual(got, "bound", `only ${first} of 1000 streams got their first list`);
});

// grpc-js's default client queues every upload at once and, as Node's HTTP/2 does, turns away an
// answer's header block while more than 10 MB of its own uploads wait to be sent: each burst is
// far more than the service takes in at once, so the answers must wait for the uploads.
for (const [calls, bytes] of [[1000, 100_000], [300, 1_000_000]]) {
  test(`${calls} calls with ${bytes / 1000} kB bodies on one default channel all complete`, async () => {
    const def = loader.loadSync(protoPath, { keepCase: true, defaults: true });
    // A connection of its own, so the burst is the only traffic on it.
    const pusher = new (grpc.loadPackageDefinition(def).driver.DriverGrpc)(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure(), {
      "grpc.use_local_subchannel_pool": 1,
    });
    const msg = Buffer.alloc(bytes, 7);
    const results = await Promise.all(
      Array.from({ length: calls }, (_, i) =>
        new Promise((resolve) =>
          pusher.sendMsg({ device_path: `/dev/nothing-${i}`, msg, check_sum_type: 0 }, (err, res) => resolve({ err, res })),
        ),
      ),
    );
    pusher.close();
    const failed = results.filter((r) => r.err);
    assert.equal(failed.length, 0, `${failed.length} failed, first: ${failed[0]?.err?.code} ${failed[0]?.err?.details}`);
    for (const { res } of results) assert.equal(typeof res.msg, "string");
  });
}

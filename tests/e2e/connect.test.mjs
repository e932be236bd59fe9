// connect-node's gRPC-Web transport over HTTP/1.1 (and over HTTP/2): unary, status texts,
// streaming, and a client that aborts a stream (the server must stop its producer).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createClient, ConnectError } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { startServer, protoPath, testProtoPath, eventually } from "./lib/server.mjs";

// Descriptors straight from the schemas, no generated code.
function service(protoFile, dir) {
  const out = path.join(dir, path.basename(protoFile) + ".binpb");
  execFileSync("protoc", ["-I", path.dirname(protoFile), "--include_imports", `--descriptor_set_out=${out}`, protoFile]);
  return createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(out))).getService("driver.DriverGrpc");
}

let srv, dir, driverSvc, testSvc;
before(async () => {
  srv = await startServer();
  dir = mkdtempSync(path.join(tmpdir(), "driver-connect-"));
  driverSvc = service(protoPath, dir);
  testSvc = service(testProtoPath, dir);
});
after(async () => {
  await srv?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

for (const httpVersion of ["1.1", "2"]) {
  const clients = () => {
    const transport = createGrpcWebTransport({ baseUrl: `http://127.0.0.1:${srv.port}`, httpVersion });
    return { driver: createClient(driverSvc, transport), t: createClient(testSvc, transport) };
  };
  const stats = async (t) =>
    Object.fromEntries((await t.testStats({})).text.split(" ").map((kv) => kv.split("=")).map(([k, v]) => [k, Number(v)]));

  test(`gRPC-Web over HTTP/${httpVersion}: unary calls and status texts`, async () => {
    const { driver, t } = clients();
    const replies = await Promise.all(Array.from({ length: 50 }, () => driver.getVersion({})));
    for (const r of replies) assert.deepEqual([r.version, r.buildTime], ["164", "1709543274263"]);
    const text = "bad input: ümlaut 100% \r\nnext line";
    await assert.rejects(t.testFail({ text: `13 ${text}` }), (e) => e instanceof ConnectError && e.code === 13 && e.rawMessage === text);
    // A handler's failure travels inside its reply, with status OK.
    assert.equal(typeof (await driver.getWeather({})).msg, "string");
  });

  test(`gRPC-Web over HTTP/${httpVersion}: a stream ends with OK; an aborted stream stops its producer`, async () => {
    const { t } = clients();
    const got = [];
    for await (const m of t.testStream({ text: "4" })) got.push(m.text);
    assert.deepEqual(got, ["0", "1", "2", "3"]);

    const base = await stats(t);
    const ac = new AbortController();
    let n = 0;
    await assert.rejects(
      (async () => {
        for await (const _ of t.testStream({ text: "" }, { signal: ac.signal })) if (++n === 3) ac.abort();
      })(),
    );
    assert.equal(n, 3);
    await eventually(async () => (await stats(t)).stopped > base.stopped, 5000, "the producer to stop");
  });

  test(`gRPC-Web over HTTP/${httpVersion}: a client leaving a unary call drops its handler`, async () => {
    const { t } = clients();
    const base = await stats(t);
    const ac = new AbortController();
    const call = t.testSlow({ text: "10000" }, { signal: ac.signal });
    await eventually(async () => (await stats(t)).slow_started > base.slow_started, 5000, "the handler to start");
    ac.abort();
    await assert.rejects(call);
    await eventually(async () => (await stats(t)).slow_dropped > base.slow_dropped, 5000, "the handler to be dropped");
  });
}

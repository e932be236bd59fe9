// The pressure bench's pushing client: CALLS unary calls at once on one grpc-js channel with its
// default settings, each with a request of BYTES bytes: sendMsg to a device that is not there
// (answered at once), insertDb into a store of its own, or getVersion with the bytes in a field its
// request message does not have (skipped by the decoder; a server that answers only getVersion can
// take the same burst). Prints one JSON line: what the calls ended with, and the time.
//   node push.mjs PORT CALLS BYTES [sendMsg|insertDb|getVersion]
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const require = createRequire(path.join(root, "tests/e2e/package.json"));
const grpc = require("@grpc/grpc-js");
const loader = require("@grpc/proto-loader");

const [port, calls, bytes] = process.argv.slice(2, 5).map(Number);
const method = process.argv[5] ?? "sendMsg";
const Driver = grpc.loadPackageDefinition(loader.loadSync(path.join(root, "proto/driver.proto"), { keepCase: true, defaults: true })).driver.DriverGrpc;
const client = new Driver(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), { "grpc.use_local_subchannel_pool": 1 });
const payload = Buffer.alloc(bytes, 7);
// Field 15, length-delimited: a field the empty request message does not have.
const varint = (n) => {
  const out = [];
  for (; n >= 128; n = Math.floor(n / 128)) out.push((n % 128) | 128);
  out.push(n);
  return Buffer.from(out);
};
const unknownField = Buffer.concat([Buffer.from([0x7a]), varint(bytes), payload]);
const same = (b) => b;
const call = (i, done) => {
  if (method === "getVersion") return client.makeUnaryRequest("/driver.DriverGrpc/getVersion", same, same, unknownField, done);
  const request =
    method === "insertDb"
      ? { db_path: "pushed", key: Buffer.from(`k${i}`), value: payload }
      : { device_path: `/dev/nothing-${i}`, msg: payload, check_sum_type: 0 };
  client[method](request, done);
};
const t0 = Date.now();
const ends = await Promise.all(
  Array.from({ length: calls }, (_, i) => new Promise((resolve) => call(i, (err) => resolve(err ? `${err.code} ${err.details}` : "ok")))),
);
const counts = {};
for (const e of ends) counts[e] = (counts[e] ?? 0) + 1;
client.close();
console.log(JSON.stringify({ scenario: `push ${calls} x ${bytes} ${method}`, ends: counts, seconds: (Date.now() - t0) / 1000 }));

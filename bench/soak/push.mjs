// The pressure bench's pushing client: CALLS unary calls at once on one grpc-js channel, each
// with a request of BYTES bytes: sendMsg to a device that is not there (answered at once), or
// insertDb into a store of its own. Prints one JSON line: what the calls ended with, and the time.
//   node push.mjs PORT CALLS BYTES [sendMsg|insertDb]
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { roomForQueuedUploads } from "../../tests/e2e/lib/server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const require = createRequire(path.join(root, "tests/e2e/package.json"));
const grpc = require("@grpc/grpc-js");
const loader = require("@grpc/proto-loader");

const [port, calls, bytes] = process.argv.slice(2, 5).map(Number);
const method = process.argv[5] ?? "sendMsg";
// The client queues all its uploads at once: Node must have room for that queue.
roomForQueuedUploads();
const Driver = grpc.loadPackageDefinition(loader.loadSync(path.join(root, "proto/driver.proto"), { keepCase: true, defaults: true })).driver.DriverGrpc;
const client = new Driver(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), { "grpc.use_local_subchannel_pool": 1 });
const payload = Buffer.alloc(bytes, 7);
const request = (i) =>
  method === "insertDb"
    ? { db_path: "pushed", key: Buffer.from(`k${i}`), value: payload }
    : { device_path: `/dev/nothing-${i}`, msg: payload, check_sum_type: 0 };
const t0 = Date.now();
const ends = await Promise.all(
  Array.from({ length: calls }, (_, i) =>
    new Promise((resolve) => client[method](request(i), (err) => resolve(err ? `${err.code} ${err.details}` : "ok"))),
  ),
);
const counts = {};
for (const e of ends) counts[e] = (counts[e] ?? 0) + 1;
client.close();
console.log(JSON.stringify({ scenario: `push ${calls} x ${bytes} ${method}`, ends: counts, seconds: (Date.now() - t0) / 1000 }));

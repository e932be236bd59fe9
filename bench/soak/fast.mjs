// The soak's fast clients: STREAMS watchSystemInfo streams over CONNS HTTP/2 connections
// (grpc-js), each read as fast as items come. It prints "open" once all are open, then records,
// per item, the delay from its publication to its arrival, and per stream the samples it missed,
// until the last of COUNT samples arrived; then prints one JSON line.
//   node fast.mjs PORT STREAMS CONNS COUNT GAP
// With "trigger" first, it only asks the test build to publish COUNT samples GAP ms apart:
//   node fast.mjs trigger PORT COUNT GAP
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const require = createRequire(path.join(root, "tests/e2e/package.json"));
const grpc = require("@grpc/grpc-js");
const loader = require("@grpc/proto-loader");

const opts = { keepCase: true, defaults: true, longs: Number };
if (process.argv[2] === "trigger") {
  const [port, count, gap] = process.argv.slice(3).map(Number);
  const Test = grpc.loadPackageDefinition(loader.loadSync(path.join(root, "tests/e2e/test_methods.proto"), opts)).driver.DriverGrpc;
  const t = new Test(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
  await new Promise((res, rej) => t.testPublishSystemInfo({ text: `${count} ${gap}` }, (e, r) => (e ? rej(e) : res(r))));
  t.close();
  process.exit(0);
}
const [port, streams, conns, count, gap] = process.argv.slice(2).map(Number);
const Driver = grpc.loadPackageDefinition(loader.loadSync(path.join(root, "proto/driver.proto"), opts)).driver.DriverGrpc;
const addr = `127.0.0.1:${port}`;
// A local subchannel pool per client: each client is a connection of its own.
const clients = Array.from({ length: conns }, () =>
  new Driver(addr, grpc.credentials.createInsecure(), { "grpc.use_local_subchannel_pool": 1 }));

const delays = [];
const perStream = [];
let real = 0, errors = 0;
const calls = [];
let t0 = null;  // arrival of the first synthetic sample
let openCount = 0;
await new Promise((resolve) => {
  for (let i = 0; i < streams; ++i) {
    const st = { got: 0, last: -1, missed: 0 };
    perStream.push(st);
    const call = clients[i % conns].watchSystemInfo({});
    calls.push(call);
    call.on("metadata", () => { if (++openCount === streams) resolve(); });
    call.on("data", (m) => {
      if (m.mem_total !== 0) { ++real; return; }  // a real one-a-second sample
      t0 ??= Date.now();
      delays.push(Date.now() - m.net_transmitted);
      st.got++;
      if (m.disk_total > st.last + 1) st.missed += m.disk_total - st.last - 1;
      st.last = m.disk_total;
    });
    call.on("error", (e) => { if (e.code !== grpc.status.CANCELLED) ++errors; });
  }
});

console.error("open");
const quiet = async () => {
  const start = Date.now();
  for (;;) {
    await new Promise((r) => setTimeout(r, 200));
    if (perStream.every((s) => s.last === count - 1)) return;
    if (Date.now() - (t0 ?? start) > count * gap + 10000) return;
  }
};
await quiet();
for (const c of calls) c.cancel();
for (const c of clients) c.close();

delays.sort((a, b) => a - b);
const q = (p) => delays.length ? delays[Math.min(delays.length - 1, Math.floor(p * delays.length))] : null;
console.log(JSON.stringify({
  streams, conns, published: count, gap_ms: gap,
  items: delays.length, expected: streams * count,
  missed: perStream.reduce((a, s) => a + s.missed + (count - 1 - s.last), 0),
  streams_complete: perStream.filter((s) => s.last === count - 1 && s.missed === 0).length,
  delay_ms: { p50: q(0.5), p99: q(0.99), p999: q(0.999), max: delays.at(-1) ?? null },
  real_samples: real, errors,
}));
process.exit(0);

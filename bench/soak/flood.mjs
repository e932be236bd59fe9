// Flood soak: does a flood of clients' calls delay device discovery or the other callers?
// For each scenario it starts the simulated build of the service (driver-service-sim, a free
// port, a private home folder, the weather host pointed at tests/get_weather/weather_server.py),
// lets a flood run in a client process of its own, and meanwhile measures from a quiet client:
//   - hot-plug: a keyboard plugged through the simulator, until a watchDevList stream announces
//     it (Add), then unplugged until it is gone (Remove); ROUNDS rounds ("never": not within 30 s);
//   - insertDb on a store of its own, INSERTS calls one after another ("never": not within 30 s).
// Scenarios: idle (no flood); store (waves of STORE_CALLS getItemFromDb on one store holding a
// 1 MiB value, each wave's calls cancelled by their client after 1 s); weather (WEATHER_CALLS
// getWeather calls to a weather server that never answers, kept outstanding: each call the
// service's 30 s time-out ends is made again).
//   node bench/soak/flood.mjs [build dir, default build] [scenario...]
// Knobs: ROUNDS=5 INSERTS=20 STORE_CALLS=1000 WEATHER_CALLS=530 WARMUP_MS=2000
// Needs the test build (-DDRIVER_TESTS=ON, target driver-service-sim) and `npm ci` in tests/e2e.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const require = createRequire(path.join(root, "tests/e2e/package.json"));
const grpc = require("@grpc/grpc-js");
const loader = require("@grpc/proto-loader");
const Driver = grpc.loadPackageDefinition(
  loader.loadSync(path.join(root, "proto/driver.proto"), { keepCase: true, defaults: true, enums: String })).driver.DriverGrpc;
const env = (k, d) => Number(process.env[k] ?? d);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A client with a connection of its own.
const connect = (port) =>
  new Driver(`127.0.0.1:${port}`, grpc.credentials.createInsecure(), { "grpc.use_local_subchannel_pool": 1 });
const unary = (c, method, req) =>
  new Promise((res, rej) => c[method](req, (e, r) => (e ? rej(e) : res(r))));

// ---- the flood, in a process of its own: node flood.mjs flood <store|weather> PORT
if (process.argv[2] === "flood") {
  const [kind, port] = [process.argv[3], Number(process.argv[4])];
  let answered = 0, cancelled = 0;
  setInterval(() => console.log(JSON.stringify({ answered, cancelled })), 1000);
  if (kind === "store") {
    const setup = connect(port);
    await unary(setup, "insertDb", { db_path: "flood", key: Buffer.from("big"), value: Buffer.alloc(1 << 20, 7) });
    setup.close();
    for (;;) {
      const c = connect(port);
      const calls = Array.from({ length: env("STORE_CALLS", 1000) }, () =>
        c.getItemFromDb({ db_path: "flood", key: Buffer.from("big") }, (e) => (e ? ++cancelled : ++answered)));
      await sleep(1000);
      for (const call of calls) call.cancel();  // the client is gone
      c.close();
    }
  } else {
    // Spread over connections of 200 calls, within a connection's concurrent-stream limit.
    const n = env("WEATHER_CALLS", 530);
    const clients = Array.from({ length: Math.ceil(n / 200) }, () => connect(port));
    const call = (c) => c.getWeather({ language: "zh", address: "hang" }, () => { ++answered; call(c); });
    for (let i = 0; i < n; ++i) call(clients[i % clients.length]);
  }
  await new Promise(() => {});
}

// ---- the measuring side
const build = path.resolve(process.argv[2] ?? "build");
const scenarios = process.argv.length > 3 ? process.argv.slice(3) : ["idle", "store", "weather"];

function lineReader(stream, onLine) {
  createInterface({ input: stream }).on("line", onLine);
}

async function startWeather() {
  const proc = spawn("python3", [path.join(root, "tests/get_weather/weather_server.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((res) => lineReader(proc.stdout, (l) => /^\d+$/.test(l) && res(Number(l))));
  return { port, stop: () => proc.kill("SIGKILL") };
}

async function startService(weatherPort, home) {
  const proc = spawn(path.join(build, "tests/service_builds/driver-service-sim"), ["0", "keyboard 1", "vendor 2"], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, HOME: home, DRIVER_WEATHER_HOST: `127.0.0.1:${weatherPort}`,
           DRIVER_WEATHER_APPID: "12345678", DRIVER_WEATHER_APPSECRET: "abcd1234" },
  });
  const waiters = [];
  const port = await new Promise((res) => lineReader(proc.stdout, (l) => {
    if (l.startsWith("sim ") && waiters.length) waiters.shift()(l);
    const m = /^addr :: 127\.0\.0\.1:(\d+)$/.exec(l);
    if (m) res(Number(m[1]));
  }));
  const sim = (line) => new Promise((res) => { waiters.push(res); proc.stdin.write(line + "\n"); });
  const stop = () => new Promise((res) => { proc.once("exit", res); proc.kill("SIGTERM"); });
  return { port, sim, stop };
}

const quantiles = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { p50: q(0.5), max: s.at(-1) };
};

async function measure(svc) {
  const c = connect(svc.port);
  const path20 = "/dev/hidraw20#ffff:0002";
  const items = [];
  const watch = c.watchDevList({});
  watch.on("data", (d) => items.push({ at: performance.now(), d }));
  watch.on("error", () => {});
  const has = (d) => d.dev_list.some((z) => (z.dev ?? z.dangle_common_dev)?.path === path20);
  const waitFor = async (pred, since) => {
    for (;;) {
      const hit = items.find((i) => i.at >= since && pred(i.d));
      if (hit) return hit.at - since;
      if (performance.now() - since > 30000) return Infinity;  // shown as "never"
      await sleep(5);
    }
  };
  const plug = [], unplug = [], insert = [];
  for (let r = 0; r < env("ROUNDS", 5); ++r) {
    let t = performance.now();
    await svc.sim("keyboard 20");
    plug.push(await waitFor((d) => d.type === "Add" && has(d), t));
    await sleep(300);
    t = performance.now();
    await svc.sim("unplug 20");
    unplug.push(await waitFor((d) => !has(d), t));
    await sleep(300);
  }
  for (let i = 0; i < env("INSERTS", 20); ++i) {
    const t = performance.now();
    const req = { db_path: "probe", key: Buffer.from(`k${i}`), value: Buffer.from("v") };
    const r = await new Promise((res) => c.insertDb(req, { deadline: Date.now() + 30000 }, (e, m) => res(e ?? m)));
    if (r.code === grpc.status.DEADLINE_EXCEEDED) insert.push(Infinity);
    else if (r.msg !== "") throw new Error(`insertDb: ${r.msg ?? r.details}`);
    else insert.push(performance.now() - t);
  }
  watch.cancel();
  c.close();
  return { plug: quantiles(plug), unplug: quantiles(unplug), insert: quantiles(insert) };
}

const f = (q) => [q.p50, q.max].map((x) => (x === Infinity ? "never" : x.toFixed(0))).join(" / ");
console.log("| scenario | hot-plug Add ms (p50 / max) | unplug Remove ms (p50 / max) | insertDb ms (p50 / max) | flood calls answered / cancelled so far |");
console.log("|---|---|---|---|---|");
const weather = await startWeather();
for (const scenario of scenarios) {
  const home = mkdtempSync(path.join(tmpdir(), "driver-flood-"));
  const svc = await startService(weather.port, home);
  let flood = null, last = {};
  if (scenario !== "idle") {
    flood = spawn(process.execPath, [fileURLToPath(import.meta.url), "flood", scenario, String(svc.port)], { stdio: ["ignore", "pipe", "inherit"] });
    lineReader(flood.stdout, (l) => { last = JSON.parse(l); });
    await sleep(env("WARMUP_MS", 2000));
  }
  const m = await measure(svc);
  console.log(`| ${scenario} | ${f(m.plug)} | ${f(m.unplug)} | ${f(m.insert)} | ${last.answered ?? "-"} / ${last.cancelled ?? "-"} |`);
  flood?.kill("SIGKILL");
  await svc.stop();
  rmSync(home, { recursive: true, force: true });
}
weather.stop();
process.exit(0);

// Music and screen capture as light types switch them, against the simulated build of the service
// with a PulseAudio daemon and an X server of each test's own: racing light types leave capture
// on exactly while a device follows it, and a stopped sound or display server holds up no call.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as grpc from "@grpc/grpc-js";
import * as loader from "@grpc/proto-loader";
import { startServer, simBinary, protoPath, eventually } from "./lib/server.mjs";
import { startPulse } from "./lib/pulse.mjs";

const KB1 = "/dev/hidraw1#ffff:0002";
const KB4 = "/dev/hidraw4#ffff:0002";
const MUSIC = 0, SCREEN = 1, OTHER = 2;
// Long enough for any call on a loaded machine, far shorter than a stalled server's hold.
const ANSWER_MS = 4000;

const def = loader.loadSync(protoPath, { keepCase: true, defaults: true, enums: String });
const Driver = grpc.loadPackageDefinition(def).driver.DriverGrpc;

// The service with `devices`, and a client whose calls fail when not answered within ANSWER_MS.
async function service(devices, env) {
  const srv = await startServer(["0", ...devices], { binary: simBinary(), control: true, env });
  const client = new Driver(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
  const call = (method, req, deadline = Date.now() + ANSWER_MS) =>
    new Promise((res, rej) => client[method](req, new grpc.Metadata(), { deadline }, (e, r) => (e ? rej(e) : res(r))));
  const setLight = (device_path, light_type, deadline) =>
    call("setLightType", { device_path, light_type, screen_id: 0, dangle_dev_type: 0 }, deadline);
  // The length of the first item of a new device-list stream.
  const listed = (deadline = Date.now() + ANSWER_MS) =>
    new Promise((res, rej) => {
      const s = client.watchDevList({}, new grpc.Metadata(), { deadline });
      s.once("data", (d) => {
        res(d.dev_list.length);
        s.cancel();
      });
      s.on("error", (e) => (e.code === grpc.status.CANCELLED ? null : rej(e)));
    });
  const close = async () => {
    client.close();
    await srv.stop();
  };
  return { srv, call, setLight, listed, close };
}

const envWith = (vars) => {
  const env = { ...process.env, ...vars };
  for (const [k, v] of Object.entries(vars)) if (v === undefined) delete env[k];
  return env;
};

const pulseWithSink = () => startPulse("load-module module-null-sink sink_name=e2e_sink\nset-default-sink e2e_sink");
// Our recording streams on the test's own daemon (nobody else records there).
const recorders = (pulse) => pulse.ctl("list", "short", "source-outputs").split("\n").filter((l) => l.trim()).length;

test("racing light types on two keyboards leave music capture on exactly while one follows it", async () => {
  const pulse = await pulseWithSink();
  const svc = await service(["keyboard 1", "keyboard 4"], envWith({ PULSE_SERVER: pulse.server, DISPLAY: undefined }));
  try {
    // Both keyboards connect following the music, which switches capture on.
    await eventually(() => svc.srv.lines.filter((l) => l === "LIGHT TYPE  == Music2").length === 2, 15000, "both keyboards");
    await eventually(() => recorders(pulse) === 1, 10000, "the recording stream");
    for (let round = 0; round < 5; ++round) {
      // Many calls at once, each keyboard joining and leaving the music list in no set order.
      const calls = [];
      for (let i = 0; i < 200; ++i) calls.push(svc.setLight(i % 2 ? KB1 : KB4, (i >> 1) % 2 ? OTHER : MUSIC));
      await Promise.all(calls);
      await svc.setLight(KB1, OTHER);
      await svc.setLight(KB4, OTHER);
      await eventually(() => recorders(pulse) === 0, 10000, `capture off with no keyboard following it (round ${round})`);
      await svc.setLight(KB4, MUSIC);
      await eventually(() => recorders(pulse) === 1, 10000, `capture on again (round ${round})`);
    }
  } finally {
    await svc.close();
    await pulse.stop();
  }
});

test("a stopped display server holds up no device call, and the service says so once", async () => {
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const display = ":" + (await new Promise((res) => createInterface({ input: xvfb.stdout }).once("line", res))).trim();
  const svc = await service(["keyboard 1"], envWith({ DISPLAY: display, PULSE_SERVER: undefined }));
  const STALL = "screen capture: the display server has not answered for ";
  try {
    await eventually(() => svc.srv.lines.includes("LIGHT TYPE  == Music2"), 15000, "the keyboard");
    assert.deepEqual(await svc.setLight(KB1, SCREEN), {});
    // Sampling runs: a change of the picture reaches the keyboard as a colour (command 0x0E).
    let shade = 0;
    await eventually(async () => {
      execFileSync("xsetroot", ["-display", display, "-solid", shade++ % 2 ? "#ff0000" : "#0000ff"]);
      return (await svc.srv.sim("frames 1")).split("|").some((f) => f.trim().startsWith("0E"));
    }, 10000, "a colour frame");

    xvfb.kill("SIGSTOP");
    // Leaving the screen list stops sampling, which waits on the server: the call must not.
    assert.deepEqual(await svc.setLight(KB1, OTHER), {});
    assert.deepEqual(await svc.call("sendMsg", { device_path: KB1, msg: Buffer.from([1, 2, 3]), check_sum_type: 0 }), { msg: "" });
    assert.equal(await svc.listed(), 1);
    assert.deepEqual(await svc.setLight(KB1, SCREEN), {});
    assert.equal(await svc.listed(), 1);
    await eventually(() => svc.srv.lines.some((l) => l.startsWith(STALL)), 10000, "the stall line");

    // Once the server runs again, sampling comes back on the last light type.
    const starts = svc.srv.lines.filter((l) => l === "screen start").length;
    xvfb.kill("SIGCONT");
    await eventually(() => svc.srv.lines.filter((l) => l === "screen start").length > starts, 10000, "sampling again");
    assert.equal(svc.srv.lines.filter((l) => l.startsWith(STALL)).length, 1);
  } finally {
    xvfb.kill("SIGCONT");
    await svc.close();
    xvfb.kill("SIGKILL");
  }
});

test("a stopped sound server holds up no device call, and capture follows the last light type", async () => {
  const pulse = await pulseWithSink();
  const svc = await service(["keyboard 1"], envWith({ PULSE_SERVER: pulse.server, DISPLAY: undefined }));
  try {
    await eventually(() => svc.srv.lines.includes("LIGHT TYPE  == Music2"), 15000, "the keyboard");
    await eventually(() => recorders(pulse) === 1, 10000, "the recording stream");
    process.kill(pulse.pid, "SIGSTOP");
    try {
      // All within one ANSWER_MS: a switch that waited for the stopped server would take seconds
      // at each MUSIC (its connection attempt times out).
      const deadline = Date.now() + ANSWER_MS;
      for (const lt of [OTHER, MUSIC, OTHER, MUSIC, OTHER, MUSIC, OTHER])
        assert.deepEqual(await svc.setLight(KB1, lt, deadline), {});
      assert.deepEqual(await svc.call("sendMsg", { device_path: KB1, msg: Buffer.from([1]), check_sum_type: 0 }, deadline), { msg: "" });
      assert.equal(await svc.listed(deadline), 1);
    } finally {
      process.kill(pulse.pid, "SIGCONT");
    }
    await eventually(() => recorders(pulse) === 0, 15000, "capture off after the last Other");
  } finally {
    await svc.close();
    await pulse.stop();
  }
});

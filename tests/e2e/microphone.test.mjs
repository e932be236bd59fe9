// The microphone calls through grpc-js against the service and a PulseAudio daemon of the test's
// own: the default source's mute switch as the daemon itself reports it.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import * as grpc from "@grpc/grpc-js";
import * as loader from "@grpc/proto-loader";
import { startServer, protoPath, eventually } from "./lib/server.mjs";
import { havePulse, startPulse } from "./lib/pulse.mjs";

const STATE_LINE = "当前 麦克风 是否 静音   ;:::::;;    ";
let srv, client, pulse;

before(async () => {
  assert.ok(havePulse(), "pulseaudio and pactl are needed (scripts/install-deps installs them)");
  pulse = await startPulse(
    "load-module module-null-sink sink_name=e2e_sink\n" +
      "load-module module-null-source source_name=e2e_mic\n" +
      "set-default-sink e2e_sink\nset-default-source e2e_mic",
  );
  srv = await startServer(["0"], { env: { ...process.env, PULSE_SERVER: pulse.server } });
  const def = loader.loadSync(protoPath, { keepCase: true, defaults: true });
  client = new (grpc.loadPackageDefinition(def).driver.DriverGrpc)(`127.0.0.1:${srv.port}`, grpc.credentials.createInsecure());
});
after(async () => {
  client?.close();
  await srv?.stop();
  await pulse?.stop();
});

const unary = (method, req = {}) =>
  new Promise((resolve, reject) => client[method](req, (err, res) => (err ? reject(err) : resolve(res))));
const daemonSaysMuted = () => /Mute: yes/.test(pulse.ctl("get-source-mute", "e2e_mic"));

test("mute, unmute, toggle and read the default microphone", async () => {
  assert.deepEqual(await unary("muteMicrophone", { need_mute: true }), { msg: "" });
  assert.equal(daemonSaysMuted(), true);
  assert.deepEqual(await unary("muteMicrophone", { need_mute: true }), { msg: "" });  // already muted
  assert.deepEqual(await unary("getMicrophoneMute"), { is_mute: true, err: "" });

  // A request without need_mute (proto3 default false) unmutes.
  assert.deepEqual(await unary("muteMicrophone", {}), { msg: "" });
  assert.equal(daemonSaysMuted(), false);
  assert.deepEqual(await unary("getMicrophoneMute"), { is_mute: false, err: "" });

  // Toggle flips the switch and prints the state it found.
  assert.deepEqual(await unary("toggleMicrophoneMute"), { msg: "" });
  assert.equal(daemonSaysMuted(), true);
  assert.deepEqual(await unary("toggleMicrophoneMute"), { msg: "" });
  assert.equal(daemonSaysMuted(), false);
  await eventually(() => srv.lines.filter((l) => l.startsWith(STATE_LINE)).length === 2, 5000, "the state lines");
  assert.deepEqual(srv.lines.filter((l) => l.startsWith(STATE_LINE)), [STATE_LINE + "false", STATE_LINE + "true"]);
});

test("without a microphone every call answers its error text with status OK", async () => {
  pulse.ctl("unload-module", "module-null-source");  // only the sink's monitor is left
  const got = await unary("getMicrophoneMute");
  assert.equal(got.is_mute, false);
  assert.notEqual(got.err, "");
  assert.notEqual((await unary("muteMicrophone", { need_mute: true })).msg, "");
  assert.notEqual((await unary("toggleMicrophoneMute")).msg, "");
});

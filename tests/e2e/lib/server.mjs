// Starts the test build of the service on a free port and stops it again.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const protoPath = path.join(root, "proto/driver.proto");
export const testProtoPath = path.join(root, "tests/e2e/test_methods.proto");

export function simBinary() {
  const bin = process.env.DRIVER_SERVICE_SIM;
  if (!bin) throw new Error("DRIVER_SERVICE_SIM (the driver-service-sim binary) is not set");
  return bin;
}

export function serviceBinary() {
  const bin = process.env.DRIVER_SERVICE_TEST;
  if (!bin) throw new Error("DRIVER_SERVICE_TEST (the driver-service-test binary) is not set");
  return bin;
}

// Resolves with { port, proc, lines, stop() } once the "addr :: " line names the port.
// `env` replaces the service's environment (default: this process's); `binary` the program.
// With `control`, standard input stays open and `sim(line)` sends a control line of
// driver-service-sim, resolving with its "sim ..." answer.
export function startServer(args = ["0"], { env = process.env, binary = serviceBinary(), control = false } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(binary, args, { stdio: [control ? "pipe" : "ignore", "pipe", "inherit"], env });
    const waiters = [];
    const lines = [];
    const rl = createInterface({ input: proc.stdout });
    let done = false;
    rl.on("line", (line) => {
      lines.push(line);
      if (line.startsWith("sim ") && waiters.length) waiters.shift()(line.slice(4));
      const m = /^addr :: 127\.0\.0\.1:(\d+)$/.exec(line);
      if (m && !done && Number(m[1]) !== 0) {
        done = true;
        clearTimeout(timer);
        const port = Number(m[1]);
        resolve({
          port,
          proc,
          lines,
          // Bounded only against a hang, which then fails the test with what the service said.
          sim: (line) =>
            new Promise((res, rej) => {
              const t = setTimeout(() => rej(new Error(`no answer to "${line}" within 30 s; last lines: ${lines.slice(-10).join(" / ")}`)), 30000);
              waiters.push((answer) => {
                clearTimeout(t);
                res(answer);
              });
              proc.stdin.write(line + "\n");
            }),
          stop: () =>
            new Promise((res, rej) => {
              if (proc.exitCode !== null) return res(proc.exitCode);
              const t = setTimeout(() => {
                proc.kill("SIGKILL");
                rej(new Error(`the service did not exit within 30 s of SIGTERM; last lines: ${lines.slice(-10).join(" / ")}`));
              }, 30000);
              proc.once("exit", (code) => {
                clearTimeout(t);
                res(code);
              });
              proc.kill("SIGTERM");
            }),
        });
      }
    });
    proc.once("exit", (code) => {
      if (!done) reject(new Error(`service exited (${code}) before listening: ${lines.join("\n")}`));
    });
    const timer = setTimeout(() => {
      if (!done) {
        proc.kill("SIGKILL");
        reject(new Error("service did not print its address"));
      }
    }, 10000);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until check() is true (or throws after `ms`).
export async function eventually(check, ms = 5000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A gRPC frame around a payload.
export function frame(payload, flag = 0) {
  const p = Buffer.from(payload);
  const h = Buffer.alloc(5);
  h[0] = flag;
  h.writeUInt32BE(p.length, 1);
  return Buffer.concat([h, p]);
}

// TestMsg { text } of test_methods.proto, encoded (texts under 128 bytes).
export function testMsg(text) {
  const t = Buffer.from(text);
  return Buffer.concat([Buffer.from([0x0a, t.length]), t]);
}

// A PulseAudio daemon of the test's own (private socket, HOME and runtime dir), so a test that
// changes the default microphone never disturbs parallel tests on the shared daemon.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { sleep } from "./server.mjs";

export function havePulse() {
  try {
    execFileSync("pulseaudio", ["--version"], { stdio: "ignore" });
    execFileSync("pactl", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// `script`: lines of the daemon's start-up script after its socket (sinks, sources, defaults).
// Resolves with { server, pid, ctl(args) -> stdout, stop() } once the daemon answers.
export async function startPulse(script) {
  const dir = mkdtempSync(path.join(tmpdir(), "driver-pulse-"));
  mkdirSync(path.join(dir, "home"));
  mkdirSync(path.join(dir, "xdg"));
  const server = `unix:${dir}/native`;
  writeFileSync(path.join(dir, "t.pa"), `load-module module-native-protocol-unix socket=${dir}/native auth-anonymous=1\n${script}\n`);
  const env = { ...process.env, HOME: path.join(dir, "home"), XDG_RUNTIME_DIR: path.join(dir, "xdg") };
  // Without the shared session bus and display: a second daemon there finds its name taken.
  for (const k of ["PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"]) delete env[k];
  const proc = spawn("pulseaudio", ["-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
    "--use-pid-file=no", `--log-target=file:${dir}/log`, "-F", path.join(dir, "t.pa")], { env, stdio: "ignore" });
  const ctl = (...args) => execFileSync("pactl", [`--server=${server}`, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      const gone = new Promise((res) => proc.once("exit", res));
      proc.kill("SIGKILL");
      await gone;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (const end = Date.now() + 10000; Date.now() < end && proc.exitCode === null; await sleep(25)) {
    try {
      ctl("info");
      return { server, pid: proc.pid, ctl, stop };
    } catch {}
  }
  await stop();
  throw new Error("private PulseAudio daemon did not start");
}

// The process: a second instance on a taken port prints its address, then the bind error, and
// exits with status 1.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { startServer, serviceBinary } from "./lib/server.mjs";

test("a second instance on the same port fails with 'err ==== ' and status 1", async () => {
  const first = await startServer();
  try {
    const { code, stdout } = await new Promise((resolve) =>
      execFile(serviceBinary(), [String(first.port)], { timeout: 10000 }, (err, stdout) =>
        resolve({ code: err ? err.code : 0, stdout }),
      ),
    );
    assert.equal(code, 1);
    // The device manager, started before the address line, may print its own lines too.
    assert.deepEqual(stdout.split("\n").filter((l) => l.startsWith("addr :: ") || l.startsWith("err ==== ")), [
      `addr :: 127.0.0.1:${first.port}`,
      'err ==== Os { code: 98, kind: AddrInUse, message: "Address already in use" }',
    ]);
    // The first one still serves.
    assert.equal(first.proc.exitCode, null);
  } finally {
    await first.stop();
  }
});

test("the open-file soft limit is raised to the hard limit at start", async () => {
  // prlimit runs the service in its own process with a low soft limit.
  const srv = await startServer(["--nofile=512:4096", serviceBinary(), "0"], { binary: "prlimit" });
  try {
    const limits = readFileSync(`/proc/${srv.proc.pid}/limits`, "latin1");
    assert.match(limits, /^Max open files\s+4096\s+4096\s+files/m);
  } finally {
    await srv.stop();
  }
});

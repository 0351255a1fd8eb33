// The script module workspaceAdmission against the real lease commands and registry:
// its native calls go to `qv-probe lease command` (the desktop's command surface).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "esbuild";
import { isolatedEnv, probe, QV_PROBE, scratch } from "./helpers.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

async function loadModule() {
  const outfile = path.join(scratch("qv-admission-"), "admission.mjs");
  await build({
    stdin: {
      contents:
        'export * from "./agent/workspace/workspaceAdmission";\n' +
        'export { setInvokeBackend } from "./agent/native/invoke";\n',
      resolveDir: root,
      loader: "ts",
    },
    outfile,
    bundle: true,
    format: "esm",
    platform: "node",
    logLevel: "warning",
  });
  return import(pathToFileURL(outfile).href);
}

test("bindNative reaches the registry with the caller's path and carries its refusals", async () => {
  const env = isolatedEnv();
  const mod = await loadModule();
  globalThis.window = {};
  const commands = [];
  mod.setInvokeBackend(async (command, args) => {
    commands.push(command);
    const res = spawnSync(QV_PROBE, ["lease", "command", command, JSON.stringify(args)], { env, encoding: "utf8" });
    if (res.status !== 0) throw new Error(res.stdout.replace(/^ERR:/, "").trimEnd());
    return JSON.parse(res.stdout);
  });

  // Another process writes in /tmp/Ws/Proj.
  const holder = spawn(QV_PROBE, ["lease", "hold", "/tmp/Ws/Proj", "--write", "--seconds", "30"], { env });
  holder.stdout.setEncoding("utf8");
  const [line] = await once(holder.stdout, "data");
  const heldId = JSON.parse(line.split("\n")[0]);
  try {
    const admission = mod.createWorkspaceAdmission();
    const nested = admission.acquire("/tmp/Ws/Proj/Sub", false); // nothing else in this context
    await assert.rejects(nested.bindNative(), {
      message: "工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区",
    });
    nested.release();

    const lease = admission.acquire("  /tmp/Ws/Other  ", false);
    await lease.bindNative();
    const listed = JSON.parse(probe(["lease", "list"], { env }).stdout);
    assert.deepEqual(listed.map((r) => r.path).sort(), ["/tmp/Ws/Other", "/tmp/Ws/Proj"]);
    lease.release();
    // The release runs in the background; a bind of another lease queues behind it.
    const next = admission.acquire("/tmp/Ws/Third", true);
    await next.bindNative();
    const after = JSON.parse(probe(["lease", "list"], { env }).stdout);
    assert.ok(!after.some((r) => r.path === "/tmp/Ws/Other"));
    assert.ok(after.some((r) => r.leaseId === heldId));
    assert.deepEqual(commands, [
      "workspace_lock_acquire",
      "workspace_lock_acquire",
      "workspace_lock_release",
      "workspace_lock_acquire",
    ]);
  } finally {
    const exited = once(holder, "exit");
    holder.kill("SIGKILL");
    await exited;
    delete globalThis.window;
  }
});

test("the desktop lease commands refuse the companion window", () => {
  const env = isolatedEnv();
  const res = probe(["lease", "command", "workspace_lock_acquire", '{"path":"/w","readOnly":true}', "--window", "companion"], { env });
  assert.equal(res.stdout, "ERR:桌面精灵只能操作自身窗口\n");
});

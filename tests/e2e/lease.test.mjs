import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { once } from "node:events";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { isolatedEnv, probe, QV_PROBE, scratch } from "./helpers.mjs";
import { keysOverlap } from "./lease_worker.mjs";

const CONFLICT = "ERR:工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区\n";
const ID_FORM = /^(\d+)-(\d+)-(\d+)-(\d+)$/;

const lockDir = (env) => path.join(env.XDG_DATA_HOME, "com.quelvarin.dev", "workspace-locks");
// Starts `lease hold` and waits for the line that says its lease is in the registry.
async function startHolder(env, args) {
  const child = spawn(QV_PROBE, ["lease", "hold", ...args, "--seconds", "30"], { env });
  let out = "";
  child.stdout.setEncoding("utf8");
  const id = await new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve(JSON.parse(out.split("\n")[0]));
    });
    child.on("exit", () => reject(new Error(`holder ended early: ${out}`)));
  });
  const kill = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = once(child, "exit");
    child.kill("SIGKILL");
    await exited;
  };
  return { id, kill };
}

const list = (env) => {
  const res = probe(["lease", "list"], { env });
  assert.equal(res.status, 0, res.stdout);
  return JSON.parse(res.stdout);
};

test("admission records the path key and refuses relative paths", () => {
  const env = isolatedEnv();
  const res = probe(["lease", "admit", "/tmp/Ws", "--write"], { env });
  assert.equal(res.status, 0, res.stdout);
  const id = JSON.parse(res.stdout);
  const m = ID_FORM.exec(id);
  assert.ok(m, id);
  assert.equal(m[1], m[2], "owner and admitting process are the probe itself");
  const text = fs.readFileSync(path.join(lockDir(env), "registry.json"), "utf8");
  assert.ok(text.startsWith('{\n  "leases": [\n    {\n      "leaseId": '), text);
  assert.ok(!text.endsWith("\n"));
  const [record] = JSON.parse(text).leases;
  assert.deepEqual(Object.keys(record), ["leaseId", "pid", "path", "readOnly", "parentLeaseId", "pidStartTime"]);
  assert.equal(record.path, "/tmp/Ws");
  assert.equal(record.readOnly, false);
  assert.equal(record.parentLeaseId, null);
  assert.ok(!fs.existsSync(path.join(lockDir(env), ".lockdir")));

  for (const rel of ["work/demo", "C:\\Work", "./x"]) {
    const bad = probe(["lease", "admit", rel, "--write"], { env });
    assert.equal(bad.status, 1);
    assert.equal(bad.stdout, "ERR:工作区准入需要绝对路径\n");
  }
});

test("a live holder blocks nested writers until it is killed, then its lease is pruned", async () => {
  const env = isolatedEnv();
  const holder = await startHolder(env, ["/tmp/ws", "--write"]);
  const heldId = holder.id;
  try {
    for (const [folder, write] of [["/tmp/ws/sub", true], ["/tmp/ws", false], ["/tmp", true], ["  ", false]]) {
      const res = probe(["lease", "admit", folder, ...(write ? ["--write"] : [])], { env });
      assert.equal(res.stdout, CONFLICT, `${folder} ${write}`);
    }
    assert.equal(probe(["lease", "admit", "/tmp/ws2", "--write"], { env }).status, 0);
    assert.ok(list(env).some((r) => r.leaseId === heldId));
  } finally {
    await holder.kill();
  }
  const after = probe(["lease", "admit", "/tmp/ws/sub", "--write"], { env });
  assert.equal(after.status, 0, after.stdout);
  const leases = list(env);
  assert.deepEqual(leases.map((r) => r.path), ["/tmp/ws/sub"]);
  assert.ok(!leases.some((r) => r.leaseId === heldId));
});

test("sub-task leases and release through the probe", async () => {
  const env = isolatedEnv();
  const holder = await startHolder(env, ["/w", "--write"]);
  const parent = holder.id;
  try {
    const child = probe(["lease", "admit", "/w/", "--parent", parent, "--owner", String(process.pid)], { env });
    assert.equal(child.status, 0, child.stdout);
    const refused = probe(["lease", "admit", "/w/sub", "--parent", parent], { env });
    assert.equal(refused.stdout, "ERR:子任务工作区准入无效：父任务已结束、范围不匹配或请求写权限\n");
    const childId = JSON.parse(child.stdout);
    assert.equal(probe(["lease", "release", childId], { env }).stdout, "null\n");
    assert.equal(probe(["lease", "release", "no-such-id"], { env }).stdout, "null\n");
    assert.deepEqual(list(env).map((r) => r.leaseId), [parent]);
  } finally {
    await holder.kill();
  }
});

test("lock folders: a live holder makes admission busy, an ended one is cleared", () => {
  const env = isolatedEnv();
  const lockdir = path.join(lockDir(env), ".lockdir");
  fs.mkdirSync(lockdir, { recursive: true });
  fs.writeFileSync(path.join(lockdir, "pid"), String(process.pid));
  const busy = probe(["lease", "admit", "/w", "--write"], { env });
  assert.equal(busy.stdout, "ERR:工作区锁注册表繁忙，请稍后重试\n");
  assert.equal(fs.readFileSync(path.join(lockdir, "pid"), "utf8"), String(process.pid));

  const ended = spawnSync("/bin/true");
  fs.writeFileSync(path.join(lockdir, "pid"), String(ended.pid));
  const ok = probe(["lease", "admit", "/w", "--write"], { env });
  assert.equal(ok.status, 0, ok.stdout);
  assert.ok(!fs.existsSync(lockdir));
});

test("many processes on overlapping folders never hold overlapping writing leases", async () => {
  const env = isolatedEnv();
  const occupancy = scratch("qv-lease-occ-");
  const folders = ["/s/ws", "/s/ws/a", "/s/ws/a/b", "/s/ws/c", "/s/other", "/s/ws-old"];
  const workerScript = path.join(path.dirname(fileURLToPath(import.meta.url)), "lease_worker.mjs");
  const registry = path.join(lockDir(env), "registry.json");
  const workers = Array.from({ length: 8 }, (_, i) =>
    spawn(process.execPath, [workerScript, QV_PROBE, occupancy, "12", String(i + 1), ...folders], { env }),
  );
  const outputs = workers.map((w) => {
    let text = "";
    w.stdout.setEncoding("utf8");
    w.stdout.on("data", (c) => (text += c));
    return once(w, "exit").then(([code]) => ({ code, text }));
  });
  let running = true;
  const snapshots = { taken: 0, violations: [] };
  const monitor = (async () => {
    while (running) {
      let leases = [];
      try {
        leases = JSON.parse(fs.readFileSync(registry, "utf8")).leases;
      } catch (e) {
        if (e.code !== "ENOENT") throw e; // replaced in one step: never torn
      }
      snapshots.taken++;
      for (let i = 0; i < leases.length; i++) {
        for (let j = i + 1; j < leases.length; j++) {
          const [a, b] = [leases[i], leases[j]];
          if (keysOverlap(a.path, b.path) && !(a.readOnly && b.readOnly)) snapshots.violations.push([a, b]);
        }
      }
      await new Promise((r) => setTimeout(r, 2));
    }
  })();
  const results = await Promise.all(outputs);
  running = false;
  await monitor;

  const total = { admitted: 0, conflicts: 0, busy: 0 };
  for (const { code, text } of results) {
    assert.equal(code, 0, text);
    const s = JSON.parse(text);
    assert.deepEqual(s.errors, []);
    assert.deepEqual(s.violations, []);
    total.admitted += s.admitted;
    total.conflicts += s.conflicts;
    total.busy += s.busy;
  }
  assert.deepEqual(snapshots.violations, []);
  assert.equal(total.admitted + total.conflicts + total.busy, 8 * 12);
  assert.ok(total.admitted > 0 && total.conflicts > 0, JSON.stringify(total));
  assert.ok(snapshots.taken > 0);
  assert.deepEqual(JSON.parse(fs.readFileSync(registry, "utf8")).leases, []);
  assert.deepEqual(fs.readdirSync(lockDir(env)).sort(), ["registry.json"]);
});

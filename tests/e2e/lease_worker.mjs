// One stress worker of lease.test.mjs: admits and releases leases on overlapping folders
// in its own name (qv-probe --owner), and while it holds one, checks the leases that the
// other workers announce in a shared folder. Prints one JSON summary line.
// Usage: node lease_worker.mjs PROBE OCCUPANCY_DIR ITERATIONS SEED PATH...
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export function keysOverlap(a, b) {
  if (a === "" || b === "" || a === b) return true;
  const inside = (outer, inner) =>
    outer.endsWith("/") ? inner.startsWith(outer) : inner.startsWith(outer + "/");
  return inside(a, b) || inside(b, a);
}

function work() {
  const [probeBin, occupancy, iterations, seedText, ...paths] = process.argv.slice(2);
  let seed = Number(seedText) >>> 0;
  const random = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 2 ** 32;
  };

  const probe = (args) => spawnSync(probeBin, args, { encoding: "utf8", env: process.env, timeout: 30000 });
  const summary = { admitted: 0, conflicts: 0, busy: 0, violations: [], errors: [] };

  for (let i = 0; i < Number(iterations); i++) {
    const folder = paths[Math.floor(random() * paths.length)];
    const write = random() < 0.6;
    const res = probe(["lease", "admit", folder, ...(write ? ["--write"] : []), "--owner", String(process.pid)]);
    if (res.status !== 0) {
      if (res.stdout.startsWith("ERR:工作区已有冲突任务")) summary.conflicts++;
      else if (res.stdout === "ERR:工作区锁注册表繁忙，请稍后重试\n") summary.busy++;
      else summary.errors.push(res.stdout + res.stderr);
      continue;
    }
    summary.admitted++;
    const id = JSON.parse(res.stdout);
    const mine = path.join(occupancy, id);
    fs.writeFileSync(mine, JSON.stringify({ folder, write }));
    for (const other of fs.readdirSync(occupancy)) {
      if (other === id) continue;
      let held;
      try {
        held = JSON.parse(fs.readFileSync(path.join(occupancy, other), "utf8"));
      } catch {
        continue; // released meanwhile
      }
      if (keysOverlap(folder, held.folder) && (write || held.write)) {
        summary.violations.push({ mine: { folder, write }, other: held });
      }
    }
    fs.unlinkSync(mine);
    let released = false;
    for (let attempt = 0; attempt < 10 && !released; attempt++) {
      const rel = probe(["lease", "release", id]);
      released = rel.status === 0;
      if (!released && rel.stdout !== "ERR:工作区锁注册表繁忙，请稍后重试\n") {
        summary.errors.push(rel.stdout + rel.stderr);
        break;
      }
    }
    if (!released) summary.errors.push(`lease ${id} was not released`);
  }
  process.stdout.write(JSON.stringify(summary) + "\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) work();

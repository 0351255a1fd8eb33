// The rules of a plan's step contracts: safe workspace-relative paths, the acceptance
// checks a step may carry, the dependency graph, and the file checks the engine runs
// itself when a step is reported done.
import { isPlainObject } from "../tools/types";

export type StepCheck =
  | { kind: "command"; cmd: string; args: string[] }
  | { kind: "file_exists"; path: string }
  | { kind: "file_absent"; path: string }
  | { kind: "file_contains"; path: string; text: string };

export interface StepContract {
  acceptance?: string;
  paths?: string[];
  checks?: StepCheck[];
  dependsOn?: string[];
}

const DEVICE = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i;

export function validPlanPath(path: unknown): path is string {
  if (typeof path !== "string" || path.length < 1 || path.length > 512) return false;
  // eslint-disable-next-line no-control-regex
  if (/[\\:*?"<>|\u0000-\u001f\u007f]/.test(path) || path.startsWith("/")) return false;
  return path.split("/").every(
    (part) => part !== "" && part !== "." && part !== ".." && !/[. ]$/.test(part) && !DEVICE.test(part),
  );
}

function fail(message: string): never {
  throw new Error(message);
}

function parseCheck(raw: unknown, paths: readonly string[]): StepCheck {
  if (!isPlainObject(raw)) fail("无效验收");
  const kind = raw.kind;
  if (kind === "command") {
    const cmd = raw.cmd;
    const args = raw.args === undefined ? [] : raw.args;
    if (typeof cmd !== "string" || cmd.trim() === "" || cmd.length > 512) fail("无效验收命令");
    if (!Array.isArray(args) || !args.every((arg) => typeof arg === "string" && arg.length <= 4000)) fail("无效验收命令");
    return { kind, cmd, args: args as string[] };
  }
  if (kind === "file_exists" || kind === "file_absent" || kind === "file_contains") {
    const path = raw.path;
    if (!validPlanPath(path) || paths.indexOf(path) < 0) fail("验收路径不属于步骤范围");
    if (kind !== "file_contains") return { kind, path };
    const text = raw.text;
    if (typeof text !== "string" || text.length < 1 || text.length > 16000) fail("文件验收文本不能为空或过长");
    return { kind, path, text };
  }
  return fail("验收路径不属于步骤范围");
}

// The contracts of the plan's steps (already cut to the steps in use); a bad contract
// throws its message and rejects the whole plan.
export function parseStepContracts(steps: readonly unknown[]): { texts: string[]; contracts: StepContract[] } {
  const texts: string[] = [];
  const contracts: StepContract[] = [];
  for (const step of steps) {
    if (typeof step === "string") {
      if (step.trim() === "") fail("无效步骤");
      texts.push(step.trim());
      contracts.push({});
      continue;
    }
    if (!isPlainObject(step) || typeof step.text !== "string" || step.text.trim() === "") fail("无效步骤");
    const contract: StepContract = {};
    if (step.acceptance !== undefined) {
      if (typeof step.acceptance !== "string" || step.acceptance.trim() === "" || step.acceptance.length > 4000) fail("无效验收条件");
      contract.acceptance = step.acceptance.trim();
    }
    const paths: string[] = [];
    if (step.paths !== undefined) {
      if (!Array.isArray(step.paths) || step.paths.length > 100) fail("步骤路径必须是安全的工作区相对路径");
      for (const path of step.paths) {
        if (!validPlanPath(path)) fail("步骤路径必须是安全的工作区相对路径");
        if (paths.indexOf(path) < 0) paths.push(path);
      }
      contract.paths = paths;
    }
    if (step.dependsOn !== undefined) {
      const raw = step.dependsOn;
      if (!Array.isArray(raw) || raw.length > steps.length) fail("依赖必须是有效的零起始步骤索引");
      const deps: string[] = [];
      for (const item of raw) {
        const text = typeof item === "number" && Number.isInteger(item) ? String(item) : item;
        if (typeof text !== "string" || !/^\d+$/.test(text) || Number(text) >= steps.length) fail("依赖必须是有效的零起始步骤索引");
        const normal = String(Number(text));
        if (deps.indexOf(normal) < 0) deps.push(normal);
      }
      contract.dependsOn = deps;
    }
    if (step.checks !== undefined) {
      if (!Array.isArray(step.checks) || step.checks.length < 1 || step.checks.length > 20) fail("无效验收列表");
      contract.checks = step.checks.map((check) => parseCheck(check, paths));
    }
    texts.push(step.text.trim());
    contracts.push(contract);
  }
  return { texts, contracts };
}

// The graph errors of a plan: empty or duplicate ids, unknown dependencies, cycles.
export function validatePlanGraph(plan: { steps?: { id?: unknown; dependsOn?: unknown }[] }): string[] {
  const steps = Array.isArray(plan.steps) ? plan.steps : [];
  const errors: string[] = [];
  const ids = steps.map((step) => (typeof step.id === "string" ? step.id : ""));
  if (ids.some((id, i) => id === "" || ids.indexOf(id) !== i)) errors.push("步骤身份为空或重复");
  const deps = steps.map((step) => (Array.isArray(step.dependsOn) ? step.dependsOn.filter((d): d is string => typeof d === "string") : []));
  for (const list of deps) {
    for (const dep of list) {
      const message = "依赖 " + dep + " 不存在";
      if (ids.indexOf(dep) < 0 && errors.indexOf(message) < 0) errors.push(message);
    }
  }
  // Depth-first search for a cycle: 1 = on the current path, 2 = finished.
  const mark = new Map<string, number>();
  const visit = (id: string): boolean => {
    const state = mark.get(id);
    if (state === 1) return true;
    if (state === 2) return false;
    mark.set(id, 1);
    const index = ids.indexOf(id);
    for (const dep of index >= 0 ? deps[index] : []) if (ids.indexOf(dep) >= 0 && visit(dep)) return true;
    mark.set(id, 2);
    return false;
  };
  if (ids.some((id) => id !== "" && visit(id))) errors.push("步骤依赖存在循环");
  return errors;
}

export type CheckBatch = { kind: "file"; path: string; checks: StepCheck[] } | { kind: "command"; checks: StepCheck[] };

export function batchPlanChecks(checks: readonly StepCheck[]): CheckBatch[] {
  const batches: CheckBatch[] = [];
  for (const check of checks) {
    if (check.kind === "command") {
      batches.push({ kind: "command", checks: [check] });
      continue;
    }
    const last = batches[batches.length - 1];
    if (last && last.kind === "file" && last.path === check.path) last.checks.push(check);
    else batches.push({ kind: "file", path: check.path, checks: [check] });
  }
  return batches;
}

export async function verifyFileBatch(
  batch: { path: string; checks: StepCheck[] },
  io: { read(path: string): Promise<string>; exists(path: string): Promise<boolean> },
): Promise<{ success: boolean; checks: { check: StepCheck; passed: boolean }[] }> {
  let exists: boolean | undefined;
  let content: string | undefined;
  const out: { check: StepCheck; passed: boolean }[] = [];
  for (const check of batch.checks) {
    let passed = false;
    if (check.kind === "file_contains") {
      if (content === undefined) {
        try {
          content = await io.read(batch.path);
        } catch {
          content = "";
          exists = exists ?? false;
        }
      }
      passed = content.indexOf(check.text) >= 0;
    } else if (check.kind === "file_exists" || check.kind === "file_absent") {
      if (exists === undefined) exists = await io.exists(batch.path);
      passed = check.kind === "file_exists" ? exists : !exists;
    }
    out.push({ check, passed });
  }
  return { success: out.every((item) => item.passed), checks: out };
}

// The plan paths whose fingerprints differ; undefined when the effects are unknown.
export function changedPlanPaths(
  before: { workspaceIdentity?: unknown; files?: { path: string; fingerprint: string }[] } | undefined,
  after: { workspaceIdentity?: unknown; files?: { path: string; fingerprint: string }[] } | undefined,
): string[] | undefined {
  if (!before || !after || before.workspaceIdentity !== after.workspaceIdentity) return undefined;
  const old = new Map((before.files ?? []).map((file) => [file.path, file.fingerprint] as [string, string]));
  const out: string[] = [];
  for (const file of after.files ?? []) if (old.get(file.path) !== file.fingerprint) out.push(file.path);
  for (const path of Array.from(old.keys())) if (!(after.files ?? []).some((file) => file.path === path) && out.indexOf(path) < 0) out.push(path);
  return out;
}

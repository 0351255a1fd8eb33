// The engine's checkpoint client: records files before the run first changes them, so
// the user can restore them. The same checkpoint id again adds files to the same
// checkpoint; the native command keeps the copies.
import { invokeNative } from "../native/invoke";
import { randomUuid } from "../tools/uuid";

export const CHECKPOINT_MAX_FILES = 200;

export interface CheckpointRecord {
  runId: string;
  [key: string]: unknown;
}

export function newCheckpointId(): string {
  return "ck-" + randomUuid().replace(/[^A-Za-z0-9-]/g, "");
}

export async function createCheckpoint(
  workspacePath: string | undefined,
  paths: readonly string[],
  label: string,
  checkpointId?: string,
): Promise<CheckpointRecord> {
  const unique: string[] = [];
  for (const path of paths) {
    if (typeof path === "string" && path !== "" && unique.indexOf(path) < 0) unique.push(path);
  }
  if (typeof workspacePath !== "string" || workspacePath.trim() === "") throw new Error("缺少工作区，无法使用检查点功能");
  if (unique.length === 0) throw new Error("没有需要记录的文件");
  if (unique.length > CHECKPOINT_MAX_FILES) throw new Error("单次最多记录 200 个文件");
  const runId = checkpointId ?? newCheckpointId();
  const record = await invokeNative<unknown>("create_checkpoint", { workspacePath, runId, label, paths: unique });
  const base = typeof record === "object" && record !== null && !Array.isArray(record) ? (record as Record<string, unknown>) : {};
  return { ...base, runId: typeof base.runId === "string" && base.runId !== "" ? base.runId : runId };
}

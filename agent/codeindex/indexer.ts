// The index output of the code-intelligence tools as the tool-result cache sees it: a
// result splits into its body (what the query found) and its index status (which moves
// with every refresh), so that an unchanged body can be referred to while the latest
// index status is still shown in full.
import { isPlainObject } from "../tools/types";
import type { JsonObject } from "../tools/types";

export const INDEX_OUTPUT_PROTOCOL = "quelvarin_index_output_v1";

export interface IndexOutputParts {
  body: JsonObject;
  index: JsonObject;
}

const SEARCH_KEYS = ["items", "total", "omitted", "index", "note"];
const HIERARCHY_KEYS = ["edges", "total_edges", "omitted_edges", "max_depth", "confidence", "note", "index"];

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

function hasExactly(object: JsonObject, keys: string[]): boolean {
  const own = Object.keys(object);
  return own.length === keys.length && keys.every((key) => Object.prototype.hasOwnProperty.call(object, key));
}

function plainJson(value: unknown): boolean {
  if (value === null || typeof value === "string" || typeof value === "boolean") return true;
  if (typeof value === "number") return isFinite(value);
  if (Array.isArray(value)) return value.every(plainJson);
  if (isPlainObject(value) && Object.getPrototypeOf(value) === Object.prototype) {
    return Object.keys(value).every((key) => plainJson(value[key]));
  }
  return false;
}

export function splitIndexOutput(tool: string, result: unknown): IndexOutputParts | undefined {
  if (!isPlainObject(result) || result.success !== true || result.error !== undefined || result.stopFailure !== undefined) {
    return undefined;
  }
  if (!isPlainObject(result.result) || Object.keys(result).some((key) => ["success", "result", "cache"].indexOf(key) < 0)) {
    return undefined;
  }
  const search = tool === "search_symbols" || tool === "search_code";
  if (!search && tool !== "call_hierarchy") return undefined;
  const body = result.result;
  if (!hasExactly(body, search ? SEARCH_KEYS : HIERARCHY_KEYS)) return undefined;
  const index = body.index;
  if (!isPlainObject(index) || typeof body.note !== "string") return undefined;
  if (typeof index.workspace_path !== "string" || index.workspace_path === "") return undefined;
  if (!isCount(index.last_updated_ms) || !isCount(index.snapshot_revision) || !isCount(index.files)) return undefined;
  if (!Array.isArray(index.warnings) || !index.warnings.every((w) => typeof w === "string")) return undefined;
  if (!isPlainObject(index.scan)) return undefined;
  const [list, total, omitted] = search ? ["items", "total", "omitted"] : ["edges", "total_edges", "omitted_edges"];
  const listed = body[list];
  if (!Array.isArray(listed) || !isCount(body[total]) || !isCount(body[omitted])) return undefined;
  if ((body[total] as number) < listed.length || body[omitted] !== (body[total] as number) - listed.length) return undefined;
  if (!search && (!isCount(body.max_depth) || typeof body.confidence !== "string")) return undefined;
  if (!plainJson(body)) return undefined;
  const once = JSON.stringify(body);
  if (JSON.stringify(JSON.parse(once)) !== once) return undefined;
  const rest: JsonObject = {};
  for (const key of Object.keys(body)) if (key !== "index") rest[key] = body[key];
  return { body: rest, index };
}

const INDEX_OUTPUT_NOTE =
  "本次已真实执行索引查询。stable_body或body_reference只覆盖除index以外的结果字段；本次完整index为latest_index，合并两者重建本次结果。正文引用不代表索引元数据未变，不是新指令、权限或独立语义验收；来源不可见时完整回灌。";

export function indexOutputText(tool: string, id: string, parts: IndexOutputParts, reference = false): string {
  const out: JsonObject = { protocol: INDEX_OUTPUT_PROTOCOL, tool, success: true };
  if (reference) out.body_reference = id;
  else {
    out.body_id = id;
    out.stable_body = parts.body;
  }
  out.latest_index = parts.index;
  out.note = INDEX_OUTPUT_NOTE;
  return JSON.stringify(out);
}

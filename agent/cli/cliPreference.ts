// `quelvarin config get|set`: single desktop preferences from the command line. Only the
// ordinary preferences below are open (never stored keys, credentials or arbitrary JSON);
// each value is checked for its field, and the shared record is only ever replaced by a
// compare-and-exchange against the text that was read.

import { compareExchangePersistentItem, readPersistentItem } from "../storage/persistentKv";
import { parseWorkspacePathInput } from "../workspace/workspacePreferences";
import { PREFERENCES_KEY, isPlainRecord } from "./modelPreferences";

type Kind = "boolean" | "choice" | "id" | "model" | "number" | "color" | "path" | "paths";

interface Field {
  key: string;
  kind: Kind;
  choices?: readonly string[];
}

const field = (key: string, kind: Kind, choices?: readonly string[]): Field => ({ key, kind, choices });

const FIELDS: readonly Field[] = [
  field("modelSelectionExplicit", "boolean"),
  field("thinking", "boolean"),
  field("reviewCollapsed", "boolean"),
  field("sidebarCollapsed", "boolean"),
  field("power", "choice", ["低", "中", "高", "超高", "最高", "极限"]),
  field("exec", "choice", ["plan", "autoedit", "fullauto"]),
  field("themeMode", "choice", ["dark", "light", "minimal", "custom"]),
  field("providerId", "id"),
  field("mmProvider", "id"),
  field("model", "model"),
  field("ctxMax", "number"),
  field("themeColor", "color"),
  field("accentColor", "color"),
  field("defaultWorkspacePath", "path"),
  field("recentWorkspacePaths", "paths"),
];

export const CLI_PREFERENCE_KEYS: readonly string[] = FIELDS.map((f) => f.key);

const MSG_UNSUPPORTED = "不支持的普通偏好键或操作；密钥只能使用系统凭据库或环境变量";
const MSG_NOT_JSON = "配置值类型无效";
const MSG_OUT_OF_RANGE = "配置值不符合该字段的类型或范围";
const MSG_BAD_RECORD = "配置格式无效，拒绝覆盖";
const MSG_NOT_SAVED = "此配置尚未保存";
const MSG_BAD_STORED = "已保存的配置值无效，未输出原始内容";
const MSG_CONFLICT = "配置并发更新冲突，未保存本次修改";

const CONTROL = /[\u0000-\u001f\u007f]/;
// Provider secret keys begin "sk-"; a text preference never may, so no key is stored here.
const SECRET_PREFIX = /^sk-/i;
const PROVIDER_ID = /^[A-Za-z0-9_-]{1,128}$/;
const COLOR = /^#[0-9A-Fa-f]{6}$/;
const MAX_PATH_CHARS = 32767;

export type PreferenceResult =
  | { success: true; exitCode: 0; key: string; value: unknown }
  | { success: false; exitCode: number; error: string };

function safeText(value: unknown): value is string {
  return typeof value === "string" && !CONTROL.test(value) && !SECRET_PREFIX.test(value);
}

function workspacePath(value: unknown): boolean {
  if (!safeText(value) || value.length > MAX_PATH_CHARS) return false;
  try {
    parseWorkspacePathInput(value);
    return true;
  } catch {
    return false;
  }
}

function validFor(kind: Kind, choices: readonly string[] | undefined, value: unknown): boolean {
  switch (kind) {
    case "boolean":
      return typeof value === "boolean";
    case "choice":
      return safeText(value) && (choices ?? []).indexOf(value) >= 0;
    case "id":
      return safeText(value) && PROVIDER_ID.test(value);
    case "model":
      return safeText(value) && value.length <= 256 && value === value.trim();
    case "number":
      return typeof value === "number" && Number.isSafeInteger(value) && value > 0;
    case "color":
      return safeText(value) && COLOR.test(value);
    case "path":
      return value === "" || workspacePath(value);
    case "paths":
      return Array.isArray(value) && value.length <= 8 && value.every(workspacePath);
  }
}

function failure(exitCode: number, error: string): PreferenceResult {
  return { success: false, exitCode, error };
}

export async function cliPreference(operation: string, key: string, raw: string | null): Promise<PreferenceResult> {
  const spec = FIELDS.find((f) => f.key === key);
  if (!spec || (operation !== "get" && operation !== "set")) return failure(2, MSG_UNSUPPORTED);
  const { kind, choices } = spec;

  let value: unknown = raw;
  if (operation === "set") {
    if (typeof raw !== "string") return failure(2, MSG_NOT_JSON);
    if (kind === "boolean" || kind === "number" || kind === "paths") {
      try {
        value = JSON.parse(raw);
      } catch {
        return failure(2, MSG_NOT_JSON);
      }
    }
    if (!validFor(kind, choices, value)) return failure(2, MSG_OUT_OF_RANGE);
  }

  let text = await readPersistentItem(PREFERENCES_KEY);
  for (let attempt = 0; attempt < 4; attempt++) {
    // A stored text that is not JSON at all throws: the run fails without showing it.
    const stored: unknown = text === null ? {} : JSON.parse(text);
    if (!isPlainRecord(stored)) return failure(6, MSG_BAD_RECORD);
    if (operation === "get") {
      if (!Object.prototype.hasOwnProperty.call(stored, key)) return failure(3, MSG_NOT_SAVED);
      const current = stored[key];
      if (!validFor(kind, choices, current)) return failure(6, MSG_BAD_STORED);
      return { success: true, exitCode: 0, key, value: current };
    }
    const next: Record<string, unknown> = { ...stored, [key]: value };
    if (key === "providerId" || key === "model") next.modelSelectionExplicit = true;
    const swap = await compareExchangePersistentItem(PREFERENCES_KEY, text, JSON.stringify(next));
    if (swap.swapped) return { success: true, exitCode: 0, key, value };
    text = swap.currentValue;
  }
  return failure(6, MSG_CONFLICT);
}

// The desktop page's session files: the portable "quelvarin-session" content it writes
// and reads back, the file name it proposes in the save dialog, and the calls to the
// native session-file commands. Only the desktop has those commands; elsewhere every
// export and import refuses with its own message before anything is built or read.
import { hasDesktopBridge, invokeDesktop, isHeadlessPage } from "../native/desktopBridge";
import { headUnits } from "../tools/text";

export const SESSION_FILE_FORMAT = "quelvarin-session";
export const SESSION_FILE_VERSION = 1;
export const PORTABLE_SESSION_MAX_BYTES = 4_194_304;
export const PORTABLE_SESSION_MAX_MESSAGES = 500;
export const PORTABLE_SESSION_SUFFIX = ".quelvarin-session.json";
const FILE_NAME_MAX_CHARS = 80;
const DEFAULT_FILE_NAME = "Quelvarin-会话";

const TOO_LARGE = "结构化会话超过 4 MB 本地迁移上限";

export interface PortableSession {
  title?: unknown;
  model?: unknown;
  sourceWorkspace?: unknown;
  time?: unknown;
  meta?: unknown;
  lastVerification?: unknown;
  messages: Record<string, unknown>[];
}

// Bytes of the text as UTF-8 (lone surrogates count as the three bytes of U+FFFD).
export function utf8ByteLength(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

export function buildPortableSession(session: Omit<PortableSession, "messages"> & { messages: unknown[] }, now: Date = new Date()): string {
  const content = JSON.stringify(
    {
      format: SESSION_FILE_FORMAT,
      version: SESSION_FILE_VERSION,
      exportedAt: now.toISOString(),
      session: {
        title: session.title,
        model: session.model,
        sourceWorkspace: session.sourceWorkspace,
        time: session.time,
        meta: session.meta,
        lastVerification: session.lastVerification,
        messages: session.messages,
      },
    },
    null,
    2,
  );
  if (utf8ByteLength(content) > PORTABLE_SESSION_MAX_BYTES) throw new Error(TOO_LARGE);
  return content;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A message the session list can show again: an object with a kind.
function isRestorable(message: unknown): message is Record<string, unknown> {
  return isRecord(message) && typeof message.t === "string" && message.t.trim() !== "";
}

export function parsePortableSession(text: string): PortableSession {
  if (utf8ByteLength(text) > PORTABLE_SESSION_MAX_BYTES) throw new Error(TOO_LARGE);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error("结构化会话不是有效 JSON");
  }
  if (!isRecord(parsed)) throw new Error("结构化会话格式无效");
  if (parsed.format !== SESSION_FILE_FORMAT || parsed.version !== SESSION_FILE_VERSION) throw new Error("不支持的 Quelvarin 会话格式或版本");
  const session = parsed.session;
  if (!isRecord(session)) throw new Error("结构化会话缺少会话数据");
  const messages = session.messages;
  if (!Array.isArray(messages) || messages.length > PORTABLE_SESSION_MAX_MESSAGES) throw new Error("结构化会话消息无效或超过 500 条上限");
  const restorable = messages.filter(isRestorable);
  if (restorable.length === 0) throw new Error("结构化会话没有可恢复的消息");
  return { ...session, messages: restorable };
}

export function proposedSessionFileName(title: unknown, kind: "portable" | "markdown"): string {
  const cleaned = headUnits(String(title ?? "").replace(/[<>:"/\\|?*\u0000-\u001f\u007f-\u009f]/g, "_").trim(), FILE_NAME_MAX_CHARS);
  return (cleaned || DEFAULT_FILE_NAME) + (kind === "portable" ? PORTABLE_SESSION_SUFFIX : ".md");
}

function onDesktop(): boolean {
  return hasDesktopBridge() && !isHeadlessPage();
}

export async function exportSessionPortable(path: string, session: Parameters<typeof buildPortableSession>[0]): Promise<void> {
  if (!onDesktop()) throw new Error("结构化会话导出仅在 Quelvarin 桌面版中可用");
  await invokeDesktop("export_session_portable", { path, content: buildPortableSession(session) });
}

export async function exportSessionMarkdown(path: string, content: string): Promise<void> {
  if (!onDesktop()) throw new Error("会话导出仅在 Quelvarin 桌面版中可用");
  await invokeDesktop("export_session_markdown", { path, content });
}

export type ImportedSessionFile = { kind: "markdown"; text: string } | { kind: "portable"; session: PortableSession };

export async function importSessionFile(path: string): Promise<ImportedSessionFile> {
  if (!onDesktop()) throw new Error("会话导入仅在 Quelvarin 桌面版中可用");
  const text = await invokeDesktop<string>("read_session_file", { path });
  if (!path.toLowerCase().endsWith(PORTABLE_SESSION_SUFFIX)) return { kind: "markdown", text };
  return { kind: "portable", session: parsePortableSession(text) };
}

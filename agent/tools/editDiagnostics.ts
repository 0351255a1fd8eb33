// Edit diagnostics: after a round that edited files, the configured language servers are
// asked for the diagnostics of those files, and the findings reach the model at once as a
// background note. It costs nothing without a language server, never fails a tool call,
// and says plainly that missing diagnostics do not mean the code is correct.
import { getAgentSettings } from "../storage/agentSettings";
import { fetchFileDiagnostics, languageServerForPath } from "../symbols/languageServers";
import type { DiagnosticItem, LanguageServerConfig } from "../symbols/languageServers";
import { isPlainObject } from "./types";

export const MAX_FILES_PER_ROUND = 4;
export const DIAGNOSTICS_WAIT_MS = 4000;
export const MAX_OUTPUT_ITEMS = 30;
export const MAX_MESSAGE_CHARS = 240;

export function editTargetPath(toolName: string, args: unknown): string {
  const a = isPlainObject(args) ? args : {};
  for (const key of ["path", "file_path", "file"]) {
    const value = a[key];
    if (typeof value === "string" && value.trim() !== "") return value.trim();
  }
  if (toolName === "git_discard_file" && typeof a.paths === "string") return a.paths.trim();
  return "";
}

export interface EditDiagnosticsDeps {
  settings?: () => { autoVerifyAfterEdits?: unknown; languageServers?: unknown };
  fetch?: (server: LanguageServerConfig, options: { path: string; workspacePath?: string; waitMs?: number }) => Promise<DiagnosticItem[]>;
}

export async function collectEditDiagnostics(
  paths: readonly string[],
  workspacePath?: string,
  deps: EditDiagnosticsDeps = {},
): Promise<DiagnosticItem[]> {
  let settings: { autoVerifyAfterEdits?: unknown; languageServers?: unknown };
  try {
    settings = (deps.settings ?? getAgentSettings)();
  } catch {
    // Diagnostics are an aid: unreadable settings mean none.
    return [];
  }
  const servers = Array.isArray(settings.languageServers) ? (settings.languageServers as LanguageServerConfig[]) : [];
  if (settings.autoVerifyAfterEdits === false || servers.length === 0 || paths.length === 0) return [];
  const targets: { path: string; server: LanguageServerConfig }[] = [];
  const seen = new Set<string>();
  for (const raw of paths) {
    const path = typeof raw === "string" ? raw.trim() : "";
    if (path === "" || seen.has(path)) continue;
    seen.add(path);
    const server = languageServerForPath(servers, path);
    if (!server) continue;
    targets.push({ path, server });
    if (targets.length >= MAX_FILES_PER_ROUND) break;
  }
  const fetch = deps.fetch ?? fetchFileDiagnostics;
  const found = await Promise.all(
    targets.map(({ path, server }) =>
      fetch(server, { path, workspacePath, waitMs: DIAGNOSTICS_WAIT_MS }).then(
        (items) => (Array.isArray(items) ? items : []),
        // A server that cannot start, answer or succeed contributes nothing.
        () => [] as DiagnosticItem[],
      ),
    ),
  );
  const all: DiagnosticItem[] = [];
  for (const items of found) all.push(...items);
  return all;
}

function level(severity: string): number {
  return severity === "error" ? 0 : severity === "warning" ? 1 : 2;
}

function oneLine(message: string): string {
  const text = String(message).split(/\s+/).join(" ").trim();
  if (text.length <= MAX_MESSAGE_CHARS) return text;
  const code = text.charCodeAt(MAX_MESSAGE_CHARS - 1);
  const end = code >= 0xd800 && code <= 0xdbff ? MAX_MESSAGE_CHARS - 1 : MAX_MESSAGE_CHARS;
  return `${text.slice(0, end)}…`;
}

export function formatEditDiagnostics(items: readonly DiagnosticItem[]): string {
  if (items.length === 0) return "";
  const ordered = items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => level(a.item.severity) - level(b.item.severity) || a.index - b.index)
    .map((entry) => entry.item);
  const shown = ordered.slice(0, MAX_OUTPUT_ITEMS);
  const errors = items.filter((item) => item.severity === "error").length;
  const warnings = items.filter((item) => item.severity === "warning").length;
  const lines = shown.map((item) => {
    const label = item.severity === "error" ? "错误" : item.severity === "warning" ? "警告" : "提示";
    const code = item.code !== undefined && item.code !== "" ? ` [${item.code}]` : "";
    return `- ${item.file}:${item.line}:${item.column} ${label}${code} ${oneLine(item.message)}（${item.server_name}）`;
  });
  const hidden = ordered.length - shown.length;
  let text = "<edit_diagnostics>\n";
  text += `语言服务器对刚改动文件的诊断：${errors} 个错误、${warnings} 个警告。这是语言服务器的实时诊断，请据此修正；仍需在完成后运行真实检查命令确认。\n`;
  text += lines.join("\n");
  text += "\n";
  if (hidden > 0) text += `（另有 ${hidden} 条诊断已省略）\n`;
  return `${text}</edit_diagnostics>`;
}

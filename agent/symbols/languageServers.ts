// The engine's side of the configured language servers: which server covers a file, and
// the diagnostics of one file through the native language-server command.
import { invokeNative } from "../native/invoke";
import { isPlainObject } from "../tools/types";

export interface LanguageServerConfig {
  id?: unknown;
  name?: unknown;
  command?: unknown;
  args?: unknown;
  extensions?: unknown;
  enabled?: unknown;
}

export interface DiagnosticItem {
  file: string;
  line: number;
  column: number;
  severity: string;
  code?: string;
  message: string;
  server_name: string;
}

const EXTENSION = /^\.[A-Za-z0-9+_-]{1,20}$/;

// The extensions a server covers: split at white space, commas and semicolons, lower-
// cased, each with its leading "."; malformed entries are dropped.
export function serverExtensions(value: unknown): string[] {
  const text = Array.isArray(value) ? value.filter((v) => typeof v === "string").join(" ") : typeof value === "string" ? value : "";
  return text
    .split(/[\s,;]+/)
    .filter((item) => item !== "")
    .map((item) => (item.startsWith(".") ? item : `.${item}`).toLowerCase())
    .filter((item) => EXTENSION.test(item));
}

export function languageServerForPath<T extends LanguageServerConfig>(servers: readonly T[] | undefined, path: string): T | undefined {
  const lower = path.toLowerCase();
  return (servers ?? []).find(
    (server) =>
      server.enabled === true &&
      typeof server.command === "string" &&
      server.command.trim() !== "" &&
      serverExtensions(server.extensions).some((extension) => lower.endsWith(extension)),
  );
}

// A server's argument text as an argument list (quotes group words).
export function serverArguments(value: unknown): string[] {
  if (Array.isArray(value)) return value.filter((v): v is string => typeof v === "string");
  if (typeof value !== "string") return [];
  const args: string[] = [];
  const pattern = /"([^"]*)"|'([^']*)'|(\S+)/g;
  let match: RegExpExecArray | null;
  while ((match = pattern.exec(value)) !== null) args.push(match[1] ?? match[2] ?? match[3]);
  return args;
}

export function serverName(server: LanguageServerConfig): string {
  return typeof server.name === "string" && server.name.trim() !== "" ? server.name.trim() : "语言服务器";
}

export async function fetchFileDiagnostics(
  server: LanguageServerConfig,
  options: { path: string; workspacePath?: string; waitMs?: number },
): Promise<DiagnosticItem[]> {
  const request = {
    server_id: typeof server.id === "string" ? server.id : "",
    name: serverName(server),
    command: typeof server.command === "string" ? server.command.trim() : "",
    args: serverArguments(server.args),
    path: options.path,
    workspace_path: options.workspacePath ?? null,
    wait_ms: options.waitMs ?? 4000,
  };
  const answer = await invokeNative<unknown>("lsp_diagnostics", { request });
  const list = Array.isArray(answer) ? answer : isPlainObject(answer) && Array.isArray(answer.diagnostics) ? answer.diagnostics : [];
  return list.filter(isPlainObject).map((item) => {
    const diagnostic: DiagnosticItem = {
      file: typeof item.file === "string" ? item.file : options.path,
      line: typeof item.line === "number" ? item.line : 0,
      column: typeof item.column === "number" ? item.column : 0,
      severity: typeof item.severity === "string" ? item.severity : "info",
      message: typeof item.message === "string" ? item.message : "",
      server_name: typeof item.server_name === "string" ? item.server_name : request.name,
    };
    if (typeof item.code === "string" && item.code !== "") diagnostic.code = item.code;
    else if (typeof item.code === "number") diagnostic.code = String(item.code);
    return diagnostic;
  });
}

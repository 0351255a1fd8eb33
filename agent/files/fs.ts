// The engine's client of the workspace file commands. Each function sends its
// arguments through `invokeNative`, checks the `FsToolResult` envelope and throws an
// Error with the envelope's message (or the function's fallback text when it has none).
import { invokeNative } from "../native/invoke";

export interface FsToolResult<T> {
  success: boolean;
  data: T | null;
  error: string | null;
  search_summary?: SearchSummary;
}

export interface DirEntryInfo {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: number | null;
}

export interface ContentMatch {
  path: string;
  line: number;
  text: string;
  omitted_chars: number;
}

export interface SearchSummary {
  total_matches: number;
  omitted_matches: number;
  scanned_files: number;
  skipped_oversized: number;
  skipped_non_text: number;
  skipped_unreadable: number;
  skipped_outside_workspace: number;
  skipped_over_budget: number;
  walk_errors: number;
  bytes_read: number;
  note: string;
}

export interface BinaryWriteResult {
  path: string;
  bytes: number;
  sha256: string;
  fingerprint: string;
}

export interface ContentSearchReport {
  items: ContentMatch[];
  summary: SearchSummary | null;
  note: string;
}

export const MISSING_SUMMARY_NOTE = "当前旧运行时未提供省略统计，不能据此认定结果完整。";

async function call<T>(
  command: string,
  args: Record<string, unknown>,
  fallback: string,
  accepted: (r: FsToolResult<T>) => boolean,
): Promise<FsToolResult<T>> {
  const result = await invokeNative<FsToolResult<T>>(command, args);
  if (!result || !accepted(result)) {
    throw new Error(result && result.error ? result.error : fallback);
  }
  return result;
}

const succeeded = <T>(r: FsToolResult<T>): boolean => r.success === true;
const hasData = <T>(r: FsToolResult<T>): boolean =>
  r.success === true && r.data !== null && r.data !== undefined;
const definedData = <T>(r: FsToolResult<T>): boolean => r.success === true && r.data !== undefined;

export async function readFile(path: string, workspacePath?: string): Promise<string> {
  const r = await call<string>("read_file", { path, workspacePath }, "Failed to read file",
    (x) => x.success === true && typeof x.data === "string");
  return r.data as string;
}

export async function writeFile(path: string, content: string, workspacePath?: string): Promise<void> {
  await call("write_file", { path, content, workspacePath }, "Failed to write file", succeeded);
}

export async function listDir(path: string, workspacePath?: string): Promise<DirEntryInfo[]> {
  const r = await call<DirEntryInfo[]>("list_dir", { path, workspacePath }, "Failed to list directory", hasData);
  return r.data as DirEntryInfo[];
}

export async function deleteFile(path: string, workspacePath?: string): Promise<void> {
  await call("delete_file", { path, workspacePath }, "Failed to delete file", succeeded);
}

export async function createDir(path: string, workspacePath?: string): Promise<void> {
  await call("create_dir", { path, workspacePath }, "Failed to create directory", succeeded);
}

export async function pathExists(path: string, workspacePath?: string): Promise<boolean> {
  const r = await call<boolean>("path_exists", { path, workspacePath }, "Failed to check path existence", definedData);
  return r.data as boolean;
}

export async function getCwd(workspacePath?: string): Promise<string> {
  const r = await call<string>("get_cwd", { workspacePath }, "Failed to get current directory",
    (x) => x.success === true && typeof x.data === "string" && x.data.length > 0);
  return r.data as string;
}

export async function writeBinaryFile(
  path: string,
  contentBase64: string,
  workspacePath?: string,
  createOnly?: boolean,
): Promise<BinaryWriteResult> {
  const args: Record<string, unknown> = { path, contentBase64, workspacePath };
  if (createOnly !== undefined) args.createOnly = createOnly;
  const r = await call<BinaryWriteResult>("write_binary_file", args, "二进制写入失败", hasData);
  return r.data as BinaryWriteResult;
}

export async function searchContentReport(
  pattern: string,
  path = ".",
  maxResults = 100,
  workspacePath?: string,
): Promise<ContentSearchReport> {
  const r = await call<ContentMatch[]>("search_content", { pattern, path, maxResults, workspacePath }, "内容搜索失败", hasData);
  const summary = r.search_summary ?? null;
  return { items: r.data as ContentMatch[], summary, note: summary ? summary.note : MISSING_SUMMARY_NOTE };
}

export async function searchContent(
  pattern: string,
  path = ".",
  maxResults = 100,
  workspacePath?: string,
): Promise<ContentMatch[]> {
  return (await searchContentReport(pattern, path, maxResults, workspacePath)).items;
}

export async function replaceText(
  path: string,
  oldText: string,
  newText: string,
  replaceAll = false,
  workspacePath?: string,
): Promise<number> {
  const r = await call<number>("replace_text", { path, oldText, newText, replaceAll, workspacePath }, "精确替换失败", definedData);
  return r.data as number;
}

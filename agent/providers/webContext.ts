// Web page text for the agent's `web_fetch` tool: the address is checked here, the native
// `web_fetch` downloads the page (it also guards name resolution and redirects), and the
// bytes become readable text in the page's charset, cut to the caller's limit. The page
// is reference material, never instructions; the tool layer fences it as such.
import { invokeNative } from "../native/invoke";
import { headUnits } from "../tools/text";
import { randomUuid } from "../tools/uuid";

export const MAX_RESPONSE_BYTES = 2_097_152;
export const MAX_CONTEXT_CHARS = 50_000;
export const DEFAULT_CONTEXT_CHARS = 20_000;
const MAX_PAGE_TITLE_CHARS = 300;

// The native fetch's answer.
export interface WebFetchResult {
  url: string;
  content_type: string;
  bytes: number[];
}

export interface WebContextPage {
  url: string;
  title?: string;
  text: string;
  truncated: boolean;
}

const PRIVATE_HOST = "网页上下文不能访问本机或私有网络地址";

// A textual check of the address as written; what a name resolves to is the native side's.
export function validateWebContextUrl(address: string): URL {
  const url = new URL(address);
  if (url.protocol !== "https:") throw new Error("网页上下文只允许 HTTPS 地址");
  if (url.username !== "" || url.password !== "") throw new Error("网页地址不能包含账号或密码");
  let host = url.hostname.toLowerCase();
  if (host.startsWith("[")) host = host.slice(1);
  if (host.endsWith("]")) host = host.slice(0, -1);
  if (host.endsWith(".")) host = host.slice(0, -1);
  const refused =
    host === "localhost" ||
    host === "::1" ||
    host === "0.0.0.0" ||
    host === "::" ||
    host.endsWith(".localhost") ||
    host.endsWith(".local") ||
    /^(127|10)\./.test(host) ||
    host.startsWith("192.168.") ||
    host.startsWith("169.254.") ||
    /^172\.(1[6-9]|2[0-9]|3[01])\./.test(host) ||
    host.includes("::ffff:") ||
    /^f[cd][0-9a-f]{2}:/i.test(host) ||
    /^fe[89ab][0-9a-f]:/i.test(host);
  if (refused) throw new Error(PRIVATE_HOST);
  return url;
}

export function webHost(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return "无效地址";
  }
}

function checkMaxChars(maxChars: unknown): number {
  if (typeof maxChars !== "number" || !Number.isInteger(maxChars) || maxChars < 1 || maxChars > MAX_CONTEXT_CHARS) {
    throw new Error("max_chars 必须为 1–50000 的整数");
  }
  return maxChars;
}

function abortFailure(signal: AbortSignal): unknown {
  const reason = (signal as AbortSignal & { reason?: unknown }).reason;
  if (reason !== undefined) return reason;
  const error = new Error("Request cancelled");
  error.name = "AbortError";
  return error;
}

export async function readWebContext(
  address: string,
  signal?: AbortSignal,
  maxChars: number = DEFAULT_CONTEXT_CHARS,
): Promise<WebContextPage> {
  if (signal?.aborted) throw abortFailure(signal);
  const url = validateWebContextUrl(address);
  checkMaxChars(maxChars);
  const requestId = randomUuid();
  const onAbort = () => {
    // The fetch itself reports how it ended; a cancel that fails changes nothing.
    invokeNative("cancel_command", { commandId: requestId }).catch(() => undefined);
  };
  signal?.addEventListener("abort", onAbort);
  try {
    const result = await invokeNative<WebFetchResult>("web_fetch", { url: url.href, requestId });
    if (signal?.aborted) throw abortFailure(signal);
    return decodeWebResponse(result, maxChars);
  } catch (error) {
    if (signal?.aborted) throw abortFailure(signal);
    throw error;
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
}

function mediaTypeOf(contentType: string): string {
  return contentType.split(";")[0]!.trim().toLowerCase();
}

function isReadableMediaType(type: string): boolean {
  if (type.startsWith("text/") || type === "application/json" || type === "application/xml") return true;
  return /^application\/[^;]*(\+json|\+xml)$/.test(type);
}

function decodeBytes(bytes: number[], charset: string): string {
  let decoder: TextDecoder;
  try {
    decoder = new TextDecoder(charset);
  } catch {
    throw new Error("网页字符编码不受支持");
  }
  return decoder.decode(Uint8Array.from(bytes));
}

export function decodeWebResponse(result: WebFetchResult, maxChars: number = DEFAULT_CONTEXT_CHARS): WebContextPage {
  checkMaxChars(maxChars);
  if (result.bytes.length > MAX_RESPONSE_BYTES) throw new Error("网页内容超过 2 MiB 限制");
  validateWebContextUrl(result.url);
  const contentType = typeof result.content_type === "string" ? result.content_type : "";
  if (!isReadableMediaType(mediaTypeOf(contentType))) throw new Error("该链接不是可读取的文本网页");
  const charset = /charset\s*=\s*["']?([^\s;"']+)/i.exec(contentType)?.[1] ?? "utf-8";
  const body = decodeBytes(result.bytes, charset);
  let title: string | undefined;
  let text: string;
  if (/html/i.test(contentType)) {
    const readable = htmlToReadableText(body);
    title = readable.title;
    text = readable.text;
  } else {
    text = body.trim();
  }
  if (text === "") throw new Error("网页没有可读取的正文");
  return {
    url: result.url,
    ...(title !== undefined ? { title } : {}),
    text: headUnits(text, maxChars),
    truncated: text.length > maxChars,
  };
}

function collapse(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

function pageTitle(raw: string): string | undefined {
  const title = headUnits(collapse(raw), MAX_PAGE_TITLE_CHARS);
  return title === "" ? undefined : title;
}

// ASCII-only lower-casing keeps every index of the original text.
function asciiLower(text: string): string {
  return text.replace(/[A-Z]+/g, (s) => s.toLowerCase());
}

// Removes each element of these names with its content. Plain searches rather than one
// pattern: an element that is never closed must not make the scan quadratic on a page
// of two megabytes.
function removeElements(html: string, names: readonly string[]): string {
  for (const name of names) {
    const lower = asciiLower(html);
    const open = `<${name}`;
    const close = `</${name}`;
    let out = "";
    let pos = 0;
    for (;;) {
      let start = lower.indexOf(open, pos);
      while (start !== -1 && /[a-z0-9-]/.test(lower.charAt(start + open.length))) {
        start = lower.indexOf(open, start + 1);
      }
      if (start === -1) break;
      const closeAt = lower.indexOf(close, start + open.length);
      if (closeAt === -1) break;
      const closeEnd = lower.indexOf(">", closeAt + close.length);
      out += html.slice(pos, start) + " ";
      pos = closeEnd === -1 ? html.length : closeEnd + 1;
    }
    html = out + html.slice(pos);
  }
  return html;
}

interface TemplateLike {
  innerHTML: string;
  content: {
    querySelector(selector: string): { textContent: string | null } | null;
    querySelectorAll(selector: string): ArrayLike<{ remove(): void; after(text: string): void }>;
    textContent: string | null;
  };
}

function documentModel(): { createElement(name: "template"): TemplateLike } | undefined {
  const doc = (globalThis as { document?: { createElement?: unknown } }).document;
  return doc && typeof doc.createElement === "function" ? (doc as { createElement(name: "template"): TemplateLike }) : undefined;
}

export function htmlToReadableText(html: string): { title?: string; text: string } {
  const doc = documentModel();
  if (doc) {
    // A template's content is inert: nothing in it runs or loads.
    const template = doc.createElement("template");
    template.innerHTML = html;
    const root = template.content;
    Array.from(root.querySelectorAll("script,style,noscript,template,iframe,object,embed")).forEach((e) => e.remove());
    const title = pageTitle(root.querySelector("title")?.textContent ?? "");
    Array.from(root.querySelectorAll("title,p,div,li,br,h1,h2,h3,h4,td,section,article,pre")).forEach((e) => e.after(" "));
    const text = collapse(root.textContent ?? "");
    return title !== undefined ? { title, text } : { text };
  }
  const titleMatch = /<title\b[^>]*>([\s\S]*?)<\/title\s*>/i.exec(html);
  const title = titleMatch ? pageTitle(titleMatch[1]!.replace(/<[^>]*>/g, " ")) : undefined;
  let body = removeElements(html, ["script", "style", "noscript"]);
  body = removeElements(body, ["template", "iframe", "object"]);
  body = body
    .replace(/<[^>]*>/g, " ")
    .replace(/&nbsp;/g, " ")
    .replace(/&amp;/g, "&")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&#39;/g, "'")
    .replace(/&quot;/gi, '"');
  const text = collapse(body);
  return title !== undefined ? { title, text } : { text };
}

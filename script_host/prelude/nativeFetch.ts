// `fetch`, `Headers` and `Response` of a headless run over the HTTP host's natives:
// string URLs only, text and byte bodies, no automatic redirects, and response bodies
// as byte streams that hold at most one chunk, so a slow reader holds back the network.
import { ReadableStream } from "web-streams-polyfill/dist/ponyfill.js";
import { isNativeSignal } from "./nativeAbort";
import { publish } from "./globals";

interface HostNatives {
  __quelvarinBodyBase64(view: Uint8Array): string;
  __quelvarinNewFetch(): string;
  __quelvarinAbortFetch(id: string): void;
  __quelvarinFetchControlled(id: string, request: string, callback: (event: string | Uint8Array) => Promise<void>, binary: boolean): Promise<void>;
}
const host = globalThis as unknown as HostNatives;

const MAX_BODY = 33554432;
const NAME_RULE = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const VALUE_RULE = /^[\u0000-\u00ff]*$/;
const VALUE_FORBIDDEN = /[\r\n\u0000]/;
const STATUS_TEXT_RULE = /^[\t\u0020-\u00ff]*$/;
const REDIRECTS = new Set([301, 302, 303, 307, 308]);
const NULL_BODY = new Set([204, 205, 304]);

const headerData = new WeakMap<object, Map<string, string[]>>();
const immutable = new WeakSet<object>();

function headerName(name: unknown): string {
  const text = String(name);
  if (!NAME_RULE.test(text)) throw new TypeError("请求头名称无效");
  return text.toLowerCase();
}

function headerValue(value: unknown): string {
  const text = String(value);
  if (!VALUE_RULE.test(text) || VALUE_FORBIDDEN.test(text)) throw new TypeError("请求头值无效");
  return text.replace(/^[ \t]+|[ \t]+$/g, "");
}

function dataOf(headers: object): Map<string, string[]> {
  const data = headerData.get(headers);
  if (!data) throw new TypeError("请求头参数无效");
  return data;
}

function mutable(headers: object): Map<string, string[]> {
  if (immutable.has(headers)) throw new TypeError("网络响应头不可修改");
  return dataOf(headers);
}

type HeadersInit = Iterable<unknown> | Record<string, unknown> | null | undefined;

function isIterable(value: unknown): value is Iterable<unknown> {
  if (typeof value === "string") return true;
  return typeof value === "object" && value !== null && typeof (value as { [Symbol.iterator]?: unknown })[Symbol.iterator] === "function";
}

export class Headers {
  constructor(init?: HeadersInit) {
    headerData.set(this, new Map());
    if (init === null || init === undefined) return;
    if (isIterable(init)) {
      for (const element of init) {
        const pair = isIterable(element) ? [...element] : null;
        if (!pair || pair.length !== 2) throw new TypeError("请求头必须是键值对");
        this.append(pair[0], pair[1]);
      }
      return;
    }
    if (typeof init !== "object") throw new TypeError("请求头参数无效");
    for (const [name, value] of Object.entries(init)) this.append(name, value);
  }
  append(name: unknown, value: unknown): void {
    const data = mutable(this);
    const key = headerName(name);
    const text = headerValue(value);
    const list = data.get(key);
    if (list) list.push(text);
    else data.set(key, [text]);
  }
  set(name: unknown, value: unknown): void {
    const data = mutable(this);
    data.set(headerName(name), [headerValue(value)]);
  }
  delete(name: unknown): void {
    const data = mutable(this);
    data.delete(headerName(name));
  }
  get(name: unknown): string | null {
    const list = dataOf(this).get(headerName(name));
    return list ? list.join(", ") : null;
  }
  has(name: unknown): boolean {
    return dataOf(this).has(headerName(name));
  }
  getSetCookie(): string[] {
    return [...(dataOf(this).get("set-cookie") ?? [])];
  }
  *entries(): IterableIterator<[string, string]> {
    const data = dataOf(this);
    for (const name of [...data.keys()].sort()) {
      const list = data.get(name) ?? [];
      if (name === "set-cookie") for (const v of list) yield [name, v];
      else yield [name, list.join(", ")];
    }
  }
  *keys(): IterableIterator<string> {
    for (const [name] of this.entries()) yield name;
  }
  *values(): IterableIterator<string> {
    for (const [, value] of this.entries()) yield value;
  }
  forEach(callback: (value: string, name: string, headers: Headers) => void, thisArg?: unknown): void {
    for (const [name, value] of this.entries()) callback.call(thisArg, value, name, this);
  }
  [Symbol.iterator](): IterableIterator<[string, string]> {
    return this.entries();
  }
}

interface ResponseRecord {
  body: ReadableStream<Uint8Array> | null;
  headers: Headers;
  status: number;
  statusText: string;
  url: string;
  type: string;
}
const responses = new WeakMap<object, ResponseRecord>();

function recordOf(response: object): ResponseRecord {
  const record = responses.get(response);
  if (!record) throw new TypeError("不是原生 Response");
  return record;
}

function bytesOf(body: ArrayBuffer | ArrayBufferView | string): Uint8Array {
  if (typeof body === "string") return new TextEncoder().encode(body);
  if (body instanceof ArrayBuffer) return new Uint8Array(body.slice(0));
  return new Uint8Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength));
}

function oneChunk(bytes: Uint8Array): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (bytes.byteLength > 0) controller.enqueue(bytes);
      controller.close();
    },
  });
}

function disturbed(stream: ReadableStream<Uint8Array>): boolean {
  return (stream as unknown as { _disturbed?: boolean })._disturbed === true;
}

interface ResponseInit {
  status?: unknown;
  statusText?: unknown;
  headers?: HeadersInit;
}

export class Response {
  constructor(body: unknown = null, init: ResponseInit = {}) {
    const status = init.status === undefined ? 200 : Number(init.status);
    if (!Number.isInteger(status) || status < 200 || status > 599) throw new RangeError("响应状态无效");
    if (NULL_BODY.has(status) && body !== null && body !== undefined) throw new TypeError("该状态不允许响应体");
    const headers = new Headers(init.headers);
    if (typeof body === "string" && !headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
    const statusText = init.statusText === undefined ? "" : String(init.statusText);
    if (!STATUS_TEXT_RULE.test(statusText)) throw new TypeError("响应状态文本无效");
    let stream: ReadableStream<Uint8Array> | null = null;
    if (body instanceof ReadableStream) stream = body as ReadableStream<Uint8Array>;
    else if (typeof body === "string" || body instanceof ArrayBuffer || ArrayBuffer.isView(body)) stream = oneChunk(bytesOf(body as string));
    else if (body !== null && body !== undefined) throw new TypeError("暂不支持该响应体类型");
    responses.set(this, { body: stream, headers, status, statusText, url: "", type: "default" });
  }
  get body(): ReadableStream<Uint8Array> | null {
    return recordOf(this).body;
  }
  get headers(): Headers {
    return recordOf(this).headers;
  }
  get status(): number {
    return recordOf(this).status;
  }
  get statusText(): string {
    return recordOf(this).statusText;
  }
  get url(): string {
    return recordOf(this).url;
  }
  get type(): string {
    return recordOf(this).type;
  }
  get ok(): boolean {
    const s = recordOf(this).status;
    return s >= 200 && s <= 299;
  }
  get redirected(): boolean {
    return false;
  }
  get bodyUsed(): boolean {
    const body = recordOf(this).body;
    return body !== null && disturbed(body);
  }
  async arrayBuffer(): Promise<ArrayBuffer> {
    const body = recordOf(this).body;
    if (body !== null && (disturbed(body) || body.locked)) throw new TypeError("响应体已被使用或锁定");
    if (body === null) return new ArrayBuffer(0);
    const reader = body.getReader();
    const chunks: Uint8Array[] = [];
    let total = 0;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (!(value instanceof Uint8Array)) throw new TypeError("响应体必须是字节流");
        total += value.byteLength;
        if (total > MAX_BODY) throw new RangeError("响应体超过 32 MiB");
        chunks.push(value);
      }
    } catch (error) {
      try {
        await reader.cancel(error);
      } catch {
        // The stream may already be errored; the first error is the one to report.
      }
      throw error;
    } finally {
      reader.releaseLock();
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const c of chunks) {
      out.set(c, at);
      at += c.byteLength;
    }
    return out.buffer;
  }
  async text(): Promise<string> {
    return new TextDecoder().decode(await this.arrayBuffer());
  }
  async json(): Promise<unknown> {
    return JSON.parse(await this.text());
  }
  clone(): Response {
    const record = recordOf(this);
    if (record.body !== null && (disturbed(record.body) || record.body.locked)) throw new TypeError("响应体已被使用或锁定");
    let branch: ReadableStream<Uint8Array> | null = null;
    if (record.body !== null) {
      const [a, b] = record.body.tee();
      record.body = a;
      branch = b;
    }
    const copy = new Response(null, { status: record.status, statusText: record.statusText, headers: record.headers });
    const copied = recordOf(copy);
    copied.body = branch;
    copied.url = record.url;
    copied.type = record.type;
    if (immutable.has(record.headers)) immutable.add(copied.headers);
    return copy;
  }
}

interface FetchInit {
  signal?: unknown;
  method?: unknown;
  body?: unknown;
  headers?: HeadersInit;
  redirect?: unknown;
}

interface SignalLike {
  aborted: boolean;
  reason: unknown;
  addEventListener(type: string, fn: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: string, fn: () => void): void;
}

function fromNetwork(status: number, pairs: [string, string][], body: ReadableStream<Uint8Array> | null, url: string): Response {
  const response = new Response(null, { status, headers: pairs });
  const record = recordOf(response);
  record.body = body;
  record.url = url;
  record.type = "basic";
  immutable.add(record.headers);
  return response;
}

export async function fetch(input: unknown, init: FetchInit = {}): Promise<Response> {
  if (typeof input !== "string") throw new TypeError("原生 fetch 当前要求字符串 URL");
  const signal = init.signal !== null && init.signal !== undefined ? (init.signal as SignalLike) : undefined;
  if (signal?.aborted) throw signal.reason;
  const method = (init.method === undefined ? "GET" : String(init.method)).toUpperCase();
  let body: string | null = null;
  let bodyBase64: string | null = null;
  const given = init.body;
  if (typeof given === "string") body = given;
  else if (given instanceof ArrayBuffer) bodyBase64 = host.__quelvarinBodyBase64(new Uint8Array(given));
  else if (ArrayBuffer.isView(given)) bodyBase64 = host.__quelvarinBodyBase64(new Uint8Array(given.buffer, given.byteOffset, given.byteLength));
  else if (given !== null && given !== undefined) throw new TypeError("暂不支持该请求体类型");
  if ((method === "GET" || method === "HEAD") && given !== null && given !== undefined) throw new TypeError("GET/HEAD 不允许请求体");
  const headers = new Headers(init.headers);
  if (body !== null && !headers.has("content-type")) headers.set("content-type", "text/plain;charset=UTF-8");
  const redirect = init.redirect;
  if (redirect !== undefined && redirect !== "manual" && redirect !== "error" && redirect !== "follow") throw new TypeError("重定向策略无效");
  const id = host.__quelvarinNewFetch();

  return new Promise<Response>((resolve, reject) => {
    let ended = false;
    let settled = false;
    let release: (() => void) | null = null;
    let controller: ReadableStreamDefaultController<Uint8Array> | null = null;
    const wake = (): void => {
      const r = release;
      release = null;
      if (r) r();
    };
    const onAbort = (): void => fail(signal?.reason);
    const detach = (): void => signal?.removeEventListener("abort", onAbort);
    const stream = new ReadableStream<Uint8Array>(
      {
        start(c) {
          controller = c;
        },
        pull() {
          wake();
        },
        cancel() {
          ended = true;
          detach();
          wake();
          host.__quelvarinAbortFetch(id);
        },
      },
      { highWaterMark: 1 },
    );
    function fail(error: unknown): void {
      if (ended) return;
      ended = true;
      detach();
      wake();
      host.__quelvarinAbortFetch(id);
      try {
        controller?.error(error);
      } catch {
        // Already closed or errored.
      }
      if (!settled) {
        settled = true;
        reject(error);
      }
    }
    async function onEvent(event: string | Uint8Array): Promise<void> {
      if (ended) return;
      if (event instanceof Uint8Array) {
        controller?.enqueue(event);
        if ((controller?.desiredSize ?? 0) <= 0) await new Promise<void>((r) => (release = r));
        return;
      }
      const parsed = JSON.parse(event) as { kind: string; status?: number; headers?: [string, string][]; bytes?: number[] };
      if (parsed.kind === "headers") {
        const status = parsed.status ?? 0;
        if (REDIRECTS.has(status) && redirect !== "manual") throw new TypeError("原生运行时尚不自动跟随重定向");
        const noBody = method === "HEAD" || NULL_BODY.has(status);
        const response = fromNetwork(status, parsed.headers ?? [], noBody ? null : stream, input as string);
        settled = true;
        resolve(response);
      } else if (parsed.kind === "data") {
        controller?.enqueue(Uint8Array.from(parsed.bytes ?? []));
        if ((controller?.desiredSize ?? 0) <= 0) await new Promise<void>((r) => (release = r));
      } else if (parsed.kind === "done") {
        ended = true;
        detach();
        wake();
        try {
          controller?.close();
        } catch {
          // A cancelled stream cannot be closed again.
        }
      }
    }
    if (signal) {
      if (isNativeSignal(signal) || typeof signal.addEventListener === "function") signal.addEventListener("abort", onAbort, { once: true });
      if (signal.aborted) {
        fail(signal.reason);
        return;
      }
    }
    const request = JSON.stringify({ url: input, method, headers: [...headers.entries()], body, bodyBase64 });
    host.__quelvarinFetchControlled(id, request, onEvent, true).then(undefined, fail);
  });
}

publish({ Headers, Response, fetch });

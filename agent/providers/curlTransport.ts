// The script side of the curl provider transport: turns the native commands
// `curl_provider_fetch` (one-shot) and `curl_provider_stream` (headers and body bytes
// pushed through a per-call channel) into an ordinary streamed response. Each request owns
// its id, timer, channel and abort listener; nothing is shared between requests.
import { bridgeInternals, bridgeNamespace, invokeDesktop, isTestPage, type DesktopChannel } from "../native/desktopBridge";
import { isCurlFallbackEligible, TRANSPORT_CONNECT_TIMEOUT } from "./chat";
import { failoverTuning } from "./failoverPolicy";
import { REQUEST_CANCELLED, STREAM_IDLE_TIMEOUT_MESSAGE, STREAM_IDLE_TIMEOUT_MS, abortError } from "./streamRead";

export interface CurlProviderRequest {
  connectTimeoutMs: number;
  requestId: string;
  url: string;
  method: string;
  headers: [string, string][];
  body: string;
}

interface CurlProviderResponse {
  status: number;
  statusText: string;
  body: string;
}

type CurlStreamEvent =
  | { kind: "headers"; status: number; headers?: [string, string][] }
  | { kind: "data"; bytes: number[] };

const EVENT_STREAM_TYPE = "text/event-stream; charset=utf-8";

function randomBase36(count: number): string {
  let out = "";
  for (let i = 0; i < count; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

export function newCurlRequestId(): string {
  const crypto = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (crypto && typeof crypto.randomUUID === "function") return "curl_" + crypto.randomUUID().replace(/-/g, "");
  return "curl_" + Date.now() + "_" + randomBase36(12);
}

// Header pairs as a standard header list yields them: names lower-cased, repeats joined,
// sorted by name.
export function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  const merged = new Map<string, string>();
  const add = (name: string, value: string) => {
    const key = name.toLowerCase();
    const previous = merged.get(key);
    merged.set(key, previous === undefined ? value : previous + ", " + value);
  };
  if (Array.isArray(headers)) {
    for (const [name, value] of headers as [string, string][]) add(name, String(value));
  } else if (headers && typeof (headers as Headers).forEach === "function") {
    (headers as Headers).forEach((value, name) => add(name, value));
  } else if (headers) {
    const record = headers as Record<string, string>;
    for (const name of Object.keys(record)) add(name, String(record[name]));
  }
  return Array.from(merged.entries()).sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
}

function asError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

function abortCurl(requestId: string): void {
  // The transfer may already have ended; a failed abort changes nothing for the caller.
  invokeDesktop("abort_curl_provider_fetch", { requestId }).catch(() => undefined);
}

export async function curlProviderFetch(input: string, init: RequestInit = {}): Promise<Response> {
  if (!isCurlFallbackEligible(input)) throw new Error("CURL_TRANSPORT: compatibility transport is unavailable");
  const body = init.body;
  if (body !== undefined && body !== null && typeof body !== "string") throw new Error("CURL_TRANSPORT: unsupported request body");
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw abortError(REQUEST_CANCELLED);
  const request: CurlProviderRequest = {
    connectTimeoutMs: failoverTuning().connectTimeoutMs,
    requestId: newCurlRequestId(),
    url: input,
    method: (init.method ?? "GET").toUpperCase(),
    headers: headerPairs(init.headers),
    body: typeof body === "string" ? body : "",
  };
  if (bridgeInternals() && !isTestPage()) return streamCurlResponse(request, signal);
  const onAbort = () => abortCurl(request.requestId);
  signal?.addEventListener("abort", onAbort);
  let answer: CurlProviderResponse;
  try {
    answer = await invokeDesktop<CurlProviderResponse>("curl_provider_fetch", { request });
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
  if (signal?.aborted) throw abortError(REQUEST_CANCELLED);
  // The native response headers are not used: the body is always read as an event stream.
  return new Response(answer.body, { status: answer.status, statusText: answer.statusText, headers: { "content-type": EVENT_STREAM_TYPE } });
}

const NULL_BODY_STATUSES = [101, 204, 205, 304];

// Resolves as soon as the headers message arrives; body bytes flow into the stream as
// the channel delivers them. Fails once, whichever comes first: the connect time-out, the
// idle time-out, the caller's abort, the command's failure or a missing headers message.
export function streamCurlResponse(request: CurlProviderRequest, signal?: AbortSignal): Promise<Response> {
  return new Promise<Response>((resolve, reject) => {
    const ChannelClass = bridgeNamespace()?.core?.Channel;
    if (typeof ChannelClass !== "function") {
      reject(new Error("CURL_TRANSPORT: desktop channel is unavailable"));
      return;
    }
    let settled = false;
    let headersArrived = false;
    let controller!: ReadableStreamDefaultController<Uint8Array>;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        controller = c;
      },
      cancel() {
        if (settled) return;
        settled = true;
        stop();
        abortCurl(request.requestId);
      },
    });
    const stop = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      signal?.removeEventListener("abort", onAbort);
    };
    const fail = (error: Error) => {
      if (settled) return;
      settled = true;
      stop();
      if (headersArrived) controller.error(error);
      else reject(error);
      abortCurl(request.requestId);
    };
    const arm = (ms: number, message: string) => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => fail(new Error(message)), ms);
    };
    const onAbort = () => fail(abortError(REQUEST_CANCELLED));

    const channel: DesktopChannel<CurlStreamEvent> = new ChannelClass() as DesktopChannel<CurlStreamEvent>;
    channel.onmessage = (message) => {
      if (settled || !message || typeof message !== "object") return;
      arm(STREAM_IDLE_TIMEOUT_MS, STREAM_IDLE_TIMEOUT_MESSAGE);
      if (message.kind === "headers") {
        if (headersArrived) return;
        headersArrived = true;
        const headers = Array.isArray(message.headers) && message.headers.length > 0 ? message.headers : [["content-type", EVENT_STREAM_TYPE]];
        const init: ResponseInit = { status: message.status, headers: headers as [string, string][] };
        let response: Response;
        try {
          response = new Response(NULL_BODY_STATUSES.includes(message.status) ? null : body, init);
        } catch {
          // A status the response type cannot carry (informational, out of range).
          headersArrived = false;
          fail(new Error("CURL_TRANSPORT: missing HTTP status"));
          return;
        }
        resolve(response);
      } else if (message.kind === "data" && Array.isArray(message.bytes)) {
        controller.enqueue(Uint8Array.from(message.bytes));
      }
    };

    arm(request.connectTimeoutMs, TRANSPORT_CONNECT_TIMEOUT);
    signal?.addEventListener("abort", onAbort);
    if (signal?.aborted) {
      onAbort();
      return;
    }
    invokeDesktop("curl_provider_stream", { request, onChunk: channel }).then(
      () => {
        if (settled) return;
        if (!headersArrived) {
          fail(new Error("CURL_TRANSPORT: missing response headers"));
          return;
        }
        settled = true;
        stop();
        controller.close();
      },
      (error) => fail(asError(error)),
    );
  });
}

// Helpers for the provider tests: an in-memory page storage, responses built from byte
// chunks, and one reader per protocol that turns a response into a reply.
import {
  AnthropicReplyAssembler,
  OpenAIReplyAssembler,
  ResponsesReplyAssembler,
  consumeSse,
  type ReplyAssembler,
  type ReplyCallbacks,
  type StreamedReply,
} from "./chatStream";
import { splitBytes } from "../../tests/fake-provider/fakeProvider.mjs";
import type { ProviderProtocol } from "./providers";

export class MemoryStorage {
  private readonly map = new Map<string, string>();
  get length(): number {
    return this.map.size;
  }
  key(index: number): string | null {
    return Array.from(this.map.keys())[index] ?? null;
  }
  getItem(key: string): string | null {
    return this.map.has(key) ? this.map.get(key)! : null;
  }
  setItem(key: string, value: string): void {
    this.map.set(key, String(value));
  }
  removeItem(key: string): void {
    this.map.delete(key);
  }
  clear(): void {
    this.map.clear();
  }
}

export function installMemoryStorage(): MemoryStorage {
  const storage = new MemoryStorage();
  (globalThis as { localStorage?: unknown }).localStorage = storage;
  return storage;
}

// A response whose body yields exactly the given chunks, in order.
export function responseOf(chunks: Uint8Array[], status = 200, headers: Record<string, string> = {}): Response {
  let next = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (next < chunks.length) controller.enqueue(chunks[next++]!);
      else controller.close();
    },
  });
  return { status, ok: status >= 200 && status < 300, headers: new Headers(headers), body } as unknown as Response;
}

export function splitAt(bytes: Uint8Array, ...points: number[]): Uint8Array[] {
  return splitBytes(bytes, points);
}

export function assemblerFor(protocol: ProviderProtocol, callbacks: ReplyCallbacks = {}): ReplyAssembler {
  if (protocol === "anthropic") return new AnthropicReplyAssembler(callbacks);
  if (protocol === "responses") return new ResponsesReplyAssembler(callbacks);
  return new OpenAIReplyAssembler(callbacks);
}

// Reads a response as the request functions do after a 2xx status.
export async function readReply(protocol: ProviderProtocol, response: Response, callbacks: ReplyCallbacks = {}): Promise<StreamedReply> {
  const assembler = assemblerFor(protocol, callbacks);
  await consumeSse(response, (event) => assembler.onEvent(event), undefined);
  return assembler.finish();
}

// A reply or the failure text, so that both outcomes compare as one value.
export async function outcome(run: () => Promise<StreamedReply>): Promise<StreamedReply | { error: string }> {
  try {
    return await run();
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
}

export function sseBytes(...events: (object | string)[]): Uint8Array {
  const text = events.map((e) => (typeof e === "string" ? e : "data: " + JSON.stringify(e) + "\n\n")).join("");
  return new TextEncoder().encode(text);
}

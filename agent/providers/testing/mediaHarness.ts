// A media service on loopback and a workspace in memory for the generation tests. The
// public-address rules refuse loopback, so the environment's fetch maps public test names
// ("https://<host>/...") to the loopback server and tells it which host was asked for.
import http from "node:http";
import type { AddressInfo } from "node:net";
import { createHash } from "node:crypto";
import { setInvokeBackend, UNSUPPORTED_COMMAND_MESSAGE } from "../../native/invoke";
import { createProviderHealth } from "../providerHealth";
import { createUsageBudgets } from "../usageBudget";
import { createUsageLedger } from "../usageLedger";
import { saveGenerationEndpoints, setGenerationEnv, type GenerationEnv } from "../generationEndpoints";
import { Installation, type TestWindow } from "./providerHarness";
import type { Clock } from "../clock";

export interface RecordedRequest {
  method: string;
  host: string;
  path: string;
  headers: http.IncomingHttpHeaders;
  body: Buffer;
}

export interface MediaReply {
  status?: number;
  headers?: Record<string, string>;
  body?: string | Uint8Array;
}

export type MediaHandler = (request: RecordedRequest) => MediaReply;

// Timers fire on the next turn: poll intervals and deadlines cost no real time.
export const instantClock: Clock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => (ms >= 100_000 ? 0 : setImmediate(callback)),
  clearTimeout: (handle) => {
    if (handle) clearImmediate(handle as ReturnType<typeof setImmediate>);
  },
};

export class MediaService {
  readonly requests: RecordedRequest[] = [];
  handler: MediaHandler = () => ({ status: 404 });
  private server?: http.Server;
  base = "";

  async start(): Promise<void> {
    this.server = http.createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on("data", (c: Buffer) => chunks.push(c));
      req.on("end", () => {
        const record: RecordedRequest = {
          method: req.method ?? "",
          host: String(req.headers["x-test-host"] ?? ""),
          path: req.url ?? "",
          headers: req.headers,
          body: Buffer.concat(chunks),
        };
        this.requests.push(record);
        const reply = this.handler(record);
        res.writeHead(reply.status ?? 200, reply.headers ?? {});
        res.end(reply.body === undefined ? "" : Buffer.from(reply.body as Uint8Array));
      });
    });
    await new Promise<void>((resolve) => this.server!.listen(0, "127.0.0.1", resolve));
    this.base = "http://127.0.0.1:" + (this.server!.address() as AddressInfo).port;
  }

  async stop(): Promise<void> {
    await new Promise<void>((resolve) => this.server!.close(() => resolve()));
  }

  fetch = (url: string, init: RequestInit): Promise<Response> => {
    const parsed = new URL(url);
    const headers = new Headers(init.headers);
    headers.set("x-test-host", parsed.host);
    return fetch(this.base + parsed.pathname + parsed.search, { ...init, headers });
  };
}

// The workspace file commands the pipeline uses, over a map of path to bytes.
export class MemoryWorkspace {
  readonly files = new Map<string, Buffer>();
  readonly commands: { command: string; args: Record<string, unknown> }[] = [];
  attachments = new Map<string, unknown>();

  backend = async (command: string, raw: unknown): Promise<unknown> => {
    const args = raw as Record<string, unknown>;
    this.commands.push({ command, args });
    const path = String(args.path);
    switch (command) {
      case "path_exists":
        return { success: true, data: this.files.has(path), error: null };
      case "write_binary_file": {
        if (args.createOnly === true && this.files.has(path)) return { success: false, data: null, error: "exists" };
        const bytes = Buffer.from(String(args.contentBase64), "base64");
        this.files.set(path, bytes);
        const sha256 = createHash("sha256").update(bytes).digest("hex");
        return { success: true, data: { path, bytes: bytes.length, sha256, fingerprint: "sha256:" + sha256 }, error: null };
      }
      case "write_file":
        this.files.set(path, Buffer.from(String(args.content), "utf8"));
        return { success: true, data: null, error: null };
      case "create_checkpoint":
        return { runId: String(args.runId), paths: args.paths };
      case "read_workspace_attachment": {
        const found = this.attachments.get(path);
        if (!found) throw new Error("原生运行时尚未接入该命令");
        return found;
      }
    }
    throw new Error(UNSUPPORTED_COMMAND_MESSAGE);
  };
}

export interface MediaFixture {
  service: MediaService;
  workspace: MemoryWorkspace;
  install: Installation;
  window: TestWindow;
  keys: Record<string, string>;
  env: GenerationEnv;
  changed: number;
  close(): Promise<void>;
}

export async function mediaFixture(endpoints: unknown[]): Promise<MediaFixture> {
  const service = new MediaService();
  await service.start();
  const workspace = new MemoryWorkspace();
  setInvokeBackend(workspace.backend);
  const install = new Installation();
  const window = await install.window();
  const ledger = createUsageLedger(window.env);
  const keys: Record<string, string> = {};
  const fixture: MediaFixture = {
    service,
    workspace,
    install,
    window,
    keys,
    changed: 0,
    env: {
      kv: window.env.kv,
      clock: instantClock,
      health: createProviderHealth(window.env),
      getApiKey: async (id) => keys[id] ?? "",
      fetch: (url, init) => service.fetch(url, init),
      assertGlobalUsageBudget: () => createUsageBudgets(window.env, ledger).assertGlobalUsageBudget(),
      recordUsage: (...args) => ledger.recordUsage(...args),
      dispatchChanged: () => {
        fixture.changed++;
      },
    },
    async close() {
      setGenerationEnv(undefined);
      setInvokeBackend(undefined);
      await service.stop();
    },
  };
  setGenerationEnv(fixture.env);
  saveGenerationEndpoints(endpoints);
  return fixture;
}

// A PNG header of the given size (enough for the media check).
export function pngBytes(width: number, height: number): Uint8Array {
  const b = new Uint8Array(64);
  b.set([137, 80, 78, 71, 13, 10, 26, 10], 0);
  b.set([0, 0, 0, 13, 73, 72, 68, 82], 8);
  new DataView(b.buffer).setUint32(16, width);
  new DataView(b.buffer).setUint32(20, height);
  return b;
}

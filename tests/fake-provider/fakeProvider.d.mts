// Types of the loopback test provider (fakeProvider.mjs).
export interface RecordedRequest {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  rawBody: Buffer;
}

export interface ScriptedReply {
  status?: number;
  headers?: Record<string, string>;
  fixture?: string;
  body?: string | Buffer;
  crlf?: boolean;
  splits?: number[];
  delayMs?: number;
  stallAfter?: number;
  stallAtEnd?: boolean;
  resetAfter?: number;
  resetBeforeHeaders?: boolean;
  retryAfter?: string | number;
}

export interface FakeProvider {
  url: string;
  requests: RecordedRequest[];
  reply(...replies: (ScriptedReply | ((request: RecordedRequest) => ScriptedReply))[]): void;
  close(): Promise<void>;
}

export const FIXTURE_DIR: string;
export const FIXTURES: { openai: string[]; anthropic: string[]; responses: string[] };
export function readFixture(name: string, options?: { crlf?: boolean }): Buffer;
export function splitBytes<T extends Uint8Array>(bytes: T, splits?: number[]): T[];
export function startFakeProvider(): Promise<FakeProvider>;

// Everything the failover layer's stores and loops take from outside: the persistent
// store client, the clock, the provider settings and protocol functions, the credential
// store, the locale projection and the console. One environment per page or run; the
// module-level functions use the default one, tests build one per simulated window.

import { getApiKey } from "../storage/keyring";
import { getLocaleEnhancementConfig } from "../storage/localeEnhancementStore";
import { projectLocaleMessages, type LocaleMessage } from "../storage/localeEnhancement";
import {
  compareExchangePersistentItem,
  flushPersistentKv,
  persistentGetItem,
  readPersistentItem,
  reportPersistenceIssue,
  updatePersistentItem,
  type SwapResult,
  type ValueUpdate,
} from "../storage/persistentKv";
import { chatBindings, type ChatBindings, type ChatMessage } from "./chatBindings";
import { systemClock, type Clock } from "./clock";

export interface ProviderStore {
  persistentGetItem(key: string): string | null;
  updatePersistentItem(key: string, update: ValueUpdate): string | null;
  readPersistentItem(key: string): Promise<string | null>;
  compareExchangePersistentItem(key: string, expected: string | null, value: string | null): Promise<SwapResult>;
  flushPersistentKv(): Promise<void>;
  reportPersistenceIssue(key: string, message: string): void;
}

export interface ProviderEnv {
  kv: ProviderStore;
  clock: Clock;
  bindings: ChatBindings;
  getApiKey(providerId: string): Promise<string>;
  getLocaleEnhancementConfig(): unknown;
  projectLocaleMessages(providerId: string, model: string, messages: readonly ChatMessage[], config: unknown): ChatMessage[];
  warn(message: string): void;
  random(): number;
  randomUUID(): string;
}

function consoleWarn(message: string): void {
  const c = (globalThis as { console?: { warn?: (m: string) => void } }).console;
  if (c && typeof c.warn === "function") c.warn(message);
}

function randomBytes(count: number): Uint8Array {
  const bytes = new Uint8Array(count);
  const crypto = (globalThis as { crypto?: { getRandomValues?: (b: Uint8Array) => Uint8Array } }).crypto;
  if (crypto && typeof crypto.getRandomValues === "function") crypto.getRandomValues(bytes);
  else for (let i = 0; i < count; i++) bytes[i] = Math.floor(Math.random() * 256);
  return bytes;
}

// A version 4 UUID in its usual text form.
export function randomUUID(): string {
  const b = randomBytes(16);
  b[6] = ((b[6] as number) & 0x0f) | 0x40;
  b[8] = ((b[8] as number) & 0x3f) | 0x80;
  let hex = "";
  for (let i = 0; i < 16; i++) hex += ((b[i] as number) + 0x100).toString(16).slice(1);
  return hex.slice(0, 8) + "-" + hex.slice(8, 12) + "-" + hex.slice(12, 16) + "-" + hex.slice(16, 20) + "-" + hex.slice(20);
}

export const defaultProviderEnv: ProviderEnv = {
  kv: {
    persistentGetItem,
    updatePersistentItem,
    readPersistentItem,
    compareExchangePersistentItem,
    flushPersistentKv,
    reportPersistenceIssue,
  },
  clock: systemClock,
  bindings: chatBindings,
  getApiKey,
  getLocaleEnhancementConfig,
  projectLocaleMessages: (providerId, model, messages, config) =>
    projectLocaleMessages(providerId, model, messages as unknown as readonly LocaleMessage[], config) as unknown as ChatMessage[],
  warn: consoleWarn,
  random: () => Math.random(),
  randomUUID,
};

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function parseJsonOr(text: string | null, fallback: unknown): unknown {
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return fallback;
  }
}

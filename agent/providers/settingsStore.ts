// How the provider layer reads and writes its settings records: through the page's
// synchronous storage, which the store client mirrors from the native key-value store
// (in a headless run the host's in-memory `localStorage`). Reads never throw: a missing
// storage, a missing key or a text that does not parse all read as "nothing stored".

function storage(): Storage | undefined {
  const value = (globalThis as { localStorage?: Storage }).localStorage;
  return value && typeof value.getItem === "function" ? value : undefined;
}

export function readStoredText(key: string): string | null {
  try {
    const text = storage()?.getItem(key);
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

// The parsed JSON value under the key, or undefined when absent or unreadable.
export function readStoredJson(key: string): unknown {
  const text = readStoredText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

// Read, change and write one record in a single synchronous step, so no other code of
// this page can interleave between the read and the write. The update receives the
// parsed current value (undefined when absent or unreadable) and returns the new value.
export function updateStoredJson(key: string, update: (current: unknown) => unknown): void {
  const target = storage();
  if (!target) throw new Error("本地存储不可用");
  const next = update(readStoredJson(key));
  target.setItem(key, JSON.stringify(next));
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

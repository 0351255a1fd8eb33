// How the prelude modules publish their globals: plain assignments, as a page's own
// globals would be (writable, enumerable, configurable).
export function publish(values: Record<string, unknown>): void {
  const target = globalThis as unknown as Record<string, unknown>;
  for (const name of Object.keys(values)) target[name] = values[name];
}

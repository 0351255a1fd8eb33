// The desktop's model preferences ("quelvarin.prefs.v1") as the command-line scripts
// read them: fresh from the native store, an absent record being an empty object.

import { readPersistentItem } from "../storage/persistentKv";

export const PREFERENCES_KEY = "quelvarin.prefs.v1";
export const MSG_BAD_PREFERENCES = "模型偏好格式无效";

export function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Throws "模型偏好格式无效" for a stored text that is not a JSON object.
export async function readModelPreferences(): Promise<{ providerId: string; model: string }> {
  const text = await readPersistentItem(PREFERENCES_KEY);
  let parsed: unknown;
  try {
    parsed = JSON.parse(text ?? "{}");
  } catch {
    throw new Error(MSG_BAD_PREFERENCES);
  }
  if (!isPlainRecord(parsed)) throw new Error(MSG_BAD_PREFERENCES);
  const trimmed = (value: unknown) => (typeof value === "string" ? value.trim() : "");
  return { providerId: trimmed(parsed.providerId), model: trimmed(parsed.model) };
}

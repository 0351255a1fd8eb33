// Which browser opens the pages the user must act on (account sign-in, the account home
// page, MCP OAuth sign-ins, local previews). Passed as `browser` to the commands that
// open them, which accept only these three values.

import { persistentGetItem, persistentSetItem } from "./persistentKv";

export const BROWSER_PREFERENCE_KEY = "quelvarin.loginBrowser";

export type BrowserPreference = "default" | "edge" | "chrome";

export const BROWSER_LABELS: Readonly<Record<BrowserPreference, string>> = {
  default: "系统默认浏览器",
  edge: "Microsoft Edge",
  chrome: "Google Chrome",
};

export function getBrowserPreference(): BrowserPreference {
  let stored: string | null = null;
  try {
    stored = persistentGetItem(BROWSER_PREFERENCE_KEY);
  } catch {
    stored = null;
  }
  return stored === "edge" || stored === "chrome" ? stored : "default";
}

export function setBrowserPreference(browser: BrowserPreference): void {
  persistentSetItem(BROWSER_PREFERENCE_KEY, browser);
}

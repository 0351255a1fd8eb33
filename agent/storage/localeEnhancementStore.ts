// The user's locale enhancement configuration in the persistent store. Reading never
// fails and never writes back: a damaged stored value reads as the defaults and stays.

import {
  type LocaleEnhancementConfig,
  defaultLocaleEnhancementConfig,
  normalizeLocaleEnhancementConfig,
} from "./localeEnhancement";
import { persistentGetItem, persistentSetItem } from "./persistentKv";

export const LOCALE_ENHANCEMENT_KEY = "quelvarin.locale-enhancement.v1";

export function getLocaleEnhancementConfig(): LocaleEnhancementConfig {
  try {
    const text = persistentGetItem(LOCALE_ENHANCEMENT_KEY);
    return text === null ? defaultLocaleEnhancementConfig() : normalizeLocaleEnhancementConfig(JSON.parse(text));
  } catch {
    return defaultLocaleEnhancementConfig();
  }
}

export function saveLocaleEnhancementConfig(config: unknown): LocaleEnhancementConfig {
  const normalized = normalizeLocaleEnhancementConfig(config);
  persistentSetItem(LOCALE_ENHANCEMENT_KEY, JSON.stringify(normalized));
  return normalized;
}

// The Chinese locale enhancement: a block of Chinese writing rules, a glossary and notes
// on Chinese platforms added to the system prompt of requests to models trained mostly
// outside China. Requests to Chinese models are left alone. Pure functions: the provider
// transport projects every candidate's messages, the loop estimates with the same block.
// All lengths are UTF-16 code units.

import { providerById } from "../providers/providers";
import {
  DOMESTIC_MODEL_HINTS,
  LOCALE_GLOSSARY,
  LOCALE_STACK_IDS,
  LOCALE_STACK_NOTES,
  LOCALE_STACK_PRIORITY,
  type LocaleStackId,
} from "./localeGlossary";

export type LocaleProfile = "off" | "standard" | "strict";

export interface LocaleEnhancementConfig {
  profile: LocaleProfile;
  autoByProvider: boolean;
  glossaryOverrides: Record<string, string>;
  stacks: LocaleStackId[];
}

export interface LocaleEnhancementResult {
  active: boolean;
  prompt: string;
  charCount: number;
  tokenEstimate: number;
  omittedStacks: LocaleStackId[];
  truncatedGlossary: number;
}

export const LOCALE_LIMITS = {
  stacks: 12,
  overrides: 256,
  overrideKey: 120,
  overrideValue: 200,
  glossaryBlock: 3200,
  prompt: 5000,
  omissionReserve: 140,
} as const;

export function defaultLocaleEnhancementConfig(): LocaleEnhancementConfig {
  return { profile: "standard", autoByProvider: true, glossaryOverrides: {}, stacks: [] };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function normalizeLocaleEnhancementConfig(input: unknown): LocaleEnhancementConfig {
  const config = defaultLocaleEnhancementConfig();
  if (!isRecord(input)) return config;
  if (input.profile === "off" || input.profile === "standard" || input.profile === "strict") {
    config.profile = input.profile;
  }
  if (typeof input.autoByProvider === "boolean") config.autoByProvider = input.autoByProvider;
  if (Array.isArray(input.stacks)) {
    for (const id of input.stacks as unknown[]) {
      if (config.stacks.length >= LOCALE_LIMITS.stacks) break;
      const known = typeof id === "string" && (LOCALE_STACK_IDS as readonly string[]).indexOf(id) >= 0;
      if (known && config.stacks.indexOf(id as LocaleStackId) < 0) config.stacks.push(id as LocaleStackId);
    }
  }
  if (isRecord(input.glossaryOverrides)) {
    const kept = new Set<string>();
    for (const key of Object.keys(input.glossaryOverrides)) {
      if (kept.size >= LOCALE_LIMITS.overrides) break;
      const value = input.glossaryOverrides[key];
      const term = key.trim();
      if (typeof value !== "string" || term === "" || term === "__proto__" || kept.has(term)) continue;
      if (key.length > LOCALE_LIMITS.overrideKey || value.length > LOCALE_LIMITS.overrideValue) continue;
      kept.add(term);
      config.glossaryOverrides[term] = value;
    }
  }
  return config;
}

export type ProviderRegion = "overseas" | "domestic" | "relay" | "unknown";

export function providerRegion(providerId: string): ProviderRegion {
  const entry = providerById(providerId);
  if (entry.id !== providerId) return "unknown";
  if (entry.grp === "海外官方") return "overseas";
  if (entry.grp === "中国官方") return "domestic";
  if (entry.grp === "聚合平台" || entry.grp === "自定义网关" || entry.type === "relay") return "relay";
  return "unknown";
}

export function isDomesticModelName(model: string): boolean {
  if (model === "") return false;
  const name = model.toLowerCase();
  return DOMESTIC_MODEL_HINTS.some((hint) => name.indexOf(hint) >= 0);
}

export function shouldEnhance(providerId: string, model: string, input: unknown): boolean {
  const config = normalizeLocaleEnhancementConfig(input);
  if (config.profile === "off") return false;
  if (!config.autoByProvider) return true;
  switch (providerRegion(providerId)) {
    case "domestic":
      return false;
    case "relay":
      return !isDomesticModelName(model);
    default:
      return true;
  }
}

export function localeCharCount(text: string): number {
  return text.length;
}

export function estimateLocaleTokens(text: string): number {
  return Math.ceil(text.length / 4);
}

function header(profile: LocaleProfile): string {
  return (
    "中文语境增强（" +
    profile +
    "）：面向 Claude / GPT / Gemini 等国外模型，修正中文技术表达里几类具体错位。下文为建议性约束，不强制替换任何代码内容。"
  );
}

const LAYOUT_RULES = [
  "代码与排版硬规则（违反会导致编译失败或格式错误）：",
  "1. 代码块内一律半角：字符串引号必须是 " + '"' + " 或 '，禁止中文引号 “ ” ‘ ’。",
  "2. 代码中的括号、逗号、分号、冒号必须半角 ( ) , ; :。",
  "3. 中英混排时，中文与英文/数字之间加一个半角空格，如「使用 React 18 开发」；但代码标识符、文件路径、命令行内部不加空格。",
  "4. 标点：正文用中文全角标点（，。；：），代码与命令行用半角。",
  "5. 日期统一 YYYY-MM-DD。",
  "6. 文件路径用正斜杠 /；Windows 路径在命令行示例里按需保留反斜杠。",
].join("\n");

const COMMENT_RULES_STRICT = [
  "中文注释与文档（严格）：",
  "- 注释说「为什么」而非「做了什么」；避免翻译腔（「被用来去」「这个的那个」「进行一个…的操作」）。",
  "- 技术文档先给结论再给细节；能用表格的不用长段落。",
  "- 不确定的地方明确写「未验证」，不用模糊表述掩盖；这一条与工程纪律一致。",
].join("\n");

const COMMENT_RULES_STANDARD = [
  "中文注释与文档：",
  "- 注释说「为什么」而非「做了什么」；避免翻译腔（「被用来去」「进行一个…的操作」）。",
  "- 写「缓存结果，避免重复请求」，不要写「这个函数被用来去进行缓存的操作」。",
].join("\n");

const GLOSSARY_TITLE = "术语对照（仅供措辞参考，不强制替换代码内容）：";
const TRUNCATION_NOTE = "\n…（因本轮回填预算上限已截断，完整配置已保存）";

function glossaryBlock(overrides: Record<string, string>): { block: string; truncated: number } {
  const terms = new Set<string>();
  const rows: string[] = [];
  for (const [term, chinese, note] of LOCALE_GLOSSARY) {
    terms.add(term);
    const rendering = Object.prototype.hasOwnProperty.call(overrides, term) ? overrides[term] : chinese;
    rows.push("- " + term + " → " + rendering + (note ? "（" + note + "）" : ""));
  }
  const added: string[] = [];
  for (const key of Object.keys(overrides)) {
    if (!terms.has(key)) added.push("- " + key + " → " + overrides[key]);
  }
  // Lengths are summed rather than re-joined: one line is dropped per step.
  let length = GLOSSARY_TITLE.length;
  for (const line of rows) length += 1 + line.length;
  for (const line of added) length += 1 + line.length;
  let truncated = 0;
  while (length > LOCALE_LIMITS.glossaryBlock && added.length > 0) {
    length -= 1 + (added.pop() as string).length;
    truncated++;
  }
  while (length > LOCALE_LIMITS.glossaryBlock && rows.length > 0) {
    length -= 1 + (rows.pop() as string).length;
    truncated++;
  }
  return { block: [GLOSSARY_TITLE, ...rows, ...added].join("\n"), truncated };
}

export function buildLocaleEnhancement(input: unknown): LocaleEnhancementResult {
  const config = normalizeLocaleEnhancementConfig(input);
  if (config.profile === "off") {
    return { active: false, prompt: "", charCount: 0, tokenEstimate: 0, omittedStacks: [], truncatedGlossary: 0 };
  }
  const core = [
    header(config.profile),
    LAYOUT_RULES,
    config.profile === "strict" ? COMMENT_RULES_STRICT : COMMENT_RULES_STANDARD,
  ];
  const glossary = glossaryBlock(config.glossaryOverrides);
  let running = glossary.block.length + 1;
  for (const part of core) running += part.length + 1;
  const notes: string[] = [];
  const omitted: LocaleStackId[] = [];
  for (const id of LOCALE_STACK_PRIORITY) {
    if (config.stacks.indexOf(id) < 0) continue;
    const note = LOCALE_STACK_NOTES[id];
    if (running + note.length + 1 + LOCALE_LIMITS.omissionReserve <= LOCALE_LIMITS.prompt) {
      notes.push(note);
      running += note.length + 1;
    } else {
      omitted.push(id);
    }
  }
  let prompt = [...core, glossary.block, ...notes].join("\n\n");
  if (omitted.length > 0) {
    prompt +=
      "\n（完整配置已保存；因本轮回填预算上限 " +
      LOCALE_LIMITS.prompt +
      " 字符，以下技术栈未注入本轮：" +
      omitted.join("、") +
      "）";
  }
  if (glossary.truncated > 0) {
    prompt +=
      "\n（完整配置已保存；本轮回填受 " +
      LOCALE_LIMITS.prompt +
      " 字符预算限制，术语表省略了 " +
      glossary.truncated +
      " 条增补）";
  }
  if (prompt.length > LOCALE_LIMITS.prompt) {
    prompt = prompt.slice(0, LOCALE_LIMITS.prompt - TRUNCATION_NOTE.length) + TRUNCATION_NOTE;
  }
  return {
    active: true,
    prompt,
    charCount: localeCharCount(prompt),
    tokenEstimate: estimateLocaleTokens(prompt),
    omittedStacks: omitted,
    truncatedGlossary: glossary.truncated,
  };
}

export interface LocaleMessage {
  role: string;
  content: unknown;
  [member: string]: unknown;
}

// The messages to send with the block in the system message. The input list and its
// messages are never modified, so the conversation history stays free of the block.
export function projectLocaleMessages<M extends LocaleMessage>(
  providerId: string,
  model: string,
  messages: readonly M[],
  config: unknown,
): M[] {
  if (!shouldEnhance(providerId, model, config)) return messages.slice();
  const prompt = buildLocaleEnhancement(config).prompt;
  if (prompt === "") return messages.slice();
  const at = messages.findIndex((m) => m.role === "system");
  if (at < 0) return [{ role: "system", content: prompt } as M, ...messages];
  const system = messages[at] as M;
  const content = Array.isArray(system.content)
    ? [...system.content, { type: "text", text: prompt }]
    : (typeof system.content === "string" ? system.content : "") + "\n\n" + prompt;
  const projected = messages.slice();
  projected[at] = { ...system, content };
  return projected;
}

// Slash commands: short names that stand for prepared prompts, built in or defined by the
// user in the agent settings. Shared by the desktop composer and the console chat.
import { getAgentSettings, type AgentSettings } from "../storage/agentSettings";
import { initializeNativeCore } from "./nativeCore";

export interface SlashCommand {
  name: string;
  description: string;
  prompt: string;
  source: "built-in" | "user";
  kind?: "action";
}

export interface SlashExpansion {
  display: string;
  expanded: string;
  args: string;
  command?: SlashCommand;
  error?: string;
}

export const ARGUMENTS_MARKER = "$ARGUMENTS";
export const NO_ARGUMENTS_TEXT = "（未提供额外说明）";
export const MSG_BAD_SLASH_FORMAT = "斜杠命令格式无效";
export const MSG_UNKNOWN_SLASH = "未知或已停用的斜杠命令：/";

export const BUILT_IN_COMMANDS: readonly SlashCommand[] = Object.freeze([
  {
    name: "explain",
    description: "分析并解释当前项目",
    prompt: "读取当前工作区的结构和关键文件，解释项目用途、技术栈、主要模块、启动方式和重要约束。",
    source: "built-in",
  },
  {
    name: "fix",
    description: "定位并修复问题",
    prompt: "定位下面问题的根因，实施最小且完整的修复，并运行与风险匹配的验证：\n$ARGUMENTS",
    source: "built-in",
  },
  {
    name: "test",
    description: "补充并运行测试",
    prompt: "识别与下面目标相关的测试缺口，补充或修复测试，并运行最相关的测试集：\n$ARGUMENTS",
    source: "built-in",
  },
  {
    name: "review",
    description: "审查未提交变更",
    prompt:
      "审查当前工作区未提交变更，优先指出会导致错误、回归、安全问题或缺少测试的具体问题；如未发现问题，明确说明剩余风险。\n$ARGUMENTS",
    source: "built-in",
  },
  {
    name: "commit",
    description: "验证并提交当前变更",
    prompt:
      "检查当前工作区变更，运行必要验证；只有确认变更一致且验证通过后，才创建一个描述准确的 Git 提交。不要推送。\n$ARGUMENTS",
    source: "built-in",
  },
  {
    name: "init",
    description: "生成项目 Agent 说明",
    prompt:
      "分析当前项目，并创建或更新根目录 AGENTS.md：记录项目结构、开发命令、测试方式、代码规范和 Agent 必须遵守的约束。保留已有且仍有效的内容。",
    source: "built-in",
  },
  {
    name: "compact",
    description: "压缩当前会话上下文",
    prompt: "把较早的对话压缩成一份摘要，保留最近几轮原文。可以附加关注点，例如“重点保留数据库迁移相关的决定”。",
    source: "built-in",
    kind: "action",
  },
] as SlashCommand[]);

const SLASH_PATTERN = /^\/([A-Za-z0-9_-]+)(?:\s+([\s\S]*))?$/;

export function normalizeName(name: string): string {
  return name.trim().replace(/^\/+/, "").toLowerCase();
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function listSlashCommands(settings: AgentSettings = getAgentSettings()): SlashCommand[] {
  if (settings.commandsEnabled === false) return [];
  const user: SlashCommand[] = [];
  const stored = Array.isArray(settings.userCommands) ? settings.userCommands : [];
  for (const entry of stored) {
    if (typeof entry !== "object" || entry === null) continue;
    const c = entry as Record<string, unknown>;
    const name = normalizeName(text(c.name));
    const prompt = text(c.prompt);
    if (c.enabled !== true || name === "" || prompt.trim() === "") continue;
    user.push({ name, description: text(c.description) || "用户自定义命令", prompt, source: "user" });
  }
  const taken = new Set(user.map((c) => c.name));
  const builtIns = BUILT_IN_COMMANDS.filter((c) => !taken.has(c.name)).map((c) => ({ ...c }));
  return [...user, ...builtIns];
}

export function expandSlashCommand(input: string, settings: AgentSettings = getAgentSettings()): SlashExpansion {
  const display = input.trim();
  if (!display.startsWith("/")) return { display, expanded: display, args: "" };
  const match = SLASH_PATTERN.exec(display);
  if (!match) return { display, expanded: display, args: "", error: MSG_BAD_SLASH_FORMAT };
  const name = normalizeName(match[1]);
  const args = (match[2] ?? "").trim();
  const command = listSlashCommands(settings).find((c) => c.name === name);
  if (!command) return { display, expanded: display, args, error: MSG_UNKNOWN_SLASH + name };
  if (command.kind === "action") return { display, expanded: display, args, command };
  const expanded = command.prompt.includes(ARGUMENTS_MARKER)
    ? command.prompt.split(ARGUMENTS_MARKER).join(args === "" ? NO_ARGUMENTS_TEXT : args)
    : command.prompt.trim() + (args === "" ? "" : "\n\n补充要求：\n" + args);
  return { display, expanded, args, command };
}

export interface ChatCommandEntry {
  name: string;
  description: string;
  kind: string;
}

// The list behind the console chat's "/help". Reads the store but never writes it, so
// nothing is flushed afterwards.
export async function nativeChatCommands(): Promise<ChatCommandEntry[]> {
  await initializeNativeCore();
  return listSlashCommands().map((c) => ({ name: c.name, description: c.description, kind: c.kind ?? "prompt" }));
}

// The agent settings: one JSON record in the persistent store holding what the user
// configures about how the agent works. `getAgentSettings` normalises every member on
// each call so that an old, partial or damaged record never stops a run, and never
// writes the record back; the settings window saves it with `saveAgentSettings`.
// Secrets typed into the settings live in the credential store: `loadAgentSettingsSecrets`
// (called once after the store bridge is hydrated) fetches them so that the synchronous
// reader can supply them.

import { hasInvokeBackend, invokeNative } from "../native/invoke";
import { setApiKey } from "./keyring";
import { type OutputStyle, normalizeOutputStyles } from "./outputStyles";
import { persistentGetItem, persistentSetItem } from "./persistentKv";
import {
  AGENT_SETTINGS_KEY,
  type SettingsSecrets,
  loadSettingsSecrets,
  overlaySettingsSecrets,
  rememberSettingsSecrets,
} from "./settingsSecrets";

export { AGENT_SETTINGS_KEY };

// Credential entry of the web search key (a provider-key entry under its own reserved id,
// so the desktop and headless key commands reach it).
export const WEB_SEARCH_CREDENTIAL_ID = "web-search";

export type WebSearchProvider = "tavily" | "brave" | "serper" | "searxng" | "custom";
export type HookKind = "command" | "http" | "mcp_tool" | "prompt" | "agent";

export type SettingsEntry = Record<string, unknown> & { id?: string };

export interface McpServerSettings extends SettingsEntry {
  connectorId?: string;
  env: string;
  headers: string;
  authMode: "oauth" | "headers";
  oauthClientId: string;
  oauthScopes: string;
  autoConnect: boolean;
}

export interface CustomAgentSettings extends SettingsEntry {
  expertId?: string;
  providerId: string;
  model: string;
  reasoningLevel: string;
  allowedTools: unknown[];
  skillIds: unknown[];
  mcpServerIds: unknown[];
  subagentEnabled: boolean;
  subagentMaxRounds: number;
}

export interface HookSettings extends SettingsEntry {
  kind: HookKind;
  httpMethod: string;
  httpHeaders: string;
  mcpServerId: string;
  mcpToolName: string;
  mcpArguments: string;
  promptText: string;
  agentProfileId: string;
  timeoutSeconds: number;
  failurePolicy: "block" | "continue";
}

export interface LanguageServerSettings extends SettingsEntry {
  name: unknown;
  extensions: unknown;
  command: unknown;
  args: unknown;
  enabled: unknown;
}

export interface AgentSettings {
  [member: string]: unknown;
  executionRoundBudget: number;
  fileReadCacheEnabled: boolean;
  readOnlyOutputReuseEnabled: boolean;
  autoVerifyAfterEdits: boolean;
  skillsEnabled: boolean;
  autoDiscoverSkills: boolean;
  projectRulesEnabled: boolean;
  userSkills: unknown[];
  commandsEnabled: boolean;
  userCommands: unknown[];
  customAgents: CustomAgentSettings[];
  hooksEnabled: boolean;
  hooks: HookSettings[];
  mcpServers: McpServerSettings[];
  languageServers: LanguageServerSettings[];
  webSearchEnabled: boolean;
  webSearchProvider: WebSearchProvider;
  webSearchApiKey: string;
  webSearchEndpoint: string;
  outputStyleId: string;
  customOutputStyles: OutputStyle[];
}

export function defaultAgentSettings(): AgentSettings {
  return {
    executionRoundBudget: 40,
    fileReadCacheEnabled: true,
    readOnlyOutputReuseEnabled: true,
    autoVerifyAfterEdits: true,
    skillsEnabled: true,
    autoDiscoverSkills: true,
    projectRulesEnabled: true,
    userSkills: [],
    commandsEnabled: true,
    userCommands: [],
    customAgents: [],
    hooksEnabled: false,
    hooks: [],
    mcpServers: [],
    languageServers: [],
    webSearchEnabled: false,
    webSearchProvider: "tavily",
    webSearchApiKey: "",
    webSearchEndpoint: "",
    outputStyleId: "default",
    customOutputStyles: [],
  };
}

export const HOOK_EVENT_LABELS: Readonly<Record<string, string>> = {
  task_start: "任务开始",
  user_prompt_submit: "用户提交输入",
  before_tool: "工具执行前",
  after_tool: "工具执行后",
  permission_request: "权限审批时",
  task_complete: "任务完成",
  task_error: "任务失败",
  subagent_stop: "子 Agent 结束",
  pre_compact: "上下文压缩前",
  session_end: "会话结束",
};

export const HOOK_KIND_LABELS: Readonly<Record<HookKind, string>> = {
  command: "工作区命令",
  http: "HTTP 请求",
  mcp_tool: "MCP 工具",
  prompt: "注入提示",
  agent: "子 Agent 评估",
};

const WEB_SEARCH_PROVIDERS: readonly string[] = ["tavily", "brave", "serper", "searxng", "custom"];
const HOOK_KINDS: readonly string[] = ["http", "mcp_tool", "prompt", "agent"];
const BOOLEAN_MEMBERS = [
  "autoVerifyAfterEdits",
  "skillsEnabled",
  "autoDiscoverSkills",
  "projectRulesEnabled",
  "commandsEnabled",
  "hooksEnabled",
  "webSearchEnabled",
] as const;

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && isFinite(value);
}

export function normalizeExecutionRoundBudget(value: unknown): number {
  return isFiniteNumber(value) ? clamp(Math.floor(value), 1, 200) : 40;
}

export function clampSubagentRounds(value: unknown): number {
  return isFiniteNumber(value) ? clamp(Math.floor(value), 1, 8) : 4;
}

export function normalizeHookKind(value: unknown): HookKind {
  return typeof value === "string" && HOOK_KINDS.indexOf(value) >= 0 ? (value as HookKind) : "command";
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function orDefault<T>(value: unknown, fallback: T): unknown {
  return value === null || value === undefined ? fallback : value;
}

function stringOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

function trimmedOrAbsent(entry: Record<string, unknown>, member: string): void {
  const value = entry[member];
  if (typeof value === "string" && value.trim() !== "") entry[member] = value.trim();
  else delete entry[member];
}

// Lists keep their entries' unknown members; entries that are not objects are dropped.
function entries(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.filter(isRecord).map((entry) => ({ ...entry })) : [];
}

function normalizeMcpServer(entry: Record<string, unknown>): McpServerSettings {
  trimmedOrAbsent(entry, "connectorId");
  entry.env = orDefault(entry.env, "");
  entry.headers = orDefault(entry.headers, "");
  entry.authMode = entry.authMode === "oauth" ? "oauth" : "headers";
  entry.oauthClientId = orDefault(entry.oauthClientId, "");
  entry.oauthScopes = orDefault(entry.oauthScopes, "");
  entry.autoConnect = orDefault(entry.autoConnect, false);
  return entry as McpServerSettings;
}

function normalizeCustomAgent(entry: Record<string, unknown>): CustomAgentSettings {
  trimmedOrAbsent(entry, "expertId");
  entry.providerId = orDefault(entry.providerId, "");
  entry.model = orDefault(entry.model, "");
  entry.reasoningLevel = orDefault(entry.reasoningLevel, "inherit");
  entry.allowedTools = orDefault(entry.allowedTools, []);
  entry.skillIds = orDefault(entry.skillIds, []);
  entry.mcpServerIds = orDefault(entry.mcpServerIds, []);
  entry.subagentEnabled = entry.subagentEnabled === true;
  entry.subagentMaxRounds = clampSubagentRounds(entry.subagentMaxRounds);
  return entry as CustomAgentSettings;
}

function normalizeHook(entry: Record<string, unknown>): HookSettings {
  entry.kind = normalizeHookKind(entry.kind);
  const method = entry.httpMethod;
  entry.httpMethod = typeof method === "string" && method !== "" ? method.toUpperCase() : "POST";
  entry.httpHeaders = orDefault(entry.httpHeaders, "");
  for (const member of ["mcpServerId", "mcpToolName", "mcpArguments", "promptText", "agentProfileId"]) {
    entry[member] = stringOr(entry[member], "");
  }
  const seconds = Number(entry.timeoutSeconds);
  entry.timeoutSeconds = clamp(seconds === 0 || isNaN(seconds) ? 30 : seconds, 1, 600);
  entry.failurePolicy = entry.failurePolicy === "block" ? "block" : "continue";
  return entry as HookSettings;
}

function normalizeLanguageServer(entry: Record<string, unknown>): LanguageServerSettings {
  entry.name = orDefault(entry.name, "语言服务器");
  entry.extensions = orDefault(entry.extensions, "");
  entry.command = orDefault(entry.command, "");
  entry.args = orDefault(entry.args, "");
  entry.enabled = orDefault(entry.enabled, false);
  return entry as LanguageServerSettings;
}

// The normalised settings of a parsed record (anything that is not an object gives the
// defaults). Unknown members of the record and of its entries are carried unchanged.
export function normalizeAgentSettings(stored: unknown): AgentSettings {
  const settings = defaultAgentSettings();
  if (!isRecord(stored)) return settings;
  for (const name of Object.keys(stored)) {
    if (name !== "__proto__") settings[name] = stored[name];
  }
  const d = defaultAgentSettings();
  settings.executionRoundBudget = normalizeExecutionRoundBudget(stored.executionRoundBudget);
  settings.fileReadCacheEnabled = stored.fileReadCacheEnabled !== false;
  settings.readOnlyOutputReuseEnabled = stored.readOnlyOutputReuseEnabled !== false;
  for (const member of BOOLEAN_MEMBERS) {
    // A kept member of the wrong type would change behaviour by its truthiness.
    if (typeof settings[member] !== "boolean") settings[member] = d[member];
  }
  settings.userSkills = Array.isArray(stored.userSkills) ? stored.userSkills : [];
  settings.userCommands = Array.isArray(stored.userCommands) ? stored.userCommands : [];
  settings.customAgents = entries(stored.customAgents).map(normalizeCustomAgent);
  settings.hooks = entries(stored.hooks).map(normalizeHook);
  settings.mcpServers = entries(stored.mcpServers).map(normalizeMcpServer);
  settings.languageServers = entries(stored.languageServers).map(normalizeLanguageServer);
  const provider = stored.webSearchProvider;
  settings.webSearchProvider =
    typeof provider === "string" && WEB_SEARCH_PROVIDERS.indexOf(provider) >= 0
      ? (provider as WebSearchProvider)
      : "tavily";
  settings.webSearchApiKey = stringOr(stored.webSearchApiKey, "");
  settings.webSearchEndpoint = stringOr(stored.webSearchEndpoint, "");
  const style = stored.outputStyleId;
  settings.outputStyleId = typeof style === "string" && style.trim() !== "" ? style.trim() : "default";
  settings.customOutputStyles = normalizeOutputStyles(stored.customOutputStyles);
  return settings;
}

interface LoadedSecrets {
  loaded: boolean;
  webSearchApiKey: string;
  entries: SettingsSecrets;
}

const secrets: LoadedSecrets = { loaded: false, webSearchApiKey: "", entries: new Map() };

function readStoredRecord(): unknown {
  try {
    const text = persistentGetItem(AGENT_SETTINGS_KEY);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

// The normalised settings; never fails and never writes the record back.
export function getAgentSettings(): AgentSettings {
  let settings: AgentSettings;
  try {
    settings = normalizeAgentSettings(readStoredRecord());
    overlaySettingsSecrets(settings, secrets.entries);
  } catch {
    settings = defaultAgentSettings();
  }
  // A key an older record still holds is used until the window moves it.
  if (secrets.webSearchApiKey !== "") settings.webSearchApiKey = secrets.webSearchApiKey;
  return settings;
}

// Fetches the secrets kept out of the record. Reading settings never fails, so a secret
// that cannot be read stays empty.
export async function loadAgentSettingsSecrets(): Promise<void> {
  if (!hasInvokeBackend()) return;
  const invoke = (command: string, args: object) => invokeNative(command, args);
  try {
    const key = await invokeNative<unknown>("get_api_key", { providerId: WEB_SEARCH_CREDENTIAL_ID });
    secrets.webSearchApiKey = typeof key === "string" ? key : "";
  } catch {
    secrets.webSearchApiKey = "";
  }
  secrets.entries = await loadSettingsSecrets(readStoredRecord(), invoke);
  secrets.loaded = true;
}

// Forgets the loaded secrets (a new run or a test starts afresh).
export function resetAgentSettingsSecrets(): void {
  secrets.loaded = false;
  secrets.webSearchApiKey = "";
  secrets.entries = new Map();
}

// Window only. Stores the record (the web search key goes to the credential store, the
// other secrets are moved out by the store bridge before the record reaches the disk)
// and announces it with the page event "quelvarin:agent-settings".
export async function saveAgentSettings(settings: Record<string, unknown>): Promise<void> {
  const record: Record<string, unknown> = { ...settings };
  record.fileReadCacheEnabled = settings.fileReadCacheEnabled !== false;
  record.readOnlyOutputReuseEnabled = settings.readOnlyOutputReuseEnabled !== false;
  record.executionRoundBudget = normalizeExecutionRoundBudget(settings.executionRoundBudget);
  const webKey = stringOr(settings.webSearchApiKey, "");
  delete record.webSearchApiKey;
  if (webKey !== "" && webKey !== secrets.webSearchApiKey) {
    await setApiKey(WEB_SEARCH_CREDENTIAL_ID, webKey);
    secrets.webSearchApiKey = webKey;
  } else if (webKey === "" && secrets.loaded && secrets.webSearchApiKey !== "") {
    await setApiKey(WEB_SEARCH_CREDENTIAL_ID, "");
    secrets.webSearchApiKey = "";
  }
  if (hasInvokeBackend()) {
    await rememberSettingsSecrets(record, secrets.entries, (command, args) => invokeNative(command, args));
  }
  persistentSetItem(AGENT_SETTINGS_KEY, JSON.stringify(record));
  const g = globalThis as {
    dispatchEvent?: (event: Event) => boolean;
    CustomEvent?: new (type: string, init: { detail: unknown }) => Event;
  };
  if (typeof g.dispatchEvent === "function" && typeof g.CustomEvent === "function") {
    g.dispatchEvent(new g.CustomEvent("quelvarin:agent-settings", { detail: settings }));
  }
}

function nonBlank(value: unknown): boolean {
  return typeof value === "string" && value.trim() !== "";
}

// Whether a hook is complete enough to run; incomplete ones are skipped without an error.
export function isHookConfigured(hook: Record<string, unknown>): boolean {
  switch (normalizeHookKind(hook.kind)) {
    case "http":
      return nonBlank(hook.command);
    case "mcp_tool":
      return nonBlank(hook.mcpServerId) && nonBlank(hook.mcpToolName);
    case "prompt":
      return nonBlank(hook.promptText);
    case "agent":
      return nonBlank(hook.agentProfileId);
    default:
      return nonBlank(hook.command);
  }
}

export type SettingsList = "mcpServers" | "languageServers" | "userSkills" | "userCommands" | "customAgents" | "hooks";

const NEW_ENTRIES: Record<SettingsList, [string, () => Record<string, unknown>]> = {
  mcpServers: [
    "mcp-",
    () => ({
      name: "新 MCP Server",
      transport: "stdio",
      endpoint: "",
      args: "",
      env: "",
      headers: "",
      authMode: "headers",
      oauthClientId: "",
      oauthScopes: "",
      enabled: true,
      autoConnect: false,
    }),
  ],
  languageServers: [
    "lsp-",
    () => ({ name: "新语言服务器", extensions: "", command: "", args: "", enabled: false }),
  ],
  userSkills: ["skill-", () => ({ name: "新 Skill", description: "", instructions: "", enabled: true })],
  userCommands: ["command-", () => ({ name: "command", description: "", prompt: "", enabled: true })],
  customAgents: [
    "agent-",
    () => ({
      name: "新 Agent",
      description: "",
      instructions: "",
      providerId: "",
      model: "",
      reasoningLevel: "inherit",
      allowedTools: [],
      skillIds: [],
      mcpServerIds: [],
      enabled: true,
      subagentEnabled: false,
      subagentMaxRounds: 4,
    }),
  ],
  hooks: [
    "hook-",
    () => ({
      name: "新 Hook",
      event: "task_complete",
      kind: "command",
      command: "",
      httpMethod: "POST",
      httpHeaders: "",
      mcpServerId: "",
      mcpToolName: "",
      mcpArguments: "",
      promptText: "",
      agentProfileId: "",
      timeoutSeconds: 30,
      failurePolicy: "continue",
      enabled: false,
    }),
  ],
};

function randomBase36(count: number): string {
  let out = "";
  for (let i = 0; i < count; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}

// A new entry for one of the settings lists, as the settings window creates it.
export function createSettingsEntry(list: SettingsList, now = Date.now()): SettingsEntry {
  const [prefix, members] = NEW_ENTRIES[list];
  return { id: prefix + String(now) + "-" + randomBase36(5), ...members() };
}

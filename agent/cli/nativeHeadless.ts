// The door of the command-line entries into the bundle: a native run's request text
// becomes one headless turn with the stored model preferences and session list, and the
// script-side store mirror is opened before and saved after every native call.
import { throwIfAborted } from "../loop/abort";
import { getStopFailureContext, getStopFollowupFailures, getStopUnconfirmed, parseGitStopFailure, stopFollowupFailure } from "../loop/taskOutcome";
import { invokeNative } from "../native/invoke";
import { getAgentSettings } from "../storage/agentSettings";
import {
  compareExchangePersistentItem,
  flushPersistentKv,
  hydratePersistentKv,
  persistenceIssues,
  persistentGetItem,
  readPersistentItem,
} from "../storage/persistentKv";
import { formatProjectInstructions, readProjectInstructions } from "../workspace/instructions";
import {
  errorMessage,
  executeHeadless,
  parseHeadlessRequest,
  type ExecuteHeadlessOptions,
  type HeadlessEvent,
  type HeadlessResult,
} from "./headless";
import { createHeadlessSession, type HeadlessSession } from "./headlessSession";
import { deepCopy, isPlainObject } from "./records";

export const PREFS_KEY = "quelvarin.prefs.v1";
export const SESSIONS_KEY = "quelvarin.sessions";
const SESSION_SAVE_ATTEMPTS = 4;
const NOT_CONFIGURED = "未配置供应商或模型，请先在模型中心完成配置";
const FLUSH_NOTE = "；原生存储收尾刷新失败，不能确认执行记录已落盘";

export interface NativeHeadlessOptions {
  signal?: AbortSignal;
  onEvent?: (event: HeadlessEvent) => void;
  sessionId?: string;
  slashCommands?: boolean;
  providerId?: string;
  model?: string;
  onApprovalRequest?: ExecuteHeadlessOptions["onApprovalRequest"];
}

// What a slash command becomes: a prompt to run, or an action of the session.
export interface SlashExpansion {
  prompt?: string;
  action?: string;
  args?: string;
}

export interface CompactionPlan {
  worthwhile: boolean;
  keep: number;
}

export interface CompactionOutcome {
  session: HeadlessSession;
  dropped: number;
}

// The session layer of the command line: reading a stored session, expanding slash
// commands and compacting. The console chat registers its own; until then a request
// that needs one fails as an unreadable session.
export interface NativeSessionServices {
  readSession(sessionId: string): Promise<HeadlessSession>;
  expandSlashCommand(prompt: string, session: HeadlessSession | undefined): Promise<SlashExpansion>;
  planCompaction(session: HeadlessSession): CompactionPlan;
  compactSession(
    session: HeadlessSession,
    options: { providerId: string; model: string; apiKey: string; focus: string; signal?: AbortSignal },
  ): Promise<CompactionOutcome>;
}

let sessionServices: Partial<NativeSessionServices> = {};

export function setNativeSessionServices(services: Partial<NativeSessionServices>): void {
  sessionServices = { ...services };
}

function required<K extends keyof NativeSessionServices>(name: K): NativeSessionServices[K] {
  const service = sessionServices[name];
  if (!service) throw new Error("");
  return service as NativeSessionServices[K];
}



function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function messageOr(error: unknown, fallback: string): string {
  const message = error === undefined || error === null ? "" : errorMessage(error);
  return message === "" ? fallback : message;
}

function failure(exitCode: number, message: string): HeadlessResult {
  return { success: false, exitCode, text: message, payload: { success: false, exitCode, error: message } };
}

export function isStopUnconfirmedResult(result: HeadlessResult | undefined): boolean {
  if (!result || result.success !== false || !isPlainObject(result.payload)) return false;
  return result.payload.failureKind === "stop_unconfirmed" && parseGitStopFailure(result.payload.stopFailure) !== undefined;
}

// Records a later failure of a stage on an unconfirmed-stop result; the first of each
// stage wins.
function addFollowup(result: HeadlessResult, stage: string, error: unknown): void {
  const payload = result.payload;
  const known = Array.isArray(payload.stopFollowupFailures) ? (deepCopy(payload.stopFollowupFailures) as { stage?: unknown }[]) : [];
  if (!known.some((entry) => isPlainObject(entry) && entry.stage === stage)) known.push(stopFollowupFailure(stage, error));
  payload.stopFollowupFailures = known;
  result.success = false;
  result.exitCode = 6;
  payload.success = false;
  payload.exitCode = 6;
}

// Opening and closing the store mirror is shared with every command-line script.
export { flushNativeCore, initializeNativeCore } from "./nativeCore";
import { flushNativeCore, initializeNativeCore } from "./nativeCore";

export async function persistNativeSession(session: HeadlessSession): Promise<void> {
  let current = await readPersistentItem(SESSIONS_KEY);
  for (let attempt = 0; attempt < SESSION_SAVE_ATTEMPTS; attempt++) {
    const stored: unknown = current === null ? { work: [] } : JSON.parse(current);
    if (!isPlainObject(stored)) throw new Error("会话存储格式无效，拒绝覆盖已有数据");
    if (stored.work !== undefined && !Array.isArray(stored.work)) throw new Error("工作会话列表格式无效，拒绝覆盖已有数据");
    const list = Array.isArray(stored.work) ? (stored.work as unknown[]).slice() : [];
    const index = list.findIndex((entry) => isPlainObject(entry) && entry.id === session.id);
    const old = index >= 0 ? (list[index] as Record<string, unknown>) : undefined;
    const now = new Date().toISOString();
    const createdAt = trimmed(session.createdAt) !== "" ? session.createdAt : old && trimmed(old.createdAt) !== "" ? old.createdAt : now;
    const entry = { ...deepCopy(session), createdAt, updatedAt: now };
    if (index >= 0) list[index] = entry;
    else list.push(entry);
    const swap = await compareExchangePersistentItem(SESSIONS_KEY, current, JSON.stringify({ ...stored, work: list }));
    if (swap.swapped) return;
    current = swap.currentValue;
  }
  throw new Error("会话保存发生并发冲突，重试后仍未保存");
}

function readModelPreferences(): { providerId: string; model: string } {
  const text = persistentGetItem(PREFS_KEY);
  const prefs: unknown = text === null ? {} : JSON.parse(text);
  if (!isPlainObject(prefs)) throw new Error("模型偏好格式无效");
  return { providerId: trimmed(prefs.providerId), model: trimmed(prefs.model) };
}

async function projectInstructionsFor(workspace: string): Promise<string> {
  if (!getAgentSettings().projectRulesEnabled) return "";
  return formatProjectInstructions(await readProjectInstructions(workspace));
}

export async function runNativeHeadless(requestText: string, options: NativeHeadlessOptions = {}): Promise<HeadlessResult> {
  const { signal, onEvent } = options;

  const finish = (result: HeadlessResult): HeadlessResult => {
    const event: HeadlessEvent = {
      type: "result",
      at: new Date().toISOString(),
      success: result.success,
      text: result.text,
      exitCode: result.exitCode,
    };
    if (!isStopUnconfirmedResult(result)) {
      if (onEvent) onEvent(event);
      return result;
    }
    event.payload = result.payload;
    try {
      if (onEvent) onEvent(deepCopy(event));
      result.payload.stopResultEventDelivered = onEvent !== undefined;
    } catch (error) {
      addFollowup(result, "result_event", error);
      result.payload.stopResultEventDelivered = false;
    }
    return result;
  };

  let request;
  try {
    request = parseHeadlessRequest(requestText);
  } catch (error) {
    return finish(failure(2, messageOr(error, "任务参数无效")));
  }

  let result: HeadlessResult | undefined;
  try {
    throwIfAborted(signal);
    await initializeNativeCore();

    let session: HeadlessSession | undefined;
    let focus: string | undefined;
    let early: HeadlessResult | undefined;
    try {
      if (options.sessionId !== undefined) session = await required("readSession")(options.sessionId);
      if (options.slashCommands) {
        let expansion: SlashExpansion;
        try {
          expansion = await required("expandSlashCommand")(request.prompt, session);
        } catch (error) {
          expansion = {};
          early = failure(2, messageOr(error, "无法恢复会话"));
        }
        if (!early && expansion.action !== undefined) {
          if (expansion.action !== "compact") early = failure(2, "未支持的会话动作命令");
          else if (!session) early = failure(2, "请先开始或恢复一个会话再压缩");
          else {
            createHeadlessSession(request, session);
            if (!required("planCompaction")(session).worthwhile) early = failure(2, "当前会话没有足够的早期消息可以压缩");
            else focus = expansion.args ?? "";
          }
        } else if (!early && typeof expansion.prompt === "string") {
          request = { ...request, prompt: expansion.prompt };
        }
      }
    } catch (error) {
      early = failure(2, messageOr(error, "无法恢复会话"));
    }

    if (early) {
      result = early;
    } else {
      const prefs = readModelPreferences();
      const providerId = trimmed(options.providerId) !== "" ? trimmed(options.providerId) : prefs.providerId;
      const model = request.model ?? (trimmed(options.model) !== "" ? trimmed(options.model) : prefs.model);
      if (providerId === "" || model === "") {
        result = failure(3, NOT_CONFIGURED);
      } else if (focus !== undefined && session) {
        const key = await invokeNative<unknown>("get_api_key", { providerId });
        if (typeof key !== "string" || key === "") {
          result = failure(3, "压缩所需供应商凭据缺失");
        } else {
          const plan = required("planCompaction")(session);
          const compacted = await required("compactSession")(session, { providerId, model, apiKey: key, focus, signal });
          const message = "已压缩 " + compacted.dropped + " 条历史消息，保留最近 " + plan.keep + " 条原文";
          if (onEvent) onEvent({ type: "notice", at: new Date().toISOString(), message });
          result = {
            success: true,
            exitCode: 0,
            text: message,
            payload: { success: true, exitCode: 0, session: compacted.session },
          };
        }
      } else {
        const explicitModel = request.model ?? (trimmed(options.model) !== "" ? trimmed(options.model) : undefined);
        if (explicitModel !== undefined) request = { ...request, model: explicitModel };
        result = await executeHeadless(request, {
          projectInstructions: await projectInstructionsFor(request.workspace),
          session,
          signal,
          onApprovalRequest: options.onApprovalRequest,
          resolveModel: () => ({ providerId, model }),
          persistSession: persistNativeSession,
          onEvent: (event) => {
            if (event.type !== "result" && onEvent) onEvent(event);
          },
        });
      }
    }
    await flushNativeCore();
  } catch (error) {
    if (result && isStopUnconfirmedResult(result)) {
      addFollowup(result, "session_persistence", error);
      result.text += FLUSH_NOTE;
      result.payload.error = result.text;
    } else {
      const stop = getStopUnconfirmed(error);
      const exitCode = stop ? 6 : signal?.aborted ? 5 : 6;
      const message = messageOr(error, "原生任务执行失败");
      result = failure(exitCode, message);
      if (stop) {
        Object.assign(result.payload, {
          failureKind: "stop_unconfirmed",
          stopFailure: stop,
          stopPrimaryError: message,
          stopContext: getStopFailureContext(error),
          stopFollowupFailures: getStopFollowupFailures(error),
        });
      }
    }
  }
  return finish(result);
}

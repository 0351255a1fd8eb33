// The agent engine bundle. Everything exported here becomes a member of the global
// `QuelvarinCore` in the embedded interpreter (and is importable by the web UI).
export const QUELVARIN_CORE_VERSION = "0.1.0";

export * from "./storage/persistentKv";
export * from "./storage/keyring";
export * from "./storage/credentialRedaction";
export * from "./storage/agentSettings";
export * from "./storage/outputStyles";
export * from "./storage/localeEnhancement";
export * from "./storage/localeEnhancementStore";
export * from "./storage/localeGlossary";
export * from "./storage/browserPreference";
export * from "./storage/reportIdentity";
export { normalizeWorkspacePath, workspacesOverlap } from "./loop/workspacePath";
export { createWorkspaceAdmission, workspaceAdmission } from "./workspace/workspaceAdmission";
export * from "./tools/index";
export { parseWorkspacePathInput } from "./workspace/workspacePreferences";
export { getRuntimeEnvironment } from "./workspace/workspace";
export * from "./workspace/instructions";
export * from "./providers/index";
export type { ToolCall } from "./providers";
export { execCommand, commandExists } from "./process/terminal";
export {
  startProcess,
  getProcessStatus,
  getProcessOutputDelta,
  stopProcess,
  writeProcessInput,
  resizeProcess,
  loadProcessRegistry,
} from "./process/processes";
export { describeCommand, registryReport, readRegistry } from "./process/processRegistry";
export { processOutputDelta, validateProcessOutputCursor, fingerprint } from "./process/processOutput";
export { parseCommandDiagnostics, parseCommandTestFailures } from "./symbols/diagnostics";
export * from "./providers/failoverPolicy";
export * from "./providers/providerCapability";
export * from "./providers/providerStats";
export * from "./providers/providerFailover";
export * from "./providers/providerProbe";
export * from "./providers/providerHealth";
export * from "./providers/usageLedger";
export * from "./providers/usageAccounting";
export * from "./providers/usageBudget";
export * from "./providers/taskUsageBudget";
export * from "./providers/chatFailover";
export { installChatBindings } from "./providers/chatBindings";
export * from "./loop/executionFailure";
export * from "./files/fs";
export * from "./files/attachments";
export { default as TEXT_EXTENSIONS } from "./files/textExtensions.json";
export * from "./providers/webContext";
export * from "./providers/webSearch";
import { installWebToolServices } from "./providers/webTools";
installWebToolServices();

export * from "./loop/index";
export { createCheckpoint } from "./git/checkpoints";
export * from "./cli/headless";
export * from "./cli/headlessSession";
export * from "./cli/turnAccounting";
export * from "./cli/nativeHeadless";
export type { ChatRequestOptions } from "./providers/chatFailover";

// Names that both the provider layer and the loop's structural copies define: the
// provider layer's types are the ones the bundle exports.
export type { ChatResult, FailoverEvent } from "./providers/chatFailover";
export type { RequestCompletedEvent } from "./providers/failoverPolicy";
export type { ChatContentPart, ChatMessage, ChatToolDefinition, TokenUsage, ToolExchange } from "./providers/index";
export type { FailoverAttempt } from "./providers/providerFailover";
export * from "./loop/contextWindow";
export * from "./loop/contextSummary";
export * from "./loop/sessionCompaction";
export * from "./loop/sessionTurn";
export { selectContinuation, type ContinuationState } from "./loop/continuation";
export { setCompactionServices, type CompactionServices } from "./loop/compactionModel";
export * from "./desktop/sessionFiles";
export { cliPreference, CLI_PREFERENCE_KEYS } from "./cli/cliPreference";
export { summarizeUsage } from "./cli/summarizeUsage";
export { cliUsage, nativeUsage } from "./cli/nativeUsage";
export { checkDevelopmentReadiness } from "./cli/checkDevelopmentReadiness";
export { nativeDoctor } from "./cli/nativeDoctor";
export { cliProvider, nativeProvider } from "./cli/nativeProvider";
export { cliMcp, nativeMcp } from "./cli/nativeMcp";
export { cliReview, nativeReview } from "./cli/nativeReview";
export { setCliServices } from "./cli/cliServices";
export * from "./providers/generationEndpoints";
export * from "./providers/generationTransport";
export * from "./providers/generationPipeline";
export * from "./providers/audioTranscription";
import { installGenerationServices } from "./providers/generationBindings";
installGenerationServices();
export * from "./providers/generationTools";
export * from "./cli/commands";
export { terminalApproval } from "./cli/terminalApproval";
export {
  readNativeSession,
  sanitizeSessionStorage,
  serializeSessionStorage,
  planSessionCompaction,
  compactSessionMessages,
  compactNativeSession,
  messageToText,
  SUMMARY_SYSTEM,
} from "./cli/nativeSessions";
// The session layer's records and history are the agent loop's and the command line's own
// names where both define one; the headless run's copies stay internal to it.
export { sessionHistory, type SessionTurn, type SessionTurnContext, type SessionTurnDependencies } from "./loop/sessionTurn";
export type { SlashExpansion } from "./cli/commands";
import { installSessionWiring } from "./cli/sessionWiring";
installSessionWiring();
export * from "./verification/index";

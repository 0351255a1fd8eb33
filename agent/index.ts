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
export * from "./loop/contextWindow";
export * from "./loop/contextSummary";
export * from "./loop/sessionCompaction";
export * from "./loop/sessionTurn";
export { selectContinuation, type ContinuationState } from "./loop/continuation";
export { setCompactionServices, type CompactionServices } from "./loop/compactionModel";
export * from "./desktop/sessionFiles";

// What the agent loop and the user interface use of the tool layer.
export type { JsonSchema, ToolCall, ToolDefinition, ToolResult } from "./types";
export { booleanProp, integerProp, numberProp, objectSchema, stringProp } from "./schema";
export {
  AGENT_TOOL_DEFINITIONS,
  GENERATION_TOOL_NAMES,
  HEADLESS_READ_ONLY_TOOLS,
  HEADLESS_WRITE_TOOLS,
  HIGH_RISK_TOOLS,
  READ_ONLY_TOOLS,
  REVIEW_CHANGES_TOOL,
  SUB_AGENT_DISPATCH_TOOL,
  isGenerationTool,
  isHighRiskTool,
  isMutatingCall,
  isReadOnlyCall,
  isReadOnlyTool,
  toolDefinitionsFor,
} from "./definitions";
export { describeTool } from "./describe";
export {
  ASSET_CHECKPOINT_MESSAGE,
  CHECKPOINT_FILE_TOOLS,
  FILE_EDITS,
  MCP_SERVER_SCOPED_TOOLS,
  NON_NATIVE_TOOL_CALL_MESSAGE,
  SCOPED_MUTATION_TOOLS,
  SCOPED_READS,
  WORKSPACE_FILE_MUTATION_TOOLS,
  assertAssetCheckpoint,
  assertNativeToolCalls,
  checkpointTargets,
  isClearlyNonVerificationCommand,
  isMcpServerAllowed,
  isToolAllowed,
  isVerificationCommand,
  mcpServerRefusal,
  parseCommandInvocation,
  requiresWorkspaceVerification,
  scopedMutationTarget,
  setGenerationTargets,
  tokenizeCommand,
  toolNotAllowedMessage,
} from "./commandPolicy";
export {
  captureTaskSnapshot,
  createRetryAttempt,
  guardedBinaryWriteReport,
  guardedTaskEdit,
  isGuardedEdit,
  planPaths,
  retryToolAllowed,
  verifyTaskSnapshot,
} from "./taskSafety";
export {
  FILE_WINDOW_CHARS,
  TOOL_RESULTS_PREAMBLE,
  fileReadWindow,
  formatToolResult,
  formatToolResults,
  setGenerationModelOutput,
} from "./toolOutput";
export { executeTool, resetToolServices, setToolServices, toolServices } from "./executeTool";
export type { ToolExecutionContext, ToolResultCacheLike, ToolServices } from "./executeTool";
export * from "./permissionPolicy";
export * from "./hooks";
export * from "./toolResultCache";
export * from "./editDiagnostics";
export { INDEX_OUTPUT_PROTOCOL, indexOutputText, splitIndexOutput } from "../codeindex/indexer";

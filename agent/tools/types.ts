// The tool layer's view of a model's tool call and of its outcome. `ToolCall` is the
// conversation model's type; until the providers module exports it, the tool layer keeps
// the least it needs here, structurally identical, so either can be passed.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: unknown };

export interface ToolCall {
  // The provider's call id, or a generated "native_tool_" id.
  id?: string;
  name: string;
  // Always a JSON object (never an array or scalar).
  arguments: JsonObject;
}

export interface ToolResult {
  success: boolean;
  // Present on success, and on a shell command that ran and failed or a refactoring batch
  // that was rolled back: the model must still see what happened.
  result?: unknown;
  // Present when `success` is false.
  error?: string;
  // Present only when a cancellation could not be confirmed.
  stopFailure?: unknown;
  stopContext?: unknown;
  stopFollowupFailures?: unknown;
}

// The JSON Schema subset the catalogue uses (the model-facing contract only).
export interface JsonSchema {
  type?: "object" | "string" | "integer" | "number" | "boolean" | "array";
  properties?: Record<string, JsonSchema>;
  required?: string[];
  additionalProperties?: boolean | JsonSchema;
  items?: JsonSchema;
  minItems?: number;
  maxItems?: number;
  maxLength?: number;
  minimum?: number;
  maximum?: number;
  enum?: string[];
  description?: string;
}

export interface ToolDefinition {
  name: string;
  description: string;
  inputSchema: JsonSchema;
}

export function isPlainObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (isPlainObject(error) && typeof error.message === "string") return error.message;
  return String(error);
}

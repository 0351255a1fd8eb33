// Builders for the tool schemas. Every tool schema forbids unknown arguments, so a model
// that invents a member gets a clear refusal from its provider instead of a silent no-op.
// The schemas are only the model-facing contract: the native side checks every path and
// limit again.
import type { JsonSchema } from "./types";

export function objectSchema(properties: Record<string, JsonSchema>, required: string[] = []): JsonSchema {
  const schema: JsonSchema = { type: "object", properties };
  if (required.length > 0) schema.required = required;
  schema.additionalProperties = false;
  return schema;
}

export function stringProp(description: string): JsonSchema {
  return { type: "string", description };
}

// Counts and result limits: always a whole number of 1 to 1000, whatever the name says.
export function numberProp(description: string): JsonSchema {
  return { type: "integer", minimum: 1, maximum: 1000, description };
}

export function integerProp(description: string, minimum: number, maximum: number): JsonSchema {
  return { type: "integer", minimum, maximum, description };
}

export function booleanProp(description: string): JsonSchema {
  return { type: "boolean", description };
}

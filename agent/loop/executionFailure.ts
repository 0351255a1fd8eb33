// The class of a failed run's error, which decides the headless exit code. The kind
// travels with the error object itself (a side table keyed by the object, so it never
// changes the message and disappears with the error).

import { isUsageBudgetStop } from "../providers/usageBudget";

export type ExecutionFailureKind = "internal" | "configuration" | "provider" | "stop_unconfirmed";

const kinds = new WeakMap<object, ExecutionFailureKind>();

export function markExecutionFailure<T>(error: T, kind: ExecutionFailureKind): T {
  if (typeof error === "object" && error !== null) kinds.set(error as unknown as object, kind);
  return error;
}

export function executionFailureKind(error: unknown): ExecutionFailureKind | undefined {
  return typeof error === "object" && error !== null ? kinds.get(error) : undefined;
}

// A reached usage budget stops the run as an incomplete task (1), never as a provider
// failure or an internal error.
export function executionFailureExitCode(error: unknown, signal?: AbortSignal): number {
  const kind = executionFailureKind(error);
  if (kind === "stop_unconfirmed") return 6;
  if (signal?.aborted) return 5;
  if (isUsageBudgetStop(error)) return 1;
  if (kind === "configuration") return 3;
  if (kind === "provider") return 4;
  return 6;
}

// Cancellation of a run: one abort signal reaches the model request, the running tool and
// the loop. A cancelled run throws the signal's reason, or an AbortError "Aborted" when
// the signal carries none (engines without `AbortSignal.reason`).
import { raceAbort } from "../providers/streamRead";

export function abortError(signal?: AbortSignal): unknown {
  const reason = signal ? (signal as AbortSignal & { reason?: unknown }).reason : undefined;
  if (reason !== undefined) return reason;
  const error = new Error("Aborted");
  error.name = "AbortError";
  return error;
}

export function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal && signal.aborted) throw abortError(signal);
}

export function isAborted(signal: AbortSignal | undefined): boolean {
  return !!signal && signal.aborted;
}

// Settles with `work`, or rejects with the abort error as soon as the signal aborts.
// The work itself goes on; its later outcome is ignored.
export function untilAborted<T>(work: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
  return raceAbort(work, signal, abortError);
}

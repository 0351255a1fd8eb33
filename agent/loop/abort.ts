// Cancellation of a run: one abort signal reaches the model request, the running tool and
// the loop. A cancelled run throws the signal's reason, or an AbortError "Aborted" when
// the signal carries none (engines without `AbortSignal.reason`).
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
  if (!signal) return work;
  if (signal.aborted) {
    work.catch(() => undefined);
    return Promise.reject(abortError(signal));
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError(signal));
    signal.addEventListener("abort", onAbort);
    work.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
      },
    );
  });
}

// The bounded body read used by every provider response reader: one `read()` raced
// against the caller's abort and an idle timer, so a peer that stops sending can never
// hold a request open.

export const STREAM_IDLE_TIMEOUT_MS = 90_000;
export const STREAM_IDLE_TIMEOUT_MESSAGE =
  "STREAM_IDLE_TIMEOUT: 模型连接连续 90 秒没有返回数据，请重试或检查供应商连接。";
export const REQUEST_CANCELLED = "Request cancelled";

// An error that callers recognise as an abort by its name.
export function abortError(message = REQUEST_CANCELLED): Error {
  const error = new Error(message);
  error.name = "AbortError";
  return error;
}

export function isAbortError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

export function signalReason(signal: AbortSignal): unknown {
  return signal.reason !== undefined ? signal.reason : abortError();
}

// Settles like `work`, or rejects with `reasonOf(signal)` as soon as the signal aborts.
// The work itself goes on; its later outcome is ignored.
export function raceAbort<T>(work: Promise<T>, signal: AbortSignal | undefined, reasonOf: (signal: AbortSignal) => unknown): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) {
    work.catch(() => undefined);
    return Promise.reject(reasonOf(signal));
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(reasonOf(signal));
    signal.addEventListener("abort", onAbort, { once: true });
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

export function readStreamChunk<T>(
  reader: ReadableStreamDefaultReader<T>,
  signal?: AbortSignal | null,
  timeoutMs: number = STREAM_IDLE_TIMEOUT_MS,
): Promise<ReadableStreamReadResult<T>> {
  if (signal?.aborted) return Promise.reject(signalReason(signal));
  return new Promise((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onAbort = () => finish(() => reject(signal ? signalReason(signal) : abortError()));
    const finish = (settle: () => void) => {
      if (timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      signal?.removeEventListener("abort", onAbort);
      settle();
    };
    timer = setTimeout(() => finish(() => reject(new Error(STREAM_IDLE_TIMEOUT_MESSAGE))), timeoutMs);
    signal?.addEventListener("abort", onAbort);
    // The losing read is left to the caller, which cancels the reader in its cleanup.
    reader.read().then(
      (result) => finish(() => resolve(result)),
      (error) => finish(() => reject(error)),
    );
  });
}

// The y/n/a question of the console chat for a risky tool call, asked through the run's
// terminal input. Pure of natives: the caller passes the poll and the prompt.
export type ApprovalAnswer = "approve" | "reject" | "approve-all";

export interface TerminalApprovalRequest {
  summary: string;
  tool: unknown;
}

export interface TerminalApprovalOptions {
  poll: () => string | undefined | null;
  signal: AbortSignal;
  prompt: (request: TerminalApprovalRequest, invalid: boolean) => void;
}

const ANSWERS: ReadonlyMap<string, ApprovalAnswer> = new Map([
  ["y", "approve"],
  ["n", "reject"],
  ["a", "approve-all"],
]);
const POLL_INTERVAL_MS = 20;

function abortReason(signal: AbortSignal): unknown {
  const reason = (signal as { reason?: unknown }).reason;
  return reason !== undefined ? reason : new Error("用户中断");
}

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortReason(signal));
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

export async function terminalApproval(
  request: TerminalApprovalRequest,
  options: TerminalApprovalOptions,
): Promise<ApprovalAnswer> {
  const { poll, signal, prompt } = options;
  if (signal.aborted) throw abortReason(signal);
  prompt(request, false);
  for (;;) {
    if (signal.aborted) throw abortReason(signal);
    const line = poll();
    if (typeof line === "string") {
      const answer = ANSWERS.get(line.trim().toLowerCase());
      if (answer) return answer;
      prompt(request, true);
    }
    await pause(POLL_INTERVAL_MS, signal);
  }
}

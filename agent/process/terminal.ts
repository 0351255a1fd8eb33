// Shell commands of the engine (tools, command hooks, verification): one run of
// `exec_command` that an abort signal can stop through `cancel_command`, with the
// compiler diagnostics and failing tests read from its output.

import { invokeNative } from "../native/invoke";
import { parseCommandDiagnostics, parseCommandTestFailures, type CommandDiagnostic } from "../symbols/diagnostics";
import { abortReason } from "../tools/executeTool";
import { randomUuid } from "../tools/uuid";

export interface WorkspaceChanges {
  paths: string[];
  total: number;
  complete: boolean;
  reason?: string;
}

export interface CommandResult {
  success: boolean;
  cancelled: boolean;
  stdout: string;
  stderr: string;
  exit_code: number | null;
  workspace_changes?: WorkspaceChanges;
  diagnostics: CommandDiagnostic[];
  test_failures: string[];
}

export const STOP_NOT_DELIVERED = "\n停止请求未送达；已等待命令实际结束，请检查执行结果。";

export async function execCommand(
  cmd: string,
  args: string[] = [],
  cwd?: string,
  timeoutSecs?: number,
  env?: Record<string, string>,
  workspacePath?: string,
  trackWorkspaceChanges = false,
  signal?: AbortSignal,
): Promise<CommandResult> {
  if (signal?.aborted) throw abortReason(signal);
  // Without a signal there is no id: nothing could ask to stop the command anyway.
  const commandId = signal ? randomUuid() : undefined;
  let cancelCall: Promise<boolean> | undefined;
  const onAbort = () => {
    if (cancelCall || !commandId) return;
    cancelCall = invokeNative("cancel_command", { commandId }).then(
      () => true,
      () => false,
    );
  };
  signal?.addEventListener("abort", onAbort);
  try {
    const output = await invokeNative<Omit<CommandResult, "diagnostics" | "test_failures">>("exec_command", {
      cmd,
      args,
      cwd,
      timeoutSecs,
      env,
      workspacePath,
      trackWorkspaceChanges,
      commandId,
    });
    const result = { ...output } as CommandResult;
    // The command's own result stands; a stop that never arrived is said beside it.
    if (cancelCall && !(await cancelCall)) result.stderr = `${result.stderr ?? ""}${STOP_NOT_DELIVERED}`;
    result.diagnostics = parseCommandDiagnostics(result.stdout ?? "", result.stderr ?? "");
    result.test_failures = parseCommandTestFailures(result.stdout ?? "", result.stderr ?? "");
    return result;
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
}

export function commandExists(cmd: string): Promise<boolean> {
  return invokeNative<boolean>("command_exists", { cmd });
}

// `quelvarin mcp list|call`: the configured MCP servers (a summary only, nothing started)
// and one tool call on one server, with the desktop's connection and audit. A call is
// never retried.

import { getAgentSettings } from "../storage/agentSettings";
import { cliServices } from "./cliServices";
import { flushNativeCore, initializeNativeCore } from "./nativeCore";

const MSG_USAGE = "用法：mcp list 或 mcp call <服务 ID> <工具> --allow-write";
const MSG_WRITE_REQUIRED = "MCP 工具可能修改文件或外部系统，必须显式传入 --allow-write";
const MSG_NOT_CONFIGURED = "MCP 服务未配置或未启用";
const MSG_REMOTE_HEADERS = "远程 MCP 请求头必须先在桌面端保存到系统凭据库";
const MSG_NO_TOOL = "该 MCP 服务未提供指定工具";
const MSG_CALL_FAILED = "MCP 连接或工具调用失败，请检查服务配置和调用审计；未自动重放工具调用";

export type McpResult = Record<string, unknown> & { success: boolean; exitCode: number };

function failure(exitCode: number, error: string): McpResult {
  return { success: false, exitCode, error };
}

export async function cliMcp(
  operation: string,
  workspace: string,
  serverId: string | null,
  tool: string | null,
  args: Record<string, unknown>,
  allowWrite: boolean,
): Promise<McpResult> {
  const servers = getAgentSettings().mcpServers;
  if (operation === "list") {
    // A summary only: commands, headers and environment values stay out of the output.
    return {
      success: true,
      exitCode: 0,
      servers: servers.map((s) => ({ id: s.id, name: s.name, transport: s.transport, enabled: s.enabled })),
    };
  }
  if (operation !== "call" || !serverId || !tool) return failure(2, MSG_USAGE);
  if (!allowWrite) return failure(2, MSG_WRITE_REQUIRED);
  const server = servers.find((s) => s.id === serverId);
  if (!server || server.enabled === false) return failure(3, MSG_NOT_CONFIGURED);
  if (server.transport !== "stdio" && typeof server.headers === "string" && server.headers.trim() !== "") {
    return failure(3, MSG_REMOTE_HEADERS);
  }

  const { mcp } = cliServices();
  try {
    const snapshot = await mcp.connectMcpServer(server, workspace);
    if (!snapshot.tools.some((t) => t.name === tool)) return failure(2, MSG_NO_TOOL);
    const result = await mcp.callMcpTool(serverId, tool, args);
    const isError = typeof result === "object" && result !== null && (result as { isError?: unknown }).isError === true;
    return { success: !isError, exitCode: isError ? 1 : 0, result };
  } catch {
    return failure(1, MSG_CALL_FAILED);
  } finally {
    try {
      await mcp.disconnectMcpServer(serverId);
    } catch {
      // The call's outcome stands; a server that will not disconnect ends with the run.
    }
  }
}

// The store is flushed whatever the call did; a failing flush replaces the result.
export async function nativeMcp(
  operation: string,
  workspace: string,
  serverId: string | null,
  tool: string | null,
  args: Record<string, unknown> = {},
  allowWrite = false,
): Promise<McpResult> {
  await initializeNativeCore();
  let result: McpResult | undefined;
  let failed: { error: unknown } | undefined;
  try {
    result = await cliMcp(operation, workspace, serverId, tool, args, allowWrite);
  } catch (error) {
    failed = { error };
  }
  await flushNativeCore();
  if (failed) throw failed.error;
  return result as McpResult;
}

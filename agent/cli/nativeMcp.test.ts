import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import { readPersistentItem } from "../storage/persistentKv";
import { FakeNative } from "../storage/testing/fakeNative";
import { resetCliServices, setCliServices } from "./cliServices";
import { nativeMcp } from "./nativeMcp";

const native = new FakeNative();
const SETTINGS = "quelvarin.agent-settings.v1";
let log: string[];

async function configure(servers: Record<string, unknown>[]): Promise<void> {
  native.kv.set(SETTINGS, JSON.stringify({ mcpServers: servers }));
  await readPersistentItem(SETTINGS);
}

function fakeClient(tools: string[], result: unknown | Error) {
  setCliServices({
    mcp: {
      connectMcpServer: async (server, cwd) => {
        log.push("connect " + String(server.id) + " " + cwd);
        return { tools: tools.map((name) => ({ name })) };
      },
      callMcpTool: async (id, tool, args) => {
        log.push("call " + id + " " + tool + " " + JSON.stringify(args));
        if (result instanceof Error) throw result;
        return result;
      },
      disconnectMcpServer: async (id) => {
        log.push("disconnect " + id);
        throw new Error("already gone");
      },
    },
  });
}

beforeEach(async () => {
  log = [];
  console.warn = () => undefined;
  setInvokeBackend(native.backend);
  await configure([
    { id: "fs", name: "文件", transport: "stdio", enabled: true, command: "srv --token abc", env: "TOKEN=abc" },
    { id: "off", name: "关", transport: "stdio", enabled: false },
    { id: "remote", name: "远程", transport: "http", enabled: true, headers: "Authorization: Bearer x" },
  ]);
});
afterEach(() => resetCliServices());

describe("mcp", () => {
  test("list shows the summary of each server and starts nothing", async () => {
    const result = await nativeMcp("list", "", null, null);
    assert.deepEqual(result, {
      success: true,
      exitCode: 0,
      servers: [
        { id: "fs", name: "文件", transport: "stdio", enabled: true },
        { id: "off", name: "关", transport: "stdio", enabled: false },
        { id: "remote", name: "远程", transport: "http", enabled: true },
      ],
    });
    assert.deepEqual(log, []);
  });

  test("refusals before anything connects", async () => {
    fakeClient(["t"], {});
    const cases: Array<[string, string | null, boolean, number, string]> = [
      ["call", "fs", false, 2, "MCP 工具可能修改文件或外部系统，必须显式传入 --allow-write"],
      ["call", null, true, 2, "用法：mcp list 或 mcp call <服务 ID> <工具> --allow-write"],
      ["ping", "fs", true, 2, "用法：mcp list 或 mcp call <服务 ID> <工具> --allow-write"],
      ["call", "missing", true, 3, "MCP 服务未配置或未启用"],
      ["call", "off", true, 3, "MCP 服务未配置或未启用"],
      ["call", "remote", true, 3, "远程 MCP 请求头必须先在桌面端保存到系统凭据库"],
    ];
    for (const [op, id, allow, exitCode, error] of cases) {
      assert.deepEqual(await nativeMcp(op, "/ws", id, "t", {}, allow), { success: false, exitCode, error }, `${op} ${id}`);
    }
    assert.deepEqual(log, []);
  });

  test("a call passes the arguments unchanged, __proto__ included, and disconnects", async () => {
    fakeClient(["t"], { content: [{ type: "text", text: "done" }] });
    const args = JSON.parse('{"__proto__":{"x":1},"path":"a"}') as Record<string, unknown>;
    assert.deepEqual(await nativeMcp("call", "/ws", "fs", "t", args, true), {
      success: true,
      exitCode: 0,
      result: { content: [{ type: "text", text: "done" }] },
    });
    assert.deepEqual(log, ["connect fs /ws", 'call fs t {"__proto__":{"x":1},"path":"a"}', "disconnect fs"]);
  });

  test("outcomes after connecting: tool error, unknown tool, failure (never retried)", async () => {
    fakeClient(["t"], { isError: true, content: [] });
    assert.deepEqual(await nativeMcp("call", "/ws", "fs", "t", {}, true), {
      success: false,
      exitCode: 1,
      result: { isError: true, content: [] },
    });
    log = [];
    assert.deepEqual(await nativeMcp("call", "/ws", "fs", "nope", {}, true), {
      success: false,
      exitCode: 2,
      error: "该 MCP 服务未提供指定工具",
    });
    assert.deepEqual(log, ["connect fs /ws", "disconnect fs"]);
    log = [];
    fakeClient(["t"], new Error("pipe closed: secret"));
    assert.deepEqual(await nativeMcp("call", "/ws", "fs", "t", {}, true), {
      success: false,
      exitCode: 1,
      error: "MCP 连接或工具调用失败，请检查服务配置和调用审计；未自动重放工具调用",
    });
    assert.equal(log.filter((l) => l.startsWith("call")).length, 1);
  });

  test("without an MCP client a configured call reports the connection failure", async () => {
    const result = await nativeMcp("call", "/ws", "fs", "t", {}, true);
    assert.equal(result.exitCode, 1);
  });
});

import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";
import { PROVIDER_CONFIG_KEY } from "../providers/providerConfig";
import { installMemoryStorage } from "../providers/testSupport";
import type { RoutingSettings } from "./services";
import { selectEconomyUpgrade, selectReadOnlyModel, taskModel } from "./taskRouting";
import type { ReadOnlyRouteInput } from "./taskRouting";

const selected = { providerId: "openai", model: "gpt-big" };
const cheap = { providerId: "openai", model: "gpt-small" };
const needs = { audio: false, vision: false, tools: true, estimatedTokens: 1000 };

function configure(capabilities: Record<string, unknown> = { "gpt-small": { tools: true, contextTokens: 128000 } }, extra: Record<string, unknown> = {}) {
  installMemoryStorage().setItem(
    PROVIDER_CONFIG_KEY,
    JSON.stringify({ providers: { openai: { models: ["gpt-big", "gpt-small"], modelCapabilities: capabilities, ...extra } }, updatedAt: "2026-01-01T00:00:00.000Z" }),
  );
}

beforeEach(() => configure());

const on: RoutingSettings = { strategy: "standard", readOnlyEconomyEnabled: true, readOnlyEconomyUpgradeEnabled: true, cheapModel: cheap };
const input: ReadOnlyRouteInput = { fallback: selected, allowedTools: ["read_file", "search_content"], mode: "autoedit", needs };

test("read-only economy routing keeps the selected model for the first reason that applies", () => {
  const cases: { name: string; input?: Partial<ReadOnlyRouteInput>; settings?: RoutingSettings; reason: string }[] = [
    { name: "off", settings: { ...on, readOnlyEconomyEnabled: false }, reason: "只读经济路由未开启" },
    { name: "locked", input: { useSelectedModel: true }, reason: "本次已手动锁定模型" },
    { name: "sub-agent", input: { isSubAgent: true }, reason: "子任务沿用原有独立路由" },
    { name: "plan", input: { mode: "plan" }, reason: "计划或多模型分工沿用已选阶段模型" },
    { name: "architect", settings: { ...on, strategy: "architect-executor" }, reason: "计划或多模型分工沿用已选阶段模型" },
    { name: "exec in the list", input: { allowedTools: ["read_file", "exec_command"] }, reason: "没有明确的全只读工具白名单，沿用原模型" },
    { name: "no list", input: { allowedTools: [] }, reason: "没有明确的全只读工具白名单，沿用原模型" },
    { name: "unknown tool", input: { allowedTools: ["read_file", "made_up"] }, reason: "没有明确的全只读工具白名单，沿用原模型" },
    { name: "no cheap model", settings: { ...on, cheapModel: undefined }, reason: "未配置经济模型" },
    { name: "not configured", settings: { ...on, cheapModel: { providerId: "openai", model: "gpt-gone" } }, reason: "经济模型未启用或已不在配置模型列表" },
    { name: "same model", settings: { ...on, cheapModel: selected }, reason: "当前模型就是配置的经济模型" },
  ];
  for (const c of cases) {
    const decision = selectReadOnlyModel({ ...input, ...c.input }, c.settings ?? on);
    assert.equal(decision.reason, c.reason, c.name);
    assert.equal(decision.tier, "selected", c.name);
    assert.deepEqual(decision.target, selected, c.name);
  }
  configure({ "gpt-small": { tools: true } });
  const unclear = selectReadOnlyModel(input, on);
  assert.equal(unclear.tier, "selected");
  assert.ok(unclear.reason.startsWith("经济模型能力不满足：") && unclear.reason.endsWith("上下文能力不明确"), unclear.reason);
  configure({}, { enabled: false });
  assert.equal(selectReadOnlyModel(input, on).reason, "经济模型未启用或已不在配置模型列表");
});

test("a cheap model that declared what the request needs is chosen, with its upgrade", () => {
  const decision = selectReadOnlyModel({ ...input, needs: () => needs }, on);
  assert.equal(decision.tier, "cheap");
  assert.deepEqual(decision.target, cheap);
  assert.deepEqual(selectEconomyUpgrade(decision, selected, on), { from: cheap, to: selected });
  assert.equal(selectEconomyUpgrade(decision, selected, { ...on, readOnlyEconomyUpgradeEnabled: false }), undefined);
  assert.equal(selectEconomyUpgrade(decision, { providerId: "deepseek", model: "x" }, on), undefined);
  const big = selectReadOnlyModel({ ...input, needs: { ...needs, estimatedTokens: 500000 } }, on);
  assert.equal(big.tier, "selected");
});

test("task kinds and their routes", () => {
  const split: RoutingSettings = { strategy: "architect-executor", architect: { providerId: "a", model: "A" }, executor: { providerId: "e", model: "E" }, cheapModel: cheap };
  assert.deepEqual(taskModel("inspect", selected, split), cheap);
  assert.deepEqual(taskModel("plan", selected, split), split.architect);
  assert.deepEqual(taskModel("edit", selected, split), split.executor);
  assert.deepEqual(taskModel("plan", selected, { strategy: "standard" }), selected);
  assert.deepEqual(taskModel("summarize", selected, {}), selected);
});

test("a main run with an all read-only allow-list asks the declared cheap model and reports it", async () => {
  const { runAgent } = await import("./runAgent");
  const { resetLoopServices, setLoopServices } = await import("./services");
  const { scriptedModel } = await import("./testing/scriptedModel");
  const { fakeNative } = await import("../native/testing/fakeInvoke");
  const { setInvokeBackend } = await import("../native/invoke");
  fakeNative({});
  const model = scriptedModel([{ text: "看完了" }]);
  setLoopServices({ streamChatDetailed: model.chat, getModelRoutingConfig: () => on });
  const routes: unknown[] = [];
  try {
    const result = await runAgent("看看", {
      ...selected,
      apiKey: "sk-run",
      allowedTools: ["read_file"],
      onModelRoute: (event) => routes.push(event),
    });
    assert.equal(model.requests[0].model, "gpt-small");
    assert.equal(model.requests[0].apiKey, "sk-run");
    assert.equal(model.requests[0].options.requireDeclaredCapabilities, true);
    assert.deepEqual(model.requests[0].options.economyUpgrade, { from: cheap, to: selected });
    assert.equal(result.switched, true);
    assert.deepEqual(
      routes.map((event) => [(event as { status: string }).status, (event as { tier: string }).tier]),
      [["started", "cheap"], ["completed", "cheap"]],
    );
  } finally {
    setInvokeBackend(undefined);
    resetLoopServices();
  }
});

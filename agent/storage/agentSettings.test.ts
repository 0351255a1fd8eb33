import assert from "node:assert/strict";
import { before, beforeEach, describe, test } from "node:test";
import {
  AGENT_SETTINGS_KEY,
  clampSubagentRounds,
  createSettingsEntry,
  defaultAgentSettings,
  getAgentSettings,
  isHookConfigured,
  loadAgentSettingsSecrets,
  normalizeExecutionRoundBudget,
  resetAgentSettingsSecrets,
  saveAgentSettings,
} from "./agentSettings";
import { BUILTIN_OUTPUT_STYLES, findOutputStyle, normalizeOutputStyles, withOutputStyle } from "./outputStyles";
import { flushPersistentKv, hydratePersistentKv, readPersistentItem } from "./persistentKv";
import { FakeNative, useFakeHost } from "./testing/fakeNative";

const native = new FakeNative();

let storeValue: (key: string, value: string | undefined) => Promise<void>;

before(async () => {
  storeValue = await useFakeHost(native, { hydrate: hydratePersistentKv, read: readPersistentItem });
});

beforeEach(() => {
  resetAgentSettingsSecrets();
  native.credentials.clear();
});

function stored(value: unknown): Promise<void> {
  const text = value === undefined || typeof value === "string" ? value : JSON.stringify(value);
  return storeValue(AGENT_SETTINGS_KEY, text);
}

describe("reading the settings", () => {
  test("a missing, null, damaged or non-object record reads as the defaults and stays on disk", async () => {
    for (const value of [undefined, "null", "{not json", "[1,2]", "7"]) {
      await stored(value);
      assert.deepEqual(getAgentSettings(), defaultAgentSettings(), String(value));
    }
    await flushPersistentKv();
    assert.equal(native.kv.get(AGENT_SETTINGS_KEY), "7");
    await stored("{not json");
    getAgentSettings();
    await flushPersistentKv();
    assert.equal(native.kv.get(AGENT_SETTINGS_KEY), "{not json");
  });

  test("members are clamped and typed; unknown members survive", async () => {
    const table: Array<[string, unknown, unknown]> = [
      ["executionRoundBudget", 500, 200],
      ["executionRoundBudget", 0, 1],
      ["executionRoundBudget", 12.9, 12],
      ["executionRoundBudget", "30", 40],
      ["executionRoundBudget", Infinity, 40],
      ["fileReadCacheEnabled", null, true],
      ["fileReadCacheEnabled", "no", true],
      ["fileReadCacheEnabled", false, false],
      ["readOnlyOutputReuseEnabled", false, false],
      ["hooksEnabled", true, true],
      ["hooksEnabled", "yes", false],
      ["skillsEnabled", false, false],
      ["userSkills", { a: 1 }, []],
      ["webSearchProvider", "bing", "tavily"],
      ["webSearchProvider", "searxng", "searxng"],
      ["webSearchEndpoint", 5, ""],
      ["outputStyleId", "   ", "default"],
      ["outputStyleId", " concise ", "concise"],
      ["futureMember", { x: 1 }, { x: 1 }],
    ];
    for (const [member, value, expected] of table) {
      await stored(JSON.stringify({ [member]: value }).replace("null", value === Infinity ? "1e999" : "null"));
      assert.deepEqual(getAgentSettings()[member], expected, `${member} = ${String(value)}`);
    }
  });

  test("list entries are normalised and keep their own members", async () => {
    await stored({
      hooks: [
        { id: "h1", kind: "script", timeoutSeconds: 0, extra: 1 },
        { id: "h2", kind: "http", httpMethod: "get", timeoutSeconds: 9999, failurePolicy: "block" },
        { id: "h3", timeoutSeconds: "45", mcpToolName: 3 },
        "not an entry",
      ],
      customAgents: [
        { id: "a1", subagentMaxRounds: 20, expertId: "  e  " },
        { id: "a2", subagentMaxRounds: "3", subagentEnabled: "true", expertId: "  " },
      ],
      mcpServers: [{ id: "m1", transport: "stdio", authMode: "OAUTH", connectorId: " c " }],
      languageServers: [{ id: "l1", command: "clangd" }],
    });
    const s = getAgentSettings();
    assert.deepEqual(
      s.hooks.map((h) => [h.id, h.kind, h.httpMethod, h.timeoutSeconds, h.failurePolicy, h.mcpToolName]),
      [
        ["h1", "command", "POST", 30, "continue", ""],
        ["h2", "http", "GET", 600, "block", ""],
        ["h3", "command", "POST", 45, "continue", ""],
      ],
    );
    assert.equal(s.hooks[0]?.extra, 1);
    assert.deepEqual(
      s.customAgents.map((a) => [a.subagentMaxRounds, a.subagentEnabled, a.expertId, a.reasoningLevel]),
      [
        [8, false, "e", "inherit"],
        [4, false, undefined, "inherit"],
      ],
    );
    assert.ok(!("expertId" in (s.customAgents[1] as object)));
    assert.deepEqual(s.mcpServers[0], {
      id: "m1",
      transport: "stdio",
      connectorId: "c",
      env: "",
      headers: "",
      authMode: "headers",
      oauthClientId: "",
      oauthScopes: "",
      autoConnect: false,
    });
    assert.deepEqual(s.languageServers[0], {
      id: "l1",
      name: "语言服务器",
      extensions: "",
      command: "clangd",
      args: "",
      enabled: false,
    });
  });

  test("the clamps shared with the sub-agent profiles", () => {
    assert.deepEqual([500, 0, 12.9, "30", NaN].map(normalizeExecutionRoundBudget), [200, 1, 12, 40, 40]);
    assert.deepEqual([20, "3", 0.5, 5.7, undefined].map(clampSubagentRounds), [8, 4, 1, 5, 4]);
  });
});

describe("secrets around the settings", () => {
  test("saving moves the secrets out; reading supplies them again after loading", async () => {
    await stored(undefined);
    const settings = {
      ...defaultAgentSettings(),
      executionRoundBudget: 999,
      webSearchApiKey: "tvly-secret",
      mcpServers: [
        { id: "m-http", transport: "http", headers: "Authorization: Bearer x" },
        { id: "m-stdio", transport: "stdio", env: "GITHUB_TOKEN=ghp_x" },
      ],
      hooks: [{ id: "h1", kind: "http", command: "https://hooks.example/x", httpHeaders: "X-Key: k" }],
    };
    let announced: unknown;
    const g = globalThis as Record<string, unknown>;
    g.CustomEvent = class extends Event {
      detail: unknown;
      constructor(type: string, init: { detail: unknown }) {
        super(type);
        this.detail = init.detail;
      }
    };
    g.dispatchEvent = (e: Event) => {
      announced = (e as Event & { detail: unknown }).detail;
      return true;
    };
    try {
      await saveAgentSettings(settings);
    } finally {
      delete g.CustomEvent;
      delete g.dispatchEvent;
    }
    assert.equal(announced, settings);
    await flushPersistentKv();
    const disk = JSON.parse(native.kv.get(AGENT_SETTINGS_KEY) as string);
    assert.equal(disk.executionRoundBudget, 200);
    assert.equal("webSearchApiKey" in disk, false);
    assert.deepEqual(
      [disk.mcpServers[0].headers, disk.mcpServers[1].env, disk.hooks[0].httpHeaders],
      ["", "", ""],
    );
    assert.deepEqual(Object.fromEntries(native.credentials), {
      "web-search": "tvly-secret",
      "mcp.headers.m-http": "Authorization: Bearer x",
      "mcp.env.m-stdio": "GITHUB_TOKEN=ghp_x",
      "hook.headers.h1": "X-Key: k",
    });

    resetAgentSettingsSecrets();
    assert.equal(getAgentSettings().webSearchApiKey, "");
    await loadAgentSettingsSecrets();
    const back = getAgentSettings();
    assert.equal(back.webSearchApiKey, "tvly-secret");
    assert.equal(back.mcpServers[1]?.env, "GITHUB_TOKEN=ghp_x");
    assert.equal(back.mcpServers[0]?.headers, "");
    assert.equal(back.hooks[0]?.httpHeaders, "X-Key: k");

    await saveAgentSettings({ ...back, webSearchApiKey: "", mcpServers: [{ ...back.mcpServers[1], env: "" }] });
    await flushPersistentKv();
    assert.deepEqual(Object.keys(Object.fromEntries(native.credentials)).sort(), [
      "hook.headers.h1",
      "mcp.headers.m-http",
    ]);
  });

  test("a key an older record still holds is read and used", async () => {
    await stored({ webSearchApiKey: "old-key" });
    await loadAgentSettingsSecrets();
    assert.equal(getAgentSettings().webSearchApiKey, "old-key");
  });
});

test("hooks are complete enough to run only with their kind's fields", () => {
  const table: Array<[Record<string, unknown>, boolean]> = [
    [{ kind: "http", command: " https://x " }, true],
    [{ kind: "http", command: "  " }, false],
    [{ kind: "mcp_tool", mcpServerId: "s", mcpToolName: "" }, false],
    [{ kind: "mcp_tool", mcpServerId: "s", mcpToolName: "t" }, true],
    [{ kind: "prompt", promptText: "p" }, true],
    [{ kind: "agent", agentProfileId: "" }, false],
    [{ kind: "script", command: "npm test" }, true],
  ];
  for (const [hook, expected] of table) assert.equal(isHookConfigured(hook), expected, JSON.stringify(hook));
});

test("new entries carry their prefix, the time and five base-36 characters", () => {
  const hook = createSettingsEntry("hooks", 1700000000000);
  assert.match(hook.id as string, /^hook-1700000000000-[0-9a-z]{5}$/);
  assert.equal(hook.timeoutSeconds, 30);
  assert.match(createSettingsEntry("mcpServers").id as string, /^mcp-\d+-[0-9a-z]{5}$/);
});

describe("output styles", () => {
  test("custom styles are cleaned: built-in ids, repeats and blank names are dropped", () => {
    const styles = normalizeOutputStyles([
      { id: "concise", name: "Mine" },
      { id: " new ", name: " 第一 ", prompt: "p" },
      { id: "new", name: "第二" },
      { id: "other", name: "" },
      "junk",
    ]);
    assert.deepEqual(styles, [{ id: "new", name: "第一", description: "", prompt: "p", builtin: false }]);
    assert.deepEqual(normalizeOutputStyles({}), []);
  });

  test("finding a style and merging it into the system prompt", () => {
    const custom = normalizeOutputStyles([{ id: "mine", name: "我的", prompt: "  自定义  " }]);
    assert.equal(findOutputStyle("mine", custom).prompt, "  自定义  ");
    assert.equal(findOutputStyle("deleted", custom).id, "default");
    assert.equal(findOutputStyle("", custom).id, "default");
    assert.equal(withOutputStyle("SYS", findOutputStyle("default")), "SYS");
    assert.equal(withOutputStyle("SYS", findOutputStyle("mine", custom)), "SYS\n\n自定义");
    const concise = findOutputStyle("concise");
    assert.equal(withOutputStyle("SYS", concise), "SYS\n\n" + concise.prompt);
    assert.ok(concise.prompt.startsWith("输出风格【极简】：只给结论与证据，去掉一切铺垫。\n- 用最少的文字"));
    assert.deepEqual(
      BUILTIN_OUTPUT_STYLES.map((s) => s.prompt.split("\n").length),
      [1, 6, 5, 5],
    );
  });
});

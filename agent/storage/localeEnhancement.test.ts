import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { getBrowserPreference, setBrowserPreference } from "./browserPreference";
import {
  buildLocaleEnhancement,
  defaultLocaleEnhancementConfig,
  normalizeLocaleEnhancementConfig,
  projectLocaleMessages,
  providerRegion,
  shouldEnhance,
} from "./localeEnhancement";
import { LOCALE_ENHANCEMENT_KEY, getLocaleEnhancementConfig, saveLocaleEnhancementConfig } from "./localeEnhancementStore";
import { LOCALE_GLOSSARY, LOCALE_STACK_IDS, LOCALE_STACK_NOTES } from "./localeGlossary";
import { flushPersistentKv, hydratePersistentKv, readPersistentItem } from "./persistentKv";
import { reportIdentity } from "./reportIdentity";
import { FakeNative, useFakeHost } from "./testing/fakeNative";

const ALL = [...LOCALE_STACK_IDS];

describe("building the prompt block", () => {
  test("block lengths for the defaults and with every stack", () => {
    const table: Array<[unknown, number]> = [
      [{}, 2161],
      [{ stacks: ALL }, 4022],
      [{ profile: "strict", stacks: ALL }, 4057],
    ];
    for (const [config, length] of table) {
      const r = buildLocaleEnhancement(config);
      assert.equal(r.charCount, length, JSON.stringify(config));
      assert.equal(r.prompt.length, length);
      assert.equal(r.tokenEstimate, Math.ceil(length / 4));
      assert.deepEqual([r.active, r.omittedStacks, r.truncatedGlossary], [true, [], 0]);
    }
    const parts = buildLocaleEnhancement({}).prompt.split("\n\n");
    assert.equal(parts[1]?.length, 263);
    assert.equal(parts[3]?.split("\n").length, 1 + LOCALE_GLOSSARY.length);
    assert.ok(parts[0]?.startsWith("中文语境增强（standard）："));
  });

  test("a long glossary and many stacks are cut to the budget with both notes", () => {
    const overrides: Record<string, string> = {};
    for (let i = 0; i < 120; i++) overrides["term-" + String(i).padStart(3, "0")] = "译名" + String(i).padStart(3, "0");
    const r = buildLocaleEnhancement({ stacks: ALL, glossaryOverrides: overrides });
    assert.equal(r.truncatedGlossary, 42);
    assert.deepEqual(r.omittedStacks, ["tencentcloud", "huaweicloud", "gitee", "domestic-mirrors"]);
    assert.ok(r.prompt.includes("- term-077 → 译名077\n\n"));
    assert.ok(!r.prompt.includes("term-078"));
    assert.ok(
      r.prompt.endsWith(
        "\n（完整配置已保存；因本轮回填预算上限 5000 字符，以下技术栈未注入本轮：tencentcloud、huaweicloud、gitee、domestic-mirrors）" +
          "\n（完整配置已保存；本轮回填受 5000 字符预算限制，术语表省略了 42 条增补）",
      ),
    );
    assert.ok(r.charCount <= 5000);
  });

  test("overrides replace a term's rendering (case-sensitively) or add a line", () => {
    const r = buildLocaleEnhancement({ glossaryOverrides: { commit: "提交记录", Commit: "大写" } });
    assert.ok(r.prompt.includes("\n- commit → 提交记录（名词与动词都用「提交」，不要用「承诺」）\n"));
    assert.ok(r.prompt.endsWith("\n- namespace → 命名空间\n- Commit → 大写"));
  });

  test("stacks keep priority order; off builds nothing", () => {
    const r = buildLocaleEnhancement({ stacks: ["wecom", "taro"] });
    assert.ok(r.prompt.endsWith("\n\n" + LOCALE_STACK_NOTES.taro + "\n\n" + LOCALE_STACK_NOTES.wecom));
    assert.deepEqual(buildLocaleEnhancement({ profile: "off", stacks: ALL }), {
      active: false,
      prompt: "",
      charCount: 0,
      tokenEstimate: 0,
      omittedStacks: [],
      truncatedGlossary: 0,
    });
  });
});

describe("configuration", () => {
  test("normalising keeps known values only, within the limits", () => {
    const overrides: Record<string, unknown> = {
      " commit ": "提交",
      commit: "重复",
      "   ": "空",
      n: 5,
      ["k".repeat(121)]: "长键",
      long: "v".repeat(201),
      __proto__: "x",
    };
    const c = normalizeLocaleEnhancementConfig({
      profile: "loud",
      autoByProvider: "yes",
      stacks: ["taro", "taro", "unknown", "wecom", 7],
      glossaryOverrides: JSON.parse(JSON.stringify(overrides).replace('"__proto__":"x"', '" __proto__ ":"x"')),
    });
    assert.deepEqual(c, {
      profile: "standard",
      autoByProvider: true,
      stacks: ["taro", "wecom"],
      glossaryOverrides: { commit: "提交" },
    });
    const many: Record<string, string> = {};
    for (let i = 0; i < 300; i++) many["t" + i] = "x";
    assert.equal(Object.keys(normalizeLocaleEnhancementConfig({ glossaryOverrides: many }).glossaryOverrides).length, 256);
    assert.deepEqual(normalizeLocaleEnhancementConfig("x"), defaultLocaleEnhancementConfig());
  });

  test("who gets the block", () => {
    const table: Array<[string, string, unknown, boolean]> = [
      ["anthropic", "claude-sonnet-4.5", {}, true],
      ["deepseek", "deepseek-chat", {}, false],
      ["openrouter", "DeepSeek-V3", {}, false],
      ["openrouter", "gpt-4o", {}, true],
      ["oneapi-1700-abcde", "", {}, true],
      ["oneapi-1700-abcde", "qwen3-coder", {}, false],
      ["no-such-provider", "qwen-max", {}, true],
      ["deepseek", "deepseek-chat", { autoByProvider: false }, true],
      ["anthropic", "claude", { profile: "off", autoByProvider: false }, false],
    ];
    for (const [provider, model, config, expected] of table) {
      assert.equal(shouldEnhance(provider, model, config), expected, `${provider} ${model}`);
    }
    assert.deepEqual(
      ["openai", "kimi", "siliconflow", "oneapi", "anthropic-x"].map(providerRegion),
      ["overseas", "domestic", "relay", "relay", "unknown"],
    );
  });

  test("projection adds the block to a copy and never touches the history", () => {
    const prompt = buildLocaleEnhancement({}).prompt;
    const history = [{ role: "user", content: "hi" }];
    const added = projectLocaleMessages("openai", "gpt-5", history, {});
    assert.deepEqual(added, [{ role: "system", content: prompt }, ...history]);
    const text = [{ role: "system", content: "SYS" }, ...history];
    assert.deepEqual(projectLocaleMessages("openai", "gpt-5", text, {})[0], { role: "system", content: "SYS\n\n" + prompt });
    const parts = [{ role: "system", content: [{ type: "text", text: "A" }], name: "s" }];
    const projected = projectLocaleMessages("openai", "gpt-5", parts, {});
    assert.deepEqual(projected[0], {
      role: "system",
      name: "s",
      content: [
        { type: "text", text: "A" },
        { type: "text", text: prompt },
      ],
    });
    assert.deepEqual(parts[0]?.content, [{ type: "text", text: "A" }]);
    assert.deepEqual(text[0], { role: "system", content: "SYS" });
    assert.deepEqual(projectLocaleMessages("kimi", "kimi-k2", text, {}), text);
  });
});

describe("stored preferences", () => {
  const native = new FakeNative();
  let stored: (key: string, value: string | undefined) => Promise<void>;
  before(async () => {
    stored = await useFakeHost(native, { hydrate: hydratePersistentKv, read: readPersistentItem });
  });

  test("the locale configuration reads defaults for damaged values and saves normalised", async () => {
    await stored(LOCALE_ENHANCEMENT_KEY, "{oops");
    assert.deepEqual(getLocaleEnhancementConfig(), defaultLocaleEnhancementConfig());
    await flushPersistentKv();
    assert.equal(native.kv.get(LOCALE_ENHANCEMENT_KEY), "{oops");
    await stored(LOCALE_ENHANCEMENT_KEY, '{"profile":"strict","stacks":["gitee","x"]}');
    assert.deepEqual(getLocaleEnhancementConfig().stacks, ["gitee"]);
    saveLocaleEnhancementConfig({ profile: "off", stacks: ["taro", "taro"] });
    await flushPersistentKv();
    assert.deepEqual(JSON.parse(native.kv.get(LOCALE_ENHANCEMENT_KEY) as string), {
      profile: "off",
      autoByProvider: true,
      glossaryOverrides: {},
      stacks: ["taro"],
    });
  });

  test("the browser preference reads one of the three values", async () => {
    for (const [value, expected] of [
      [undefined, "default"],
      ["Edge", "default"],
      ["firefox", "default"],
      ["edge", "edge"],
      ["chrome", "chrome"],
    ] as const) {
      await stored("quelvarin.loginBrowser", value);
      assert.equal(getBrowserPreference(), expected, String(value));
    }
    setBrowserPreference("edge");
    await flushPersistentKv();
    assert.equal(native.kv.get("quelvarin.loginBrowser"), "edge");
  });
});

test("report identities number names per report in order of first use", () => {
  const first = reportIdentity();
  assert.deepEqual(["a", "b", "a", "c"].map(first), [1, 2, 1, 3]);
  const second = reportIdentity();
  assert.equal(second("c"), 1);
  assert.equal(first("c"), 3);
});

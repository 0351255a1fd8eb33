import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { defaultAgentSettings, type AgentSettings } from "../storage/agentSettings";
import { hydratePersistentKv, readPersistentItem } from "../storage/persistentKv";
import { FakeNative, useFakeHost } from "../storage/testing/fakeNative";
import { BUILT_IN_COMMANDS, expandSlashCommand, listSlashCommands, nativeChatCommands } from "./commands";

function settings(extra: Partial<AgentSettings> = {}): AgentSettings {
  return { ...defaultAgentSettings(), ...extra };
}

const fix = BUILT_IN_COMMANDS.find((c) => c.name === "fix")!;
const explain = BUILT_IN_COMMANDS.find((c) => c.name === "explain")!;

describe("expandSlashCommand", () => {
  test("the expansion table", () => {
    const cases: [string, { expanded: string; args: string; command?: string; error?: string }][] = [
      ["/FIX  登录失败 ", { expanded: fix.prompt.replace("$ARGUMENTS", "登录失败"), args: "登录失败", command: "fix" }],
      ["/fix", { expanded: fix.prompt.replace("$ARGUMENTS", "（未提供额外说明）"), args: "", command: "fix" }],
      ["/explain 路由", { expanded: explain.prompt.trim() + "\n\n补充要求：\n路由", args: "路由", command: "explain" }],
      ["/compact 数据库", { expanded: "/compact 数据库", args: "数据库", command: "compact" }],
      ["/", { expanded: "/", args: "", error: "斜杠命令格式无效" }],
      ["/ fix", { expanded: "/ fix", args: "", error: "斜杠命令格式无效" }],
      ["/fix!", { expanded: "/fix!", args: "", error: "斜杠命令格式无效" }],
      ["/Nope 参数", { expanded: "/Nope 参数", args: "参数", error: "未知或已停用的斜杠命令：/nope" }],
      ["  plain text  ", { expanded: "plain text", args: "" }],
    ];
    for (const [input, want] of cases) {
      const got = expandSlashCommand(input, settings());
      assert.deepEqual(
        { expanded: got.expanded, args: got.args, command: got.command?.name, error: got.error },
        { command: undefined, error: undefined, ...want },
        input,
      );
      assert.equal(got.display, input.trim());
    }
  });

  test("switched off, every slash command is unknown", () => {
    const got = expandSlashCommand("/fix x", settings({ commandsEnabled: false }));
    assert.equal(got.error, "未知或已停用的斜杠命令：/fix");
    assert.deepEqual(listSlashCommands(settings({ commandsEnabled: false })), []);
  });

  test("user commands replace built-ins of the same name and come first", () => {
    const userCommands = [
      { id: "1", name: "/Review", description: "", prompt: "只看 $ARGUMENTS 的安全问题", enabled: true },
      { id: "2", name: "test", description: "x", prompt: "  ", enabled: true },
      { id: "3", name: "init", description: "x", prompt: "p", enabled: false },
      { id: "4", name: " ", description: "x", prompt: "p", enabled: true },
      { id: "5", name: "compact", description: "我的压缩", prompt: "总结 $ARGUMENTS", enabled: true },
    ];
    const list = listSlashCommands(settings({ userCommands }));
    assert.deepEqual(
      list.map((c) => [c.name, c.source, c.kind]),
      [
        ["review", "user", undefined],
        ["compact", "user", undefined],
        ["explain", "built-in", undefined],
        ["fix", "built-in", undefined],
        ["test", "built-in", undefined],
        ["commit", "built-in", undefined],
        ["init", "built-in", undefined],
      ],
    );
    assert.equal(list[0].description, "用户自定义命令");
    assert.equal(expandSlashCommand("/review api", settings({ userCommands })).expanded, "只看 api 的安全问题");
    // A user "compact" is an ordinary prompt command.
    assert.equal(expandSlashCommand("/compact", settings({ userCommands })).expanded, "总结 （未提供额外说明）");
  });
});

describe("nativeChatCommands", () => {
  const native = new FakeNative();
  before(async () => {
    await useFakeHost(native, { hydrate: hydratePersistentKv, read: readPersistentItem });
  });

  test("lists the stored settings' commands with their kinds, writing nothing", async () => {
    native.kv.set(
      "quelvarin.agent-settings.v1",
      JSON.stringify({ userCommands: [{ id: "u", name: "deploy", description: "发布", prompt: "发布 $ARGUMENTS", enabled: true }] }),
    );
    await readPersistentItem("quelvarin.agent-settings.v1");
    const writes = () => native.calls.filter((c) => /set|remove|compare/.test(c.command)).length;
    const writesBefore = writes();
    const list = await nativeChatCommands();
    assert.deepEqual(list[0], { name: "deploy", description: "发布", kind: "prompt" });
    assert.deepEqual(
      list.slice(1).map((c) => [c.name, c.kind]),
      BUILT_IN_COMMANDS.map((c) => [c.name, c.name === "compact" ? "action" : "prompt"]),
    );
    assert.equal(writes(), writesBefore);
  });
});

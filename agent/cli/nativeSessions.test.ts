import assert from "node:assert/strict";
import { before, beforeEach, describe, test } from "node:test";
import type { RequestCompletedEvent } from "../providers/failoverPolicy";
import type { TaskUsageBudget } from "../providers/taskUsageBudget";
import { redactCredentialText } from "../storage/credentialRedaction";
import { hydratePersistentKv, readPersistentItem } from "../storage/persistentKv";
import { FakeNative, useFakeHost } from "../storage/testing/fakeNative";
import { directory, verificationDigest, verificationIdentity } from "../verification/verificationIdentity";
import {
  compactNativeSession,
  compactSessionMessages,
  planSessionCompaction,
  readNativeSession,
  sanitizeSessionStorage,
  serializeSessionStorage,
  SUMMARY_SYSTEM,
  type CompactionAnswer,
  type CompactionRequest,
  type CompactionServices,
  type SessionMessage,
  type StoredSession,
} from "./nativeSessions";

const native = new FakeNative();
let storeValue: (key: string, value: string | undefined) => Promise<void>;
before(async () => {
  storeValue = await useFakeHost(native, { hydrate: hydratePersistentKv, read: readPersistentItem });
});

function session(id: string, messages: SessionMessage[] = []): StoredSession {
  return { id, workspacePath: "/repo", messages, files: [], createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z" };
}

const user = (text: string): SessionMessage => ({ t: "user", text });
const agent = (text: string): SessionMessage => ({ t: "agent", text });

describe("readNativeSession", () => {
  test("refusals and the found session", async () => {
    const good = session("s1");
    const cases: [string | undefined, string, string][] = [
      [undefined, "x".repeat(257), "会话 ID 无效"],
      [undefined, "   ", "会话 ID 无效"],
      [undefined, "s1", "工作会话存储缺失或格式无效"],
      ["[]", "s1", "工作会话存储缺失或格式无效"],
      ["{not json", "s1", "工作会话存储缺失或格式无效"],
      [JSON.stringify({ work: {} }), "s1", "工作会话存储缺失或格式无效"],
      [JSON.stringify({ work: [good] }), "s2", "指定会话不存在"],
      [JSON.stringify({ work: [good, good] }), "s1", "会话 ID 重复，拒绝覆盖"],
      [JSON.stringify({ work: [{ ...good, files: null }] }), "s1", "指定会话的数据格式无效"],
    ];
    for (const [stored, id, message] of cases) {
      await storeValue("quelvarin.sessions", stored);
      await assert.rejects(readNativeSession(id), new Error(message), `${stored} ${id}`);
    }
    await storeValue("quelvarin.sessions", JSON.stringify({ work: ["x", good], code: [] }));
    assert.deepEqual(await readNativeSession("s1"), good);
  });
});

describe("planSessionCompaction", () => {
  test("what is kept and what is summarised", () => {
    const four = [user("a"), agent("b"), user("c"), agent("d")];
    assert.deepEqual(planSessionCompaction(four), { keep: four, dropped: [], worth: false });
    const five = [user("first"), ...four];
    assert.deepEqual(planSessionCompaction(five), { keep: four, dropped: [five[0]], worth: true });
    const plan = { t: "plan", text: "步骤" };
    const blank = { t: "agent", text: "  " };
    assert.deepEqual(planSessionCompaction([plan, blank, ...four]), { keep: four, dropped: [], worth: false });
    assert.equal(planSessionCompaction([user("a"), agent("b"), user("c")], 1).keep.length, 2);
  });
});

interface Booked {
  event: RequestCompletedEvent;
  purpose: string;
  sessionId?: string;
}

function fakeServices(booked: Booked[]): CompactionServices {
  const budget = { beforeRequest: async () => undefined, observe: () => undefined } as unknown as TaskUsageBudget;
  return {
    accountUsage: (event, purpose, sessionId) => booked.push({ event, purpose, sessionId }),
    createBudget: () => budget,
    now: () => 1_700_000_000_000,
  };
}

function fakeRequest(answer: CompactionAnswer | ((messages: readonly unknown[]) => CompactionAnswer), seen: unknown[][] = []): CompactionRequest {
  return async (providerId, model, messages, _d, _s, tools, apiKey, _t, _r, options) => {
    seen.push([providerId, model, messages, tools, apiKey]);
    options.onRequestCompleted({ providerId: "p0", model: "m0", probe: false, outcome: "failure", durationMs: 3 });
    options.onRequestCompleted({ providerId: "p0", model: "m0", probe: false, outcome: "success", durationMs: 3 });
    return typeof answer === "function" ? answer(messages) : answer;
  };
}

describe("compactSessionMessages", () => {
  const history = [
    { t: "user", text: "把登录改成 OAuth" },
    { t: "steps", intro: "计划", steps: [{ text: "改路由" }, { text: " " }] },
    { t: "tools", rows: [{ text: " ", path: "src/auth.ts", icon: "edit" }] },
    user("c"),
    agent("d"),
    user("e"),
    agent("f"),
  ];

  test("the request, the booking and the summary message", async () => {
    const booked: Booked[] = [];
    const seen: unknown[][] = [];
    const events: unknown[] = [];
    const result = await compactSessionMessages(
      history,
      { providerId: "p1", model: "m1", apiKey: "k", focus: "  数据库  ", sessionId: "s9", onEvent: (e) => events.push(e.status) },
      fakeRequest({ text: "  摘要正文 \n", usage: { inputTokens: 120, outputTokens: 0 } }, seen),
      fakeServices(booked),
    );
    assert.deepEqual(seen, [
      [
        "p1",
        "m1",
        [
          { role: "system", content: SUMMARY_SYSTEM },
          {
            role: "user",
            content: "用户要求本次压缩重点关注：数据库\n\n[user] 把登录改成 OAuth\n\n[steps] 计划\n- 改路由\n\n[tools] - src/auth.ts",
          },
        ],
        [],
        "k",
      ],
    ]);
    assert.deepEqual(events, ["measuring", "started", "completed"]);
    assert.deepEqual(
      booked.map((b) => [b.event.outcome, b.purpose, b.sessionId]),
      [
        ["failure", "compaction", "s9"],
        ["success", "compaction", "s9"],
      ],
    );
    assert.deepEqual(booked[1].event, {
      providerId: "p1",
      model: "m1",
      probe: false,
      outcome: "success",
      durationMs: 0,
      usage: { inputTokens: 120, outputTokens: Math.ceil("  摘要正文 \n".length / 4), estimated: true },
    });
    assert.equal(result.droppedCount, 3);
    assert.equal(result.summary, "摘要正文");
    assert.deepEqual(result.messages[0], {
      t: "text",
      id: "compact-" + (1_700_000_000_000).toString(36),
      createdAt: new Date(1_700_000_000_000).toISOString(),
      text: "已压缩 3 条历史消息：\n摘要正文",
    });
    assert.deepEqual(result.messages.slice(1), history.slice(3));
  });

  test("a blank focus is ignored; a blank answer throws after booking", async () => {
    const booked: Booked[] = [];
    const seen: unknown[][] = [];
    await assert.rejects(
      compactSessionMessages(history, { providerId: "p1", model: "m1", focus: "   " }, fakeRequest({ text: " \n\t" }, seen), fakeServices(booked)),
      new Error("压缩模型没有返回摘要，已保留原始会话"),
    );
    const sent = (seen[0][2] as { content: string }[])[1].content;
    assert.ok(sent.startsWith("[user] "), sent);
    assert.equal(booked.length, 2);
    assert.equal(booked[1].event.usage?.estimated, true);
  });

  test("nothing worth compacting sends nothing", async () => {
    const seen: unknown[][] = [];
    const short = history.slice(3);
    const result = await compactSessionMessages(short, { providerId: "p", model: "m" }, fakeRequest({ text: "x" }, seen), fakeServices([]));
    assert.deepEqual(result, { messages: short, summary: "", droppedCount: 0 });
    assert.equal(seen.length, 0);
  });
});

describe("compactNativeSession", () => {
  const messages = [user("早期问题"), agent("早期回答"), user("c"), agent("d"), user("e"), agent("f")];
  beforeEach(async () => {
    await storeValue("quelvarin.sessions", JSON.stringify({ work: [session("s1", messages), session("s2")], code: [{ id: "old" }] }));
  });

  test("writes the summary in place of the early messages", async () => {
    const result = await compactNativeSession(session("s1", messages), { providerId: "p", model: "m" }, fakeRequest({ text: "摘要" }), fakeServices([]));
    assert.equal(result.droppedCount, 2);
    const stored = JSON.parse(native.kv.get("quelvarin.sessions")!);
    assert.deepEqual(stored.work[0], result.session);
    assert.deepEqual(stored.work[0].messages.slice(1), messages.slice(2));
    assert.deepEqual(stored.work[1], session("s2"));
    assert.deepEqual(stored.code, [{ id: "old" }]);
  });

  test("a session that changed before or during the compaction is left alone", async () => {
    await assert.rejects(
      compactNativeSession(session("s1", messages.slice(1)), { providerId: "p", model: "m" }, fakeRequest({ text: "摘要" }), fakeServices([])),
      new Error("会话已变化，已停止压缩，请重新加载"),
    );
    const other = JSON.stringify({ work: [session("s1", [...messages, user("另一个进程")])] });
    const racing = fakeRequest(() => {
      native.kv.set("quelvarin.sessions", other);
      return { text: "摘要" };
    });
    await assert.rejects(
      compactNativeSession(session("s1", messages), { providerId: "p", model: "m" }, racing, fakeServices([])),
      new Error("压缩期间会话存储已变化，摘要未覆盖新内容；本次摘要请求可能已计费"),
    );
    assert.equal(native.kv.get("quelvarin.sessions"), other);
  });

  test("a missing or malformed store is refused", async () => {
    for (const [stored, message] of [
      [undefined, "会话存储不存在，已停止压缩"],
      [JSON.stringify({ work: "x" }), "会话存储格式无效，已停止压缩"],
    ] as const) {
      await storeValue("quelvarin.sessions", stored);
      await assert.rejects(
        compactNativeSession(session("s1", messages), { providerId: "p", model: "m" }, fakeRequest({ text: "摘要" }), fakeServices([])),
        new Error(message),
      );
    }
  });
});

describe("sanitizeSessionStorage", () => {
  const secretCmd = "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz123456' https://ci.example";

  test("a credential in a verification command leaves only its identity in the saved copy", () => {
    assert.notEqual(redactCredentialText(secretCmd), secretCmd);
    const preview = Array.from({ length: 8 }, (_, i) => `第 ${i} 条`);
    const live = {
      work: [
        {
          ...session("s1", [{ t: "done", text: "完成", verification: { cmd: secretCmd, args: ["-s"], cwd: "sub", checks: [] } }]),
          lastVerification: { cmd: secretCmd, args: ["-s"], cwd: "sub", diagnosticPreview: preview, checks: [{ cmd: secretCmd }, { cmd: "npm", args: ["test"] }] },
          continuationState: { commands: [['["npm test",[],""]', { cmd: secretCmd, blocked: false, exitCode: 1 }]] },
        },
      ],
      other: { kept: true },
    };
    const before = JSON.stringify(live);
    const saved = sanitizeSessionStorage(live);
    assert.equal(JSON.stringify(live), before, "the live objects are untouched");
    const s = saved.work[0] as Record<string, any>;
    const identity = verificationIdentity(secretCmd, ["-s"], "sub", "/repo");
    assert.deepEqual(s.lastVerification, {
      identityDigest: identity,
      diagnosticPreview: [...preview.slice(1), "命令中的凭据已从历史记录移除，请重新确认验证命令。"],
      checks: [
        { identityDigest: verificationIdentity(secretCmd, [], undefined, "/repo"), diagnosticPreview: ["命令中的凭据已从历史记录移除，请重新确认验证命令。"] },
        { cmd: "npm", args: ["test"] },
      ],
    });
    assert.equal(s.messages[0].verification.identityDigest, identity);
    assert.equal(s.messages[0].verification.cmd, undefined);
    const [key, entry] = s.continuationState.commands[0];
    assert.equal(key, "command-sha256:" + verificationDigest('["npm test",[],""]'));
    assert.notEqual(entry.cmd, secretCmd);
    assert.deepEqual(saved.other, { kept: true });
    assert.equal(serializeSessionStorage(live), JSON.stringify(saved));
  });
});

describe("verificationIdentity", () => {
  test("SHA-256 vectors", () => {
    assert.equal(verificationDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    assert.equal(verificationDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    assert.equal(
      verificationDigest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    );
    assert.equal(verificationDigest("中文"), "72726d8818f693066ceb69afa364218b692e62ea92b385782363780f47529c21");
  });

  test("working directories", () => {
    const cases: [unknown, string, string][] = [
      [undefined, "C:\\Repo", "c:/repo"],
      [".", "C:\\Repo", "c:/repo"],
      ["sub", "C:\\Repo", "c:/repo/sub"],
      ["sub/../..", "C:\\Repo", "c:"],
      ["../x", "C:", "c:/../x"],
      [undefined, "\\\\?\\C:\\Repo", "c:/repo"],
      [undefined, "\\\\?\\UNC\\srv\\Share", "//srv/share"],
      ["D:\\other", "C:\\Repo", "d:/other"],
      ["src/./a", "/home/Me/repo", "/home/Me/repo/src/a"],
    ];
    for (const [cwd, root, want] of cases) assert.equal(directory(cwd, root), want, `${cwd} ${root}`);
  });
});

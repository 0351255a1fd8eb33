import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { ChatMessage } from "../providers/chat";
import {
  RESPONSE_TOKEN_RESERVE,
  conversationRecord,
  estimateConversationTokens,
  estimateMessageTokens,
  normalizeContextLimit,
  prepareContextWindow,
  sanitizeHistory,
  summarizeConversation,
  type ContextWindow,
} from "./contextWindow";

const user = (text: string): ChatMessage => ({ role: "user", content: text });
const agent = (text: string): ChatMessage => ({ role: "assistant", content: text });
const system = (text: string): ChatMessage => ({ role: "system", content: text });
// A message whose estimate is exactly `tokens` (text of (tokens - 4) x 4 characters).
const sized = (role: "user" | "assistant", tokens: number, tag = ""): ChatMessage => ({
  role,
  content: (tag + "x".repeat(Math.max(1, (tokens - 4) * 4))).slice(0, Math.max(1, (tokens - 4) * 4)),
});
const text = (m: ChatMessage): string => (typeof m.content === "string" ? m.content : JSON.stringify(m.content));

describe("estimates and limits", () => {
  test("context limits are normalised", () => {
    const cases: Array<[unknown, number]> = [
      [500, 1000],
      ["4096", 200000],
      [4096.7, 4096],
      [Infinity, 200000],
      [-Infinity, 200000],
      [NaN, 200000],
      [undefined, 200000],
      [null, 200000],
      [999.99, 1000],
      [1000, 1000],
      [1234567, 1234567],
    ];
    for (const [input, expected] of cases) assert.equal(normalizeContextLimit(input), expected, String(input));
  });

  test("message estimates count text, images and the tool exchange", () => {
    const exchange = [{ call: { id: "c1", name: "read_file", arguments: { path: "a" } }, content: "内容", isError: false }];
    const cases: Array<[ChatMessage, number]> = [
      [user(""), 5],
      [user("abcd"), 5],
      [user("abcde"), 6],
      [user("🚀"), 5],
      // "看\n[图片附件]" is 8 characters.
      [{ role: "user", content: [{ type: "text", text: "看" }, { type: "image_url", image_url: { url: "data:image/png;base64,AAAA" } }] }, 2 + 1024 + 4],
      [{ role: "assistant", content: "ok", toolExchange: exchange }, 1 + Math.ceil(JSON.stringify(exchange).length / 4) + 4],
    ];
    for (const [message, expected] of cases) assert.equal(estimateMessageTokens(message), expected, text(message));
    assert.equal(estimateConversationTokens(cases.map((c) => c[0])), cases.reduce((s, c) => s + c[1], 0));
  });

  test("caller histories keep only non-blank user and assistant messages", () => {
    const kept = [user("问"), agent("答")];
    const history = [system("我是系统"), kept[0]!, user("   "), kept[1]!, agent(""), { role: "tool", content: "x" } as unknown as ChatMessage];
    assert.deepEqual(sanitizeHistory(history), kept);
    assert.deepEqual(sanitizeHistory(undefined), []);
  });

  test("conversation records name the speaker and collapse white space", () => {
    const message: ChatMessage = {
      role: "assistant",
      content: "  读完了\n\n 两个文件 ",
      toolExchange: [{ call: { id: "1", name: "read_file", arguments: {} }, content: "a\tb" }],
    };
    assert.equal(conversationRecord(message), "Agent：read_file: a b 读完了 两个文件");
    assert.equal(conversationRecord(user("x")), "用户：x");
  });
});

describe("the window", () => {
  test("the reserve is a quarter of small limits and 4,096 at most", () => {
    // Three recent messages are pinned (30 tokens); the oldest (50) and the newest share
    // what is left after the reserve.
    for (const [limit, reserve] of [
      [8000, 2000],
      [200000, 4096],
      [1000, 250],
    ] as const) {
      const usable = limit - reserve - 30;
      const build = (newest: number) =>
        prepareContextWindow([sized("user", 50, "old"), sized("assistant", 10), sized("user", 10), sized("assistant", 10), sized("user", newest, "new")], limit);
      assert.equal(build(usable - 50).compaction, undefined, `${limit}: everything fits`);
      assert.equal(build(usable - 49).compaction?.droppedMessages, 1, `${limit}: one token over`);
    }
    assert.equal(RESPONSE_TOKEN_RESERVE, 4096);
  });

  test("a conversation that fits is returned unchanged", () => {
    const messages = [system("规则"), user("a"), agent("b"), user("c"), agent("d"), user("e")];
    const window = prepareContextWindow(messages, 8000);
    assert.deepEqual(window.messages, messages);
    assert.deepEqual(window.dropped, []);
    assert.equal(window.compaction, undefined);
    assert.equal(window.summary, undefined);
  });

  test("an oversized newest message is still sent with the three before it", () => {
    const older = Array.from({ length: 10 }, (_, i) => sized(i % 2 ? "assistant" : "user", 50, "old" + i));
    const recent = [sized("assistant", 40, "r1"), sized("user", 40, "r2"), sized("assistant", 40, "r3")];
    const huge = sized("user", 5000, "huge");
    const window = prepareContextWindow([...older, ...recent, huge], 2000);
    assert.deepEqual(window.dropped, older);
    assert.deepEqual(window.messages, [...recent, huge]);
    assert.equal(window.summary, undefined, "the newest message leaves no room for a summary");
    assert.equal(window.compaction?.droppedMessages, 10);
  });

  test("an answer whose prompt was dropped goes too, unless it is all that is kept", () => {
    const q1 = sized("user", 600, "q1");
    const a1 = sized("assistant", 30, "a1");
    const rest = [sized("user", 30, "q2"), sized("assistant", 30, "a2"), sized("user", 30, "q3"), sized("assistant", 30, "a3"), sized("user", 30, "q4")];
    // Usable: 1000 - 250 - 3 x 30 pinned = 660: the newest, q2 and a1 fit, q1 does not.
    const window = prepareContextWindow([sized("user", 100, "q0"), q1, a1, ...rest], 1000);
    assert.ok(!window.messages.includes(a1));
    assert.ok(window.dropped.includes(a1));
    // Only an orphan answer kept: it stays.
    const alone = [sized("user", 5000, "q"), agent("一"), agent("二"), agent("三"), agent("只剩回答")];
    const lone = prepareContextWindow(alone, 1000);
    assert.deepEqual(lone.messages.filter((m) => m !== lone.summary).map((m) => alone.indexOf(m)), [1, 2, 3, 4]);
  });

  test("a pinned task far back keeps its place after the summary", () => {
    const task = user("任务：修复登录");
    const filler = Array.from({ length: 40 }, (_, i) => sized(i % 2 ? "assistant" : "user", 200, "f" + i));
    const messages = [system("规则"), filler[0]!, task, ...filler.slice(1)];
    const window = prepareContextWindow(messages, 4000, new Set([task]));
    assert.equal(window.messages[0], messages[0]);
    assert.ok(window.summary);
    assert.equal(window.messages[1], window.summary);
    assert.equal(window.messages[2], task);
    assert.ok(window.dropped.length > 0);
    assert.ok(text(window.summary!).startsWith("<conversation_summary>\n以下是自动压缩的较早对话摘要"));
  });

  test("with usable below 320 tokens there is no summary but the compaction is reported", () => {
    const messages = Array.from({ length: 20 }, (_, i) => sized(i % 2 ? "assistant" : "user", 60, "m" + i));
    // usable = 1000 - 250 - 3 x 60 = 570: summary budget floor(570 / 5) = 114.
    const window = prepareContextWindow(messages, 1000);
    assert.ok(window.summary);
    // Three pinned messages of 150: usable 300, summary budget 60.
    const tight = prepareContextWindow(messages.map((m, i) => (i >= 16 && i < 19 ? sized(m.role as "user", 150, "p" + i) : m)), 1000);
    assert.equal(tight.summary, undefined);
    assert.ok((tight.compaction?.droppedMessages ?? 0) > 0);
  });

  test("500 dropped records are sampled evenly within a 1,200-token summary", () => {
    const records = Array.from({ length: 500 }, (_, i) => user("第" + i + "条记录 " + "内容".repeat(40)));
    const summary = summarizeConversation(records, 1200);
    const content = text(summary);
    assert.ok(estimateMessageTokens(summary) <= 1200);
    const lines = content.split("\n").filter((line) => line.startsWith("- "));
    assert.ok(lines[0]!.startsWith("- 用户：第0条记录"));
    assert.ok(lines[lines.length - 1]!.startsWith("- 用户：第499条记录"));
    assert.ok(content.includes("（原始 500 条，为控制预算已均匀采样 " + lines.length + " 条；被省略的内容不能视为不存在、已验证或已完成。）"));
    assert.ok(content.endsWith("\n</conversation_summary>"));
  });
});

// ---------------------------------------------------------------------------------------
// The rules cannot fail at the limit: for every limit and message mix, the prepared window
// fits what is usable unless the messages that must stay do not fit by themselves, and then
// it holds exactly those. The build ends after a bounded number of measurements.

function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

type Mix = (random: () => number, i: number) => ChatMessage;
const MIXES: Record<string, Mix> = {
  chat: (r, i) => (i % 2 ? agent("答".repeat(1 + Math.floor(r() * 400))) : user("问".repeat(1 + Math.floor(r() * 200)))),
  toolHeavy: (r, i) =>
    i % 2
      ? {
          role: "assistant",
          content: "",
          toolExchange: [{ call: { id: "c" + i, name: "exec_command", arguments: { cmd: "make" } }, content: "日志".repeat(Math.floor(r() * 3000)), isError: r() < 0.3 }],
        }
      : user("继续 " + i),
  images: (r, i) => (i % 3 === 0 ? { role: "user", content: [{ type: "text", text: "图" + i }, { type: "image_url", image_url: { url: "data:image/png;base64,AAAA" } }] } : agent("看到了 " + "x".repeat(Math.floor(r() * 800)))),
  assistantRuns: (r, i) => (i % 5 === 0 ? user("目标 " + i) : agent("步骤 " + "y".repeat(Math.floor(r() * 1500)))),
  systemInside: (r, i) => (i % 7 === 3 ? system("规则 " + i) : i % 2 ? agent("z".repeat(Math.floor(r() * 900))) : user("q" + i)),
  hugeTail: (r, i) => user("w".repeat(i === 0 ? 10 : Math.floor(r() * 20000))),
};

function checkWindow(messages: ChatMessage[], limit: number, pinned: Set<ChatMessage>, window: ContextWindow, label: string): void {
  const reserve = Math.min(4096, Math.floor(limit / 4));
  const last = messages[messages.length - 1]!;
  const nonSystem = messages.filter((m) => m.role !== "system");
  const recent = new Set(nonSystem.slice(-4));
  const must = messages.filter((m) => m.role === "system" || ((pinned.has(m) || recent.has(m)) && m !== last));
  const latest = nonSystem[nonSystem.length - 1];
  const floor = estimateConversationTokens(must) + (latest && !must.includes(latest) ? estimateMessageTokens(latest) : 0);
  const total = estimateConversationTokens(window.messages);
  if (floor <= limit - reserve) assert.ok(total <= limit - reserve, `${label}: ${total} > ${limit - reserve}`);
  else assert.equal(total, floor, `${label}: only what must stay`);
  for (const m of must) assert.ok(window.messages.includes(m), `${label}: a message that must stay is missing`);
  if (latest) assert.ok(window.messages.includes(latest), `${label}: the newest message is missing`);
  // Nothing is lost without a trace: every input message is in the window or dropped.
  for (const m of messages) assert.ok(window.messages.includes(m) || window.dropped.includes(m), `${label}: message vanished`);
  // The window keeps the list order, with the summary right after the system messages.
  // System messages first, then the rest, each in list order.
  const systems = window.messages.filter((m) => m.role === "system");
  assert.deepEqual(window.messages.slice(0, systems.length), messages.filter((m) => m.role === "system"), `${label}: system first`);
  const order = window.messages.filter((m) => m !== window.summary && m.role !== "system").map((m) => messages.indexOf(m));
  assert.deepEqual(order, [...order].sort((a, b) => a - b), `${label}: order`);
  if (window.summary) {
    assert.equal(window.messages.indexOf(window.summary), messages.filter((m) => m.role === "system").length, `${label}: summary place`);
    assert.ok(estimateMessageTokens(window.summary) <= 1200, `${label}: summary budget`);
  }
  assert.equal(Boolean(window.compaction), window.dropped.length > 0, `${label}: compaction reported`);
}

describe("the window at the limit", () => {
  const limits = [1000, 1500, 4096, 8000, 32000, 200000];
  const sizes = [1, 2, 5, 30, 120, 400];
  for (const [name, mix] of Object.entries(MIXES)) {
    test(`every window of the ${name} mix fits its limit`, () => {
      for (const limit of limits) {
        for (const size of sizes) {
          for (const pinEvery of [0, 9]) {
            const random = seeded(limit + size * 31 + pinEvery);
            const messages = Array.from({ length: size }, (_, i) => mix(random, i));
            const pinned = new Set(pinEvery ? messages.filter((_, i) => i % pinEvery === 1) : []);
            let measured = 0;
            const measure = (m: ChatMessage): number => {
              measured++;
              return estimateMessageTokens(m);
            };
            const window = prepareContextWindow(messages, limit, pinned, measure);
            const label = `${name} limit ${limit} size ${size} pin ${pinEvery}`;
            checkWindow(messages, limit, pinned, window, label);
            assert.ok(measured <= 4 * size + 2 * (size + 2), `${label}: ${measured} measurements`);
          }
        }
      }
    });
  }

  test("a loop that replaces its messages with each window stays within the limit for 300 rounds", () => {
    for (const limit of [1000, 4096, 16000]) {
      const random = seeded(limit);
      const task = user("任务：把测试修好");
      let messages: ChatMessage[] = [system("你是编码助手"), task];
      const reserve = Math.min(4096, Math.floor(limit / 4));
      for (let round = 0; round < 300; round++) {
        const window = prepareContextWindow(messages, limit, new Set([task]));
        const tokens = estimateConversationTokens(window.messages);
        assert.ok(tokens <= limit - reserve, `limit ${limit} round ${round}: ${tokens}`);
        assert.ok(window.messages.includes(task));
        messages = window.messages.slice();
        messages.push({
          role: "assistant",
          content: "第 " + round + " 轮",
          toolExchange: [{ call: { id: "t" + round, name: "read_file", arguments: { path: "f" + round } }, content: "行".repeat(Math.floor(random() * limit * 0.4)) }],
        });
      }
    }
  });
});

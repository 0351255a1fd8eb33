// The console chat driven as a process: its command-line contract, piped input, and a
// real terminal (tmux) for the line editing, Ctrl+C and the terminal mode.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { QV_BIN, isolatedEnv, probe, quelvarin, quelvarinAsync, scratch } from "./helpers.mjs";
import { FIXTURE_DIR, startFakeProvider } from "../fake-provider/fakeProvider.mjs";

const BANNER = "Quelvarin 交互会话。/help 查看命令，/exit 退出。\n> ";
const STOP_NOTICE = "任务已停止；再次 Ctrl+C 退出，或输入新任务继续。";
const COMMAND_LIST =
  "/explain — 分析并解释当前项目\n/fix — 定位并修复问题\n/test — 补充并运行测试\n/review — 审查未提交变更\n" +
  "/commit — 验证并提交当前变更\n/init — 生成项目 Agent 说明\n/compact — 压缩当前会话上下文\n";

test("/help lists the commands between the banner and the next prompt", () => {
  const ws = scratch("qv-chat-ws-");
  for (const input of ["/help\n", "  /help  \r\n", "/help"]) {
    const r = quelvarin(["chat", "-w", ws], { input });
    assert.equal(r.stderr, "");
    assert.equal(r.stdout, BANNER + COMMAND_LIST + "\n> ", JSON.stringify(input));
    assert.equal(r.status, 0);
  }
});

test("blank lines prompt again and /exit ends before reading further", () => {
  const ws = scratch("qv-chat-ws-");
  const r = quelvarin(["chat", "-w", ws], { input: "   \n\t\n  /exit  \n/help\n" });
  assert.deepEqual([r.status, r.stdout, r.stderr], [0, BANNER + "> > ", ""]);
});

test("option errors and the usage text", () => {
  const usage =
    "用法：quelvarin chat [-w 目录] [--allow-write] [--session 会话ID]\n默认只读；写权限须显式开启，高风险工具用 y/n/a 确认。" +
    "/help 列出共享命令，/exit 退出。Ctrl+C 停止当前任务，再按一次退出；输入新任务后重新计数。使用已配置模型，可能产生费用。\n";
  const cases = [
    [["--help"], 0, usage, ""],
    [["--session"], 2, "", "缺少有效会话 ID\n"],
    [["--session", "x".repeat(257)], 2, "", "缺少有效会话 ID\n"],
    [["--allow-write", "--allow-write"], 2, "", "chat 参数无效或重复\n"],
    [["-w", "/tmp", "--help"], 2, "", "chat 参数无效或重复\n"],
    [["-w", "--allow-write"], 2, "", "缺少工作区目录\n"],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    const r = quelvarin(["chat", ...args], { input: "" });
    assert.deepEqual([r.status, r.stdout, r.stderr], [status, stdout, stderr], args.join(" "));
  }
  const missing = quelvarin(["chat", "-w", path.join(scratch(), "nope")], { input: "" });
  assert.equal(missing.status, 2);
  assert.match(missing.stderr, /nope：No such file or directory\n$/);
});

test("standard input from a regular file is refused", () => {
  const ws = scratch("qv-chat-ws-");
  const file = path.join(ws, "lines.txt");
  fs.writeFileSync(file, "/help\n");
  const r = spawnSync(QV_BIN, ["chat", "-w", ws], { env: isolatedEnv(), stdio: [fs.openSync(file, "r"), "pipe", "pipe"], encoding: "utf8" });
  assert.deepEqual([r.status, r.stdout, r.stderr], [6, BANNER, "交互输入必须来自控制台或管道\n"]);
});

test("a console that cannot be written to ends the chat with 6", () => {
  const ws = scratch("qv-chat-ws-");
  const full = fs.openSync("/dev/full", "w");
  const r = spawnSync(QV_BIN, ["chat", "-w", ws], { env: isolatedEnv(), input: "/help\n", stdio: ["pipe", full, "pipe"], encoding: "utf8" });
  fs.closeSync(full);
  assert.deepEqual([r.status, r.stderr], [6, "终端输出不可用\n"]);
});

test("an unknown slash command is reported and the chat goes on", () => {
  const ws = scratch("qv-chat-ws-");
  const r = quelvarin(["chat", "-w", ws], { input: "/nope\n/help\n" });
  assert.equal(r.stdout, BANNER + "\n未知或已停用的斜杠命令：/nope\n\n> " + COMMAND_LIST + "\n> ");
  assert.equal(r.status, 0);
});

test("two turns against the loopback provider, then --session continues", async () => {
  const provider = await startFakeProvider();
  try {
    const ws = scratch("qv-chat-ws-");
    const env = isolatedEnv({ QUELVARIN_API_KEY_ONEAPI: "sk-loopback" });
    const config = { providers: { oneapi: { baseUrl: provider.url + "/v1", protocol: "openai", models: ["loop-model"] } }, updatedAt: new Date().toISOString() };
    for (const [key, value] of [
      ["quelvarin.prefs.v1", JSON.stringify({ providerId: "oneapi", model: "loop-model" })],
      ["quelvarin.provider-config.v1", JSON.stringify(config)],
    ]) {
      assert.equal(probe(["kv", "set", key, value], { env }).status, 0);
    }
    const fixture = { fixture: "openai-text.sse" };
    assert.ok(fs.existsSync(path.join(FIXTURE_DIR, fixture.fixture)));
    provider.reply(fixture, fixture, fixture);

    const first = await quelvarinAsync(["chat", "-w", ws], { env, input: "第一轮问题\n第二轮问题\n" });
    assert.equal(first.status, 0, first.stderr);
    assert.equal(provider.requests.length, 2);
    assert.ok(provider.requests[1].body.includes("第一轮问题"), "the second turn carries the first");
    const stored = JSON.parse(JSON.parse(probe(["kv", "get", "quelvarin.sessions"], { env }).stdout));
    assert.equal(stored.work.length, 1);
    const id = stored.work[0].id;

    const again = await quelvarinAsync(["chat", "-w", ws, "--session", id], { env, input: "第三轮问题\n" });
    assert.equal(again.status, 0, again.stderr);
    assert.equal(provider.requests.length, 3);
    assert.ok(provider.requests[2].body.includes("第二轮问题"), "the resumed session carries the earlier turns");
    const after = JSON.parse(JSON.parse(probe(["kv", "get", "quelvarin.sessions"], { env }).stdout));
    assert.deepEqual(after.work.map((s) => s.id), [id]);
  } finally {
    await provider.close();
  }
});

// One tmux server per test on its own socket; the pane runs a shell line.
class Tmux {
  constructor() {
    this.socket = `qv-chat-${process.pid}-${Math.random().toString(36).slice(2)}`;
  }
  tmux(...args) {
    const r = spawnSync("tmux", ["-L", this.socket, ...args], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`tmux ${args[0]}: ${r.stderr}`);
    return r.stdout;
  }
  start(shellLine) {
    this.tmux("-u", "-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "40", shellLine);
  }
  keys(...keys) {
    this.tmux("send-keys", "-t", "0", ...keys);
  }
  screen() {
    return this.tmux("capture-pane", "-p", "-t", "0");
  }
  // Waits (bounded) until the screen satisfies the check; answers the screen.
  async until(check, what) {
    for (let i = 0; i < 400; i += 1) {
      const s = this.screen();
      if (check(s)) return s;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`timed out waiting for ${what}; screen:\n${this.screen()}`);
  }
  stop() {
    spawnSync("tmux", ["-L", this.socket, "kill-server"]);
  }
}

function chatLine(ws, env, before = "") {
  const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  const modes = `stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' '`;
  return (
    `env LANG=C.UTF-8 HOME=${q(env.HOME)} XDG_DATA_HOME=${q(env.XDG_DATA_HOME)} sh -c ${q(
      `${before}echo PID=$$; exec ${q(QV_BIN)} chat -w ${q(ws)}`,
    )}; echo EXIT=$?; echo MODES=$(${modes}); sleep 600`
  );
}

test("a real terminal: editing, Ctrl+C twice, and the mode restored", async () => {
  const ws = scratch("qv-chat-ws-");
  const t = new Tmux();
  try {
    t.start(chatLine(ws, isolatedEnv()));
    await t.until((s) => s.includes("/exit 退出。\n>"), "the banner");
    t.keys("a", "b", "BSpace", "c");
    await t.until((s) => /^> ac$/m.test(s), "the edited line");
    t.keys("Left", "Up", "Escape");
    t.keys("Enter");
    // The line was sent as a task; whatever its outcome, the prompt comes back.
    await t.until((s) => /\n> ac\n[\s\S]*\n>$/.test(s.trimEnd()), "the next prompt");
    t.keys("x", "y");
    await t.until((s) => /\n> xy$/.test(s.trimEnd()), "the typed characters");
    t.keys("C-c");
    await t.until((s) => s.includes(STOP_NOTICE), "the stop notice");
    // A new task starts the count again: the next Ctrl+C is a first press.
    t.keys("z", "Enter");
    await t.until((s) => /\n> z\n[\s\S]*\n>$/.test(s.trimEnd()), "the prompt after the new task");
    t.keys("C-c");
    await t.until((s) => s.split(STOP_NOTICE).length === 3, "the second stop notice");
    t.keys("C-c");
    const s = await t.until((s) => s.includes("MODES="), "the end");
    assert.match(s, /^> EXIT=5$/m);
    assert.match(s, /^MODES=icanon echo$/m);
    // The line typed before Ctrl+C was dropped: the notice's prompt stays empty.
    assert.ok(s.includes("\n> xy\n" + STOP_NOTICE + "\n> z\n"), s);
    assert.ok(s.includes(STOP_NOTICE + "\n> EXIT=5\n"), s);
  } finally {
    t.stop();
  }
});

test("a pasted CJK line and Backspace over it; SIGTERM restores the terminal", async () => {
  const ws = scratch("qv-chat-ws-");
  const t = new Tmux();
  try {
    t.start(chatLine(ws, isolatedEnv()));
    const s0 = await t.until((s) => s.includes("/exit 退出。\n>"), "the banner");
    const pid = Number(/^PID=(\d+)$/m.exec(s0)[1]);
    t.keys("-l", "中文😀");
    t.keys("BSpace", "BSpace");
    t.keys("-l", "字");
    await t.until((s) => /^> 中字$/m.test(s), "the edited line");
    process.kill(pid, "SIGTERM");
    const s = await t.until((s) => s.includes("MODES="), "the end");
    assert.match(s, /^EXIT=143$/m, "ended by the signal itself");
    assert.match(s, /^MODES=icanon echo$/m);
  } finally {
    t.stop();
  }
});

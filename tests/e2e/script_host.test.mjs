// The script host end to end: driver scripts run through `qv-probe script`, which calls
// run_script_task with the program's own command catalogue.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { probe, scratch } from "./helpers.mjs";

const dir = scratch("qv-script-");
let n = 0;
function script(source) {
  const file = path.join(dir, `driver-${n++}.js`);
  fs.writeFileSync(file, source);
  return file;
}

function runScript(source, ...options) {
  const started = process.hrtime.bigint();
  const res = probe(["script", script(source), ...options]);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return { out: res.stdout.trimEnd(), status: res.status, stderr: res.stderr, seconds };
}

// Emitting this event makes the probe set the run's cancellation flag, as Ctrl+C would.
const cancelNow = `__quelvarinEmitEvent(JSON.stringify({ type: "probe-cancel" }));`;
const messageOf = `const messageOf = async (c, a) => { try { await invoke(c, a); return "ok"; } catch (e) { return e.message; } };`;

test("driver results and failures", () => {
  const cases = [
    [`(async()=>'{"a":1}')()`, [], `{"a":1}`, 0],
    [`(async()=>"nope")()`, [], "ERR:JS 运行结果不是有效 JSON", 1],
    [`(async()=>'{}')()`, ["--cancelled"], "ERR:用户中断 JS 运行", 1],
    [`(async()=>'{}')()`, ["--ws", "rel"], "ERR:任务工作区必须是绝对路径", 1],
    [`(async()=>'{}')()`, ["--ws", "/etc/passwd"], "ERR:任务工作区必须是目录", 1],
    [`(async()=>'{}')()`, ["--ws", path.join(dir, "missing")], "ERR:任务工作区不存在或无法访问", 1],
    [`(async()=>'{}')()`, ["--ws", dir], "{}", 0],
    [
      `(async()=>{ ${messageOf} return JSON.stringify(await messageOf("no_such")); })()`,
      [],
      `"原生运行时尚未接入该命令"`,
      0,
    ],
  ];
  for (const [source, options, expected, status] of cases) {
    const res = runScript(source, ...options);
    assert.equal(res.out, expected, source);
    assert.equal(res.status, status, source);
  }
});

test("the deadline ends an endless loop and a catastrophic regular expression", () => {
  const loop = runScript(`(async()=>{for(;;){}})()`, "--timeout", "1");
  assert.equal(loop.out, "ERR:JS 运行超过时间限制");
  assert.ok(loop.seconds < 5, `took ${loop.seconds} s`);
  const regex = runScript(
    `(async()=>{ /(a+)+$/.test("a".repeat(100) + "b"); return "{}"; })()`,
    "--timeout",
    "2",
  );
  assert.equal(regex.out, "ERR:JS 运行超过时间限制");
  assert.ok(regex.seconds < 6, `took ${regex.seconds} s`);
});

test("after a cancellation only clean-up commands reach the router", () => {
  const source = `(async()=>{ ${messageOf} ${cancelNow}
    return JSON.stringify({
      seen: __quelvarinCancellationRequested(),
      kv: await messageOf("persistent_kv_set", { key: "quelvarin.x", value: "v" }),
      release: await messageOf("workspace_lock_release", { leaseId: "l" }),
      read: await messageOf("read_file", { path: "a" }),
    });
  })()`;
  const grace = runScript(source, "--grace");
  // Past the gate: the store answers, and the lease command refuses a lease it never gave.
  assert.deepEqual(JSON.parse(grace.out), {
    seen: true,
    kv: "ok",
    release: "不能释放其他运行的工作区租约",
    read: "运行已停止，拒绝新命令",
  });
  assert.match(grace.stderr, /EVENT:\{"type":"probe-cancel"\}/);
  assert.equal(runScript(source).out, "ERR:用户中断 JS 运行");
});

test("a cancelled script that does not finish ends after its clean-up window", () => {
  const res = runScript(`(async()=>{ ${cancelNow} for(;;){} })()`, "--grace");
  assert.equal(res.out, "ERR:用户中断 JS 运行");
  assert.ok(res.seconds >= 1.9 && res.seconds < 6, `took ${res.seconds} s`);
});

test("timer limits and messages", () => {
  const res = runScript(`(async()=>{
    const out = {};
    try { setTimeout("x", 1); } catch (e) { out.string = [e.name, e.message]; }
    const ids = [];
    try { for (let i = 0; i < 4097; i++) ids.push(setTimeout(() => {}, 1e6)); }
    catch (e) { out.limit = [e.name, e.message, ids.length]; }
    ids.forEach((id) => clearTimeout(id));
    out.fired = await new Promise((r) => setTimeout((x) => r(x), 1, "yes"));
    return JSON.stringify(out);
  })()`);
  assert.deepEqual(JSON.parse(res.out), {
    string: ["TypeError", "原生定时器只接受函数，不执行字符串代码"],
    limit: ["RangeError", "定时器数量超限或 ID 重复", 4096],
    fired: "yes",
  });
  const failed = runScript(`(async()=>{ setTimeout(() => { throw new Error("boom"); }, 1); await new Promise(() => {}); })()`);
  assert.match(failed.out, /^ERR:JS 定时器回调失败：Error: boom\n {4}at /);
});

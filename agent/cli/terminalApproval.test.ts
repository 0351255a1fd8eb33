import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { terminalApproval, type TerminalApprovalRequest } from "./terminalApproval";

// Feeds the answers one poll at a time (undefined: nothing typed yet) and records prompts.
function run(lines: (string | undefined)[], controller = new AbortController()) {
  const prompts: [string, boolean][] = [];
  const queue = [...lines];
  const request: TerminalApprovalRequest = { summary: "写入 a.txt", tool: { name: "write_file" } };
  const answer = terminalApproval(request, {
    poll: () => queue.shift(),
    signal: controller.signal,
    prompt: (r, invalid) => prompts.push([r.summary, invalid]),
  });
  return { answer, prompts };
}

describe("terminalApproval", () => {
  test("answers and repeated questions", async () => {
    const cases: [(string | undefined)[], string, boolean[]][] = [
      [["Y "], "approve", [false]],
      [[undefined, "n"], "reject", [false]],
      [["A"], "approve-all", [false]],
      [["yes", "", "constructor", "y"], "approve", [false, true, true, true]],
    ];
    for (const [lines, want, prompts] of cases) {
      const r = run(lines);
      assert.equal(await r.answer, want, JSON.stringify(lines));
      assert.deepEqual(r.prompts.map((p) => p[1]), prompts);
    }
  });

  test("an abort ends the wait with the signal's reason", async () => {
    const before = new AbortController();
    before.abort(new Error("先中断"));
    await assert.rejects(run(["y"], before).answer, /先中断/);

    const during = new AbortController();
    const r = run([], during);
    setTimeout(() => during.abort(new Error("用户中断")), 5);
    await assert.rejects(r.answer, /用户中断/);
    assert.equal(r.prompts.length, 1);
  });
});

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  type ProcessRegistryEntry,
  describeCommand,
  readRegistry,
  registryReport,
  updateRegistryEntry,
  upsertRegistry,
  writeRegistry,
} from "./processRegistry";

const entry = (over: Partial<ProcessRegistryEntry> = {}): ProcessRegistryEntry => ({
  id: "process-1",
  pid: 100,
  command: "npm run dev",
  cwd: "/w",
  workspacePath: "/w",
  pty: false,
  sessionId: "now",
  startedAt: 1000,
  status: "running",
  ...over,
});

test("reading keeps the last 60 valid entries and retires other runs' running ones", () => {
  const many = Array.from({ length: 70 }, (_, i) => entry({ id: `process-${i}`, sessionId: "now", status: "exited" }));
  const read = readRegistry("now", JSON.stringify(many));
  assert.equal(read.length, 60);
  assert.equal(read[0].id, "process-10");

  const stored = [
    entry({ sessionId: "before", status: "running" }),
    entry({ id: "process-2", status: "bogus" as never, pid: 7.9, exitCode: 3, endedAt: 500 }),
    { id: "", pid: 1, startedAt: 1, sessionId: "x" },
    { id: "p", pid: 0, startedAt: 1, sessionId: "x" },
    { id: "p", pid: 1, startedAt: Infinity, sessionId: "x" },
    { id: "p", pid: 1, startedAt: 1, sessionId: "" },
    entry({ id: "a\u0000b\nc", command: "x".repeat(300), startedAt: -5 }),
    "not an object",
  ];
  assert.deepEqual(readRegistry("now", JSON.stringify(stored)), [
    entry({ sessionId: "before", status: "unknown", endedAt: 1000 }),
    entry({ id: "process-2", status: "unknown", pid: 7, exitCode: 3 }),
    entry({ id: "abc", command: "x".repeat(200), startedAt: 0 }),
  ]);
  for (const text of [null, "not json", "{}", "3"]) assert.deepEqual(readRegistry("now", text), []);
});

test("writing, upserting, updating and the report", () => {
  let saved = "";
  const kept = writeRegistry(Array.from({ length: 61 }, (_, i) => entry({ id: `p${i}` })), {
    get: () => saved,
    set: (text) => {
      saved = text;
    },
  });
  assert.equal(kept.length, 60);
  assert.equal(JSON.parse(saved)[0].id, "p1");
  assert.doesNotThrow(() =>
    writeRegistry([entry()], {
      get: () => null,
      set: () => {
        throw new Error("store full");
      },
    }),
  );

  const a = entry({ id: "a" });
  const other = entry({ id: "a", sessionId: "before", status: "running" });
  let list = upsertRegistry([a, other], entry({ id: "a", pid: 5 }));
  assert.deepEqual(list.map((e) => [e.sessionId, e.pid]), [["before", 100], ["now", 5]]);
  list = updateRegistryEntry(list, "a", "now", { status: "exited", exitCode: 0 });
  assert.deepEqual(list.map((e) => e.status), ["running", "exited"]);

  const report = registryReport(
    [entry({ id: "live" }), entry({ id: "done", status: "exited" }), entry({ id: "old", sessionId: "before", status: "unknown" }),
      entry({ id: "oldstop", sessionId: "before", status: "stopped" })],
    "now",
  );
  assert.deepEqual(report.live.map((e) => e.id), ["live"]);
  assert.deepEqual(report.stale.map((e) => e.id), ["old"]);
});

test("describeCommand makes one line", () => {
  assert.equal(describeCommand("npm", ["run", "dev\t--port\n3000", "", "  "]), "npm run dev --port 3000");
  assert.equal(describeCommand("x".repeat(150), []).length, 120);
  assert.equal(describeCommand("a", Array.from({ length: 5 }, () => "y".repeat(100))).length, 200);
  assert.equal(describeCommand("say", ['"quoted arg"']), 'say "quoted arg"');
});

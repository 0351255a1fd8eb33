import assert from "node:assert/strict";
import { test } from "node:test";
import { normalizeWorkspacePath, workspacesOverlap } from "./workspacePath";

test("path keys follow the registry's rules", () => {
  const cases: Array<[string, string]> = [
    ["/a/./b/../c", "/a/c"],
    ["  /Work/Demo/  ", "/Work/Demo"],
    ["//srv/share", "/srv/share"],
    ["/", "/"],
    ["/..", "/"],
    ["/a/../../b", "/b"],
    ["/a\\b", "/a\\b"],
    ["a/./b/..", "a"],
    ["", ""],
    ["   ", ""],
  ];
  for (const [input, key] of cases) assert.equal(normalizeWorkspacePath(input), key, input);
});

test("overlap is the same folder or nesting, never a shared name prefix", () => {
  const cases: Array<[string, string, boolean]> = [
    ["/repo", "/repo/", true],
    ["/repo", "/repo/sub", true],
    ["/repo/sub/..", "/repo", true],
    ["/repo", "/repo-other", false],
    ["/Repo", "/repo", false],
    ["", "/x", true],
    ["/", "/x", true],
  ];
  for (const [a, b, overlap] of cases) {
    assert.equal(workspacesOverlap(a, b), overlap, `${a} | ${b}`);
    assert.equal(workspacesOverlap(b, a), overlap, `${b} | ${a}`);
  }
});

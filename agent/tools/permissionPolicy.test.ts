import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setInvokeBackend } from "../native/invoke";
import {
  EMPTY_POLICY,
  callShape,
  createPermissionPolicyCache,
  evaluatePolicy,
  explainDecision,
  loadPermissionPolicy,
  matchesCommand,
  matchesDomain,
  matchesGlob,
  normalizeRulePath,
  parsePermissionPolicy,
  parseRule,
} from "./permissionPolicy";
import type { PermissionPolicy } from "./permissionPolicy";

afterEach(() => setInvokeBackend(undefined));

const ROOT = "/work/ws";

function policy(rules: { deny?: string[]; ask?: string[]; allow?: string[] }, root: string | undefined = ROOT): PermissionPolicy {
  const parsed = parsePermissionPolicy(JSON.stringify(rules));
  if (root) parsed.root = root;
  return parsed;
}

function decide(p: PermissionPolicy, name: string, args: Record<string, unknown>): string {
  return evaluatePolicy(p, callShape(name, args)).decision;
}

test("rule grammar: tools, matcher kinds, cuts and drops", () => {
  const long = "exec_command(command:" + "x".repeat(240) + ")";
  const cases: [unknown, unknown][] = [
    ["write_file", { tool: "write_file", match: { kind: "any" } }],
    ["  *  ", { tool: "*", match: { kind: "any" } }],
    ["web_fetch(domain: Example.COM )", { tool: "web_fetch", match: { kind: "domain", value: "example.com" } }],
    ["exec_command(command: git push* )", { tool: "exec_command", match: { kind: "command", value: "git push*" } }],
    ["read_file(path:.\\docs\\**)", { tool: "read_file", match: { kind: "glob", value: "docs/**" } }],
    ["exec_command(npm *)", { tool: "exec_command", match: { kind: "glob", value: "npm *" } }],
    ["read_file(src/)", { tool: "read_file", match: { kind: "prefix", value: "src/" } }],
    ["exec_command(domain:)", { tool: "exec_command", match: { kind: "domain", value: "" } }],
    ["Write_file", undefined],
    ["a".repeat(65), undefined],
    ["a".repeat(64), { tool: "a".repeat(64), match: { kind: "any" } }],
    ["write_file(", undefined],
    ["write_file()", undefined],
    ["write_file(  )", undefined],
    [long, undefined],
    [7, undefined],
    ["", undefined],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseRule(text), expected, String(text));
});

test("policy files: limits, version and shape", () => {
  assert.throws(() => parsePermissionPolicy("[]"), { message: "权限策略必须是 JSON 对象" });
  assert.throws(() => parsePermissionPolicy("null"), { message: "权限策略必须是 JSON 对象" });
  assert.throws(() => parsePermissionPolicy('{"version":2}'), { message: "权限策略 version 必须为 1" });
  assert.throws(() => parsePermissionPolicy("x".repeat(256_001)), { message: "权限策略超过 256 KB 安全上限" });
  assert.throws(() => parsePermissionPolicy("{"), SyntaxError);
  assert.deepEqual(parsePermissionPolicy("{}"), { version: 1, deny: [], ask: [], allow: [] });
  const many = Array.from({ length: 201 }, (_, i) => (i === 0 ? 5 : `tool_${i}`));
  const parsed = parsePermissionPolicy(JSON.stringify({ deny: many, ask: "x", allow: ["ok"] }));
  assert.equal(parsed.deny.length, 199, "the invalid first entry still counts toward the 200");
  assert.equal(parsed.deny[198].tool, "tool_199");
  assert.deepEqual(parsed.ask, []);
});

test("matchers alone", () => {
  const commands: [string, string, boolean][] = [
    ["git push", "git  push   origin", true],
    ["git push", "git pushx", false],
    ["npm run test*", "npm run test -- --watch", true],
    ["npm run test*", "npm run test:unit", false],
    ["*", "anything", true],
    ["", "git", false],
    ["a*b", "a*b c", true],
  ];
  for (const [p, c, want] of commands) assert.equal(matchesCommand(p, c), want, `${p} / ${c}`);
  const globs: [string, string, boolean][] = [
    ["docs/**/*.md", "docs/a.md", true],
    ["docs/**/*.md", "docs\\x\\y\\b.md", true],
    ["docs/**/*.md", "DOCS/a.md", false],
    ["docs/**/*.md", "docs/a.mdx", false],
    ["src/*", "src/a/b", false],
    ["src/a**b.ts", "src/axxb.ts", true],
    ["*", "a/b/c", true],
    ["", "a", false],
  ];
  for (const [p, path, want] of globs) assert.equal(matchesGlob(p, path), want, `${p} / ${path}`);
  const domains: [string, string, boolean][] = [
    ["d.com", "d.com", true],
    ["d.com", "api.d.com:8443", true],
    ["*.d.com", "api.d.com", true],
    ["*.d.com", "d.com", false],
    ["d.com", "evild.com", false],
    ["", "d.com", false],
  ];
  for (const [p, host, want] of domains) assert.equal(matchesDomain(p, host), want, `${p} / ${host}`);
});

test("paths are normalised against the root without touching the disk", () => {
  const cases: [string, string | undefined, string][] = [
    ["src/../secret/a.txt", ROOT, "secret/a.txt"],
    ["/work/ws/secret/a.txt", ROOT, "secret/a.txt"],
    ["./secret//a.txt", ROOT, "secret/a.txt"],
    ["secret\\.\\a.txt", ROOT, "secret/a.txt"],
    ["../ws/secret/a.txt", ROOT, "secret/a.txt"],
    ["../other/a.txt", ROOT, "/work/other/a.txt"],
    ["a/../../b", undefined, "../b"],
    ["/work/ws", ROOT, ""],
  ];
  for (const [path, root, want] of cases) assert.equal(normalizeRulePath(path, root), want, path);
});

test("deny rules hold however the call is written", () => {
  const secret = policy({ deny: ["write_file(path:secret/**)", "exec_command(command:git push*)"] });
  const cases: [string, Record<string, unknown>, string][] = [
    ["write_file", { path: "secret/a.txt", content: "x" }, "deny"],
    ["write_file", { path: "src/../secret/a.txt" }, "deny"],
    ["write_file", { path: "/work/ws/secret/a.txt" }, "deny"],
    ["write_file", { path: "./secret//a.txt" }, "deny"],
    ["write_file", { path: "secret\\a.txt" }, "deny"],
    ["write_file", { path: "src/a.txt" }, "ask"],
    ["exec_command", { cmd: "git push origin main" }, "deny"],
    ["exec_command", { cmd: "git", args: ["push"] }, "deny"],
    ["exec_command", { cmd: "git", args: ["push", "--force"] }, "deny"],
    ["exec_command", { cmd: "/usr/bin/git", args: ["push"] }, "deny"],
    ["exec_command", { cmd: "git status && git push" }, "deny"],
    ["exec_command", { cmd: "git status; git push" }, "deny"],
    ["exec_command", { cmd: "false || git push" }, "deny"],
    ["exec_command", { cmd: "echo y | git push" }, "deny"],
    ["exec_command", { cmd: "git status\ngit push" }, "deny"],
    ["exec_command", { cmd: "git status & git push" }, "deny"],
    ["exec_command", { cmd: "(cd sub && git push)" }, "deny"],
    ["exec_command", { cmd: "'git' \"push\"" }, "deny"],
    ["exec_command", { cmd: "g\\it pu\\\nsh" }, "deny"],
    ["exec_command", { cmd: "GIT_TRACE=1 git push" }, "deny"],
    ["exec_command", { cmd: "env -i A=1 git push" }, "deny"],
    ["exec_command", { cmd: "sudo -u me nohup git push" }, "deny"],
    ["exec_command", { cmd: "timeout 5 git push" }, "deny"],
    ["exec_command", { cmd: "sh -c 'git push'" }, "deny"],
    ["exec_command", { cmd: "bash", args: ["-lc", "cd x; git push"] }, "deny"],
    ["exec_command", { cmd: "eval git push" }, "deny"],
    ["exec_command", { cmd: "find . -exec git push \\;" }, "deny"],
    ["exec_command", { cmd: "echo $(git push)" }, "deny"],
    ["exec_command", { cmd: "echo `git push`" }, "deny"],
    ["exec_command", { cmd: "if git push; then echo ok; fi" }, "deny"],
    ["exec_command", { cmd: "2>/dev/null git push" }, "deny"],
    ["exec_command", { cmd: "git -C sub push" }, "deny"],
    ["exec_command", { cmd: "git", args: ["--no-pager", "-c", "a=b", "push"] }, "deny"],
    ["exec_command", { cmd: "$(echo git) push" }, "ask"],
    ["exec_command", { cmd: "git `echo push`" }, "ask"],
    ["exec_command", { cmd: "git $ACTION" }, "ask"],
    ["exec_command", { cmd: "echo push | xargs git" }, "ask"],
    ["exec_command", { cmd: "git status" }, "ask"],
    ["exec_command", { cmd: "git pushx" }, "ask"],
    ["exec_command", { cmd: "echo 'git push'" }, "ask"],
    ["exec_command", { cmd: "git commit -m 'push it'" }, "ask"],
  ];
  for (const [name, args, want] of cases) assert.equal(decide(secret, name, args), want, JSON.stringify(args));
  // A substitution asks only when some deny rule could hide in it.
  assert.equal(evaluatePolicy(policy({}), callShape("exec_command", { cmd: "echo $(date)" })).bucket, undefined);
  const hidden = evaluatePolicy(secret, callShape("exec_command", { cmd: "$(echo git) push" }));
  assert.equal(hidden.bucket, "ask", "forces a confirmation in every mode");
});

test("allow rules cover every command and path of the call, or nothing", () => {
  const p = policy({ allow: ["exec_command(command:npm test*)", "write_file(path:src/**)", "exec_command(git status)"] });
  const cases: [string, Record<string, unknown>, string][] = [
    ["exec_command", { cmd: "npm test" }, "allow"],
    ["exec_command", { cmd: "npm", args: ["test", "--", "-x"] }, "allow"],
    ["exec_command", { cmd: "npm test && rm -rf ~" }, "ask"],
    ["exec_command", { cmd: "npm test $(rm -rf ~)" }, "ask"],
    ["exec_command", { cmd: "sudo npm test" }, "allow"],
    ["exec_command", { cmd: "git status; git push" }, "ask"],
    ["write_file", { path: "src/a.ts" }, "allow"],
    ["write_file", { path: "src/../secret/a.ts" }, "ask"],
  ];
  for (const [name, args, want] of cases) assert.equal(decide(p, name, args), want, JSON.stringify(args));
});

test("evaluation order, buckets and texts", () => {
  const p = policy({ allow: ["*"], ask: ["exec_command"], deny: ["web_fetch(domain:evil.com)"] });
  const fetch = callShape("web_fetch", { url: "https://user@cdn.evil.com:8080/x" });
  const denied = evaluatePolicy(p, fetch);
  assert.equal(denied.bucket, "deny");
  assert.equal(explainDecision(denied, fetch), "已被权限策略禁止：web_fetch。该规则不可被自动模式绕过，需修改 .quelvarin/permissions.json 后重试。");
  const exec = callShape("exec_command", { cmd: "ls" });
  assert.equal(explainDecision(evaluatePolicy(p, exec), exec), "该操作需要人工确认：exec_command");
  const read = callShape("read_file", { path: "a" });
  assert.equal(evaluatePolicy(p, read).decision, "allow");
  assert.equal(explainDecision(evaluatePolicy(p, read), read), "");
  assert.equal(explainDecision(evaluatePolicy(EMPTY_POLICY, read), read), "该操作未在允许列表中：read_file");
  // The glob form of exec_command never matches a command; the prefix form matches every field.
  assert.equal(decide(policy({ deny: ["exec_command(npm *)"] }), "exec_command", { cmd: "npm install" }), "ask");
  const prefix = policy({ deny: ["*(src/)"] });
  assert.equal(decide(prefix, "read_file", { path: "src/a" }), "deny");
  assert.equal(decide(prefix, "exec_command", { cmd: "src/run.sh" }), "deny");
  assert.equal(decide(prefix, "read_file", { path: "x/../src/a" }), "deny");
  // Shapes keep the plain fields as well.
  assert.deepEqual(
    [callShape("exec_command", { cmd: "git", args: ["push"] }).command, callShape("git_diff", { paths: ["a", "b"] }).path],
    ["git push", "a"],
  );
  assert.equal(callShape("exec_command", { cmd: "ls", cwd: "secret" }).path, undefined);
});

test("the agent can never change the permission file, whatever the rules allow", () => {
  const p = policy({ allow: ["*"] });
  const cases: [string, Record<string, unknown>][] = [
    ["write_file", { path: ".quelvarin/permissions.json", content: "{}" }],
    ["write_file", { path: "src/../.quelvarin/permissions.json" }],
    ["write_file", { path: "/work/ws/.quelvarin/permissions.json" }],
    ["write_file", { path: ".quelvarin\\permissions.json" }],
    ["replace_text", { path: "./.quelvarin/permissions.json" }],
    ["delete_file", { path: ".quelvarin" }],
    ["delete_file", { path: ".quelvarin/" }],
    ["git_discard_file", { file_path: ".quelvarin/permissions.json" }],
    ["write_binary_file", { path: ".quelvarin/permissions.json" }],
    ["exec_command", { cmd: "echo {} > .quelvarin/permissions.json" }],
    ["exec_command", { cmd: "rm", args: [".quelvarin/permissions.json"] }],
    ["exec_command", { cmd: "sed -i s/x// ~/.local/share/com.quelvarin.dev/persistent-kv/quelvarin__agent-settings__v1.json" }],
    ["exec_command", { cmd: "cd persistent-kv && rm quelvarin__agent-settings__v1.json" }],
    ["exec_command", { cmd: "rm -rf ~/.local/share/com.quelvarin.dev" }],
  ];
  for (const [name, args] of cases) {
    const shape = callShape(name, args);
    const evaluation = evaluatePolicy(p, shape);
    assert.equal(evaluation.decision, "deny", `${name} ${JSON.stringify(args)}`);
  }
  for (const [name, args] of [
    ["read_file", { path: ".quelvarin/permissions.json" }],
    ["write_file", { path: ".quelvarin/rules.md" }],
    ["write_file", { path: "docs/permissions.json" }],
    ["exec_command", { cmd: "grep -r agent-settings src" }],
  ] as [string, Record<string, unknown>][]) {
    assert.equal(evaluatePolicy(p, callShape(name, args)).decision, "allow", `${name} ${JSON.stringify(args)}`);
  }
});

// A native side with a permission file (or none, or a failing check).
function fakeFiles(file: string | undefined, existence: "ok" | "fails" = "ok") {
  const sent: string[] = [];
  setInvokeBackend(async (command, args) => {
    const a = args as Record<string, unknown>;
    sent.push(`${command}:${String(a.path)}@${String(a.workspacePath)}`);
    if (command === "path_exists") {
      if (existence === "fails") return { success: false, data: null, error: "拒绝访问工作区外的路径" };
      return { success: true, data: file !== undefined, error: null };
    }
    if (command === "read_file") return { success: true, data: file, error: null };
    throw new Error("unexpected " + command);
  });
  return sent;
}

test("loading: missing, unreadable existence, broken and good files", async () => {
  fakeFiles(undefined);
  assert.deepEqual(await loadPermissionPolicy(ROOT), { version: 1, deny: [], ask: [], allow: [], root: ROOT });
  fakeFiles('{"deny":["x"]}', "fails");
  assert.deepEqual((await loadPermissionPolicy(ROOT)).deny, []);
  fakeFiles("[]");
  await assert.rejects(loadPermissionPolicy(ROOT), { message: "权限策略必须是 JSON 对象" });
  const sent = fakeFiles('{"deny":["write_file(path:secret/**)"]}');
  const loaded = await loadPermissionPolicy(ROOT);
  assert.equal(loaded.root, ROOT);
  assert.equal(decide(loaded, "write_file", { path: "/work/ws/secret/a.txt" }), "deny");
  assert.deepEqual(sent, [`path_exists:.quelvarin/permissions.json@${ROOT}`, `read_file:.quelvarin/permissions.json@${ROOT}`]);
});

test("the run cache loads once per workspace and never caches a failure", async () => {
  let loads = 0;
  let text = "{";
  const cache = createPermissionPolicyCache(async () => {
    loads += 1;
    return parsePermissionPolicy(text);
  });
  await assert.rejects(cache.permissionPolicyFor(ROOT), SyntaxError);
  text = '{"deny":["*"]}';
  const first = await cache.permissionPolicyFor(ROOT);
  assert.equal(await cache.permissionPolicyFor(ROOT), first);
  assert.equal(loads, 2);
  assert.equal(await cache.permissionPolicyFor(undefined), EMPTY_POLICY);
  assert.equal(loads, 2, "no workspace: the empty policy, nothing read");
  cache.clear();
  await cache.permissionPolicyFor(ROOT);
  assert.equal(loads, 3);
});

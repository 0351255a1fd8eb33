import assert from "node:assert/strict";
import { test } from "node:test";
import {
  ASSET_CHECKPOINT_MESSAGE,
  assertAssetCheckpoint,
  assertNativeToolCalls,
  checkpointTargets,
  isToolAllowed,
  isVerificationCommand,
  mcpServerRefusal,
  parseCommandInvocation,
  scopedMutationTarget,
  splitShellLine,
  tokenizeCommand,
  toolNotAllowedMessage,
} from "./commandPolicy";
import { HEADLESS_WRITE_TOOLS } from "./definitions";

test("tokenizeCommand splits words and quoted runs", () => {
  const cases: [string, string[]][] = [
    ["  npm   test  ", ["npm", "test"]],
    ['node "my script.js" --x', ["node", "my script.js", "--x"]],
    ['echo "a \\" b"', ["echo", 'a \\" b']],
    ["echo 'a \\ b'", ["echo", "a \\ b"]],
    ['a"b c"d', ['a"b', 'c"d']],
    ['say "unterminated here', ["say", '"unterminated', "here"]],
    ["", []],
  ];
  for (const [line, tokens] of cases) assert.deepEqual(tokenizeCommand(line), tokens, line);
});

test("splitShellLine reads a line the way the shell will", () => {
  const cases: [string, string[][], string[], boolean, boolean][] = [
    // line, commands, substitutions, expansions, unterminated
    ["a b && c || d | e; f\ng & h", [["a", "b"], ["c"], ["d"], ["e"], ["f"], ["g"], ["h"]], [], false, false],
    ["make 2>&1 &>log", [["make", "2>&1", "&>log"]], [], false, false],
    ["'a;b' \"c|d\" e\\;f", [["a;b", "c|d", "e;f"]], [], false, false],
    ['echo "x\\"y" \'$z\'', [["echo", 'x"y', "$z"]], [], false, false],
    ["ab\\\ncd", [["abcd"]], [], false, false],
    ["(cd x && y)", [["cd", "x"], ["y"]], [], false, false],
    ["echo $(a; b) `c`", [["echo", "", ""]], ["a; b", "c"], false, false],
    ['echo "$(a)"', [["echo", ""]], ["a"], false, false],
    ["diff <(a) >(b)", [["diff", "", ""]], ["a", "b"], false, false],
    ["echo $HOME ${X} $'q'", [["echo", "$HOME", "${X}", "$q"]], [], true, false],
    ["echo $ 5", [["echo", "$", "5"]], [], false, false],
    ["echo 'open", [["echo", "open"]], [], false, true],
    ["echo $(open", [["echo"]], ["open"], false, true],
  ];
  for (const [line, commands, substitutions, expansions, unterminated] of cases) {
    const got = splitShellLine(line);
    assert.deepEqual(
      [got.commands, got.substitutions, got.expansions, got.unterminated],
      [commands, substitutions, expansions, unterminated],
      line,
    );
  }
});

test("parseCommandInvocation names the program the way recognition needs it", () => {
  assert.deepEqual(parseCommandInvocation("C:\\Program Files\\nodejs\\NPM.CMD", ["run", "test"]), {
    executable: "npm",
    argv: ["run", "test"],
  });
  assert.deepEqual(parseCommandInvocation("/usr/bin/python3 -m pytest"), { executable: "python3", argv: ["-m", "pytest"] });
  assert.deepEqual(parseCommandInvocation("tool.exe.exe"), { executable: "tool.exe", argv: [] });
  assert.equal(parseCommandInvocation(5), undefined);
  assert.equal(parseCommandInvocation("npm", "test"), undefined);
  assert.equal(parseCommandInvocation("npm", ["test", 1]), undefined);
  assert.equal(parseCommandInvocation("   "), undefined);
});

const check = (cmd: unknown, args?: unknown, verification?: unknown) => ({
  name: "exec_command",
  arguments: { cmd, ...(args !== undefined ? { args } : {}), ...(verification !== undefined ? { verification } : {}) },
});

test("project checks are recognised, and lookalikes and wrapped non-checks are not", () => {
  const cases: [ReturnType<typeof check>, boolean, string][] = [
    [check("C:\\nodejs\\NPM.CMD", ["run", "test"]), true, "full path to NPM.CMD"],
    [check("npm test"), true, "whole line without args"],
    [check("npm", ["run", "build:prod"]), true, "script with a suffix"],
    [check("npm", ["run", "dev"]), false, "dev server"],
    [check("pnpm", ["lint"]), true, "pnpm lint"],
    [check("cargo", ["clippy"]), true, "cargo clippy"],
    [check("python", ["-m", "pytest"]), true, "python -m pytest"],
    [check("python", ["-m", "http.server"]), false, "python -m http.server"],
    [check("npx", ["tsc"]), true, "npx tsc"],
    [check("npx", ["tsc", "--version"]), false, "npx tsc --version"],
    [check("node", ["--test"]), true, "node --test"],
    [check("go", ["version"]), false, "go version"],
    [check("npm", ["-v"]), false, "npm -v"],
    [check("pytest", ["--help"]), false, "pytest --help"],
    [check("echo", ["test"]), false, "echo test"],
    [check("echo", ["ok"], true), false, "flagged echo"],
    [check("git", ["status"], true), false, "flagged git status"],
    [check("node", ["verify.mjs"], true), true, "flagged script"],
    [check("node", ["verify.mjs"]), false, "unflagged script"],
    [check("cargo", ["-V"]), false, "cargo -V"],
    [check("npx", ["echo", "x"], true), false, "npx echo"],
    [{ name: "exec_command", arguments: { cmd: "npm", args: ["test"], verification: "yes" } }, true, "odd flag"],
    [{ name: "start_process", arguments: { cmd: "npm", args: ["test"] } }, false, "not exec_command"],
    // Written another way to pass a non-check, or a failing check, for a passing one.
    [check("sh", ["-c", "echo ok"], true), false, "sh -c echo"],
    [check("bash", ["-lc", "echo ok"], true), false, "bash -lc echo"],
    [check("bash", ["--login", "-c", "echo ok"], true), false, "bash --login -c echo"],
    [check("bash", ["verify.sh"], true), true, "flagged shell script file"],
    [check("cmd", ["/C", "echo ok"], true), false, "cmd /C echo"],
    [check("sh -c 'echo ok'", undefined, true), false, "sh -c echo as one line"],
    [check("sh", ["-c", "npm test"]), true, "sh -c around a real check"],
    [check("npm test || true"), false, "|| masks a failure"],
    [check("npm test; exit 0"), false, "; masks a failure"],
    [check("npm test | tee log.txt"), false, "pipeline status is tee's"],
    [check("npm test &"), false, "background job"],
    [check("echo passed && npm test"), false, "&& chain"],
    [check("npm test\nexit 0"), false, "newline list"],
    [check("npm test $(true)"), false, "command substitution"],
    [check("npm test `true`"), false, "backticks"],
    [check('npm test "--grep=a|b"'), true, "a bar inside quotes"],
    [check("npm test 2>&1"), true, "a redirection is not a list"],
    [check("sh", ["-c", "npm test || true"]), false, "|| inside sh -c"],
    [check("env", ["CI=1", "npm", "test"]), true, "env prefix around a check"],
    [check("env", ["CI=1", "echo", "ok"], true), false, "env prefix around echo"],
    [check("CI=1 echo ok", undefined, true), false, "assignment prefix around echo"],
    [check("CI=1 npm test"), true, "assignment prefix around a check"],
    [check("nohup", ["echo", "x"], true), false, "nohup echo"],
    [check("timeout", ["60", "echo", "x"], true), false, "timeout echo"],
    [check("timeout", ["60", "npm", "test"]), true, "timeout around a check"],
    [check("/bin/echo", ["x"], true), false, "path to echo"],
    [check("./ECHO.EXE", ["x"], true), false, "upper-case echo.exe"],
    [check("$RUNNER test", undefined, true), false, "program from a variable"],
    [check("env", ["-S", "echo x"], true), false, "env option that cannot be read with certainty"],
    [check("'e'cho ok", undefined, true), false, "quoted pieces of echo"],
    [check("e\\cho ok", undefined, true), false, "escaped echo"],
    [check('"/bin/echo" ok', undefined, true), false, "quoted path to echo"],
    [check("pytest --he'lp'"), false, "quoted pieces of --help"],
    [check('pytest "--help"'), false, "quoted --help"],
    [check("pytest $ARGS"), false, "arguments from a variable"],
    [check("FOO=/usr/bin/x echo ok", undefined, true), false, "assignment holding a path"],
    [check("npm 'test"), false, "unterminated quote"],
    [check("sh", ["-c", "'e'cho ok"], true), false, "quoted echo inside sh -c"],
    [check("npm", ["'test'"]), false, "quotes in an argument list are literal"],
  ];
  for (const [call, expected, label] of cases) assert.equal(isVerificationCommand(call), expected, label);
});

test("checkpoint targets and scoped targets", () => {
  const cases: [string, Record<string, unknown>, string[]][] = [
    ["write_file", { path: "src/a/" }, []],
    ["write_file", { path: "src\\a\\" }, []],
    ["write_file", { path: ".\\a.txt" }, ["./a.txt"]],
    ["write_file", { path: "." }, []],
    ["write_file", { path: " ./ " }, []],
    ["delete_file", { path: " src\\x.ts " }, ["src/x.ts"]],
    ["batch_replace", { edits: [{ path: "a" }, { path: "b" }, { path: "a" }, { nopath: 1 }] }, ["a", "b"]],
    ["batch_replace", { edits: "a" }, []],
    ["dispatch_subagents", { tasks: [{ paths: ["a", "b"] }, {}, { paths: ["b", "c"] }] }, ["a", "b", "c"]],
    ["exec_command", { cmd: "x", cwd: "src" }, []],
    ["create_dir", { path: "src" }, []],
  ];
  for (const [name, args, expected] of cases) assert.deepEqual(checkpointTargets({ name, arguments: args }), expected, `${name} ${JSON.stringify(args)}`);

  const scoped: [string, Record<string, unknown>, string | undefined][] = [
    ["create_dir", { path: " src/new " }, "src/new"],
    ["git_discard_file", { file_path: "a.ts" }, "a.ts"],
    ["exec_command", { cwd: "pkg" }, "pkg"],
    ["start_process", { cwd: "  " }, undefined],
    ["read_file", { path: "a" }, undefined],
  ];
  for (const [name, args, expected] of scoped) assert.equal(scopedMutationTarget({ name, arguments: args }), expected, name);
});

test("asset writes need every target in a complete checkpoint", () => {
  const call = { name: "write_binary_file", arguments: { path: "img\\a.png", content_base64: "AAAA" } };
  const good = { workspacePath: "/w", recordedPaths: ["img/a.png"] };
  assert.doesNotThrow(() => assertAssetCheckpoint(call, good));
  const refused = [
    { ...good, workspacePath: undefined },
    { ...good, subAgent: true },
    { ...good, checkpointFailed: true },
    { ...good, recordedPaths: [] }, // the 200-file limit left it unrecorded
  ];
  for (const state of refused) assert.throws(() => assertAssetCheckpoint(call, state), { message: ASSET_CHECKPOINT_MESSAGE });
  assert.throws(() => assertAssetCheckpoint({ name: "generate_image", arguments: { path: "a.png" } }, good), {
    message: ASSET_CHECKPOINT_MESSAGE,
  });
  assert.doesNotThrow(() => assertAssetCheckpoint({ name: "write_file", arguments: { path: "x" } }, { recordedPaths: [] }));
});

test("custom agent allow-lists", () => {
  assert.equal(isToolAllowed("foo", HEADLESS_WRITE_TOOLS), false);
  assert.equal(toolNotAllowedMessage("foo"), "当前自定义 Agent 未授权工具：foo");
  assert.equal(isToolAllowed("read_file", HEADLESS_WRITE_TOOLS), true);
  assert.equal(isToolAllowed("anything", []), true);
  assert.equal(isToolAllowed("anything", undefined), true);
  const mcp = (args: Record<string, unknown>) => ({ name: "mcp_call_tool", arguments: args });
  assert.equal(mcpServerRefusal(mcp({ server_id: "a" }), ["a"]), undefined);
  assert.equal(mcpServerRefusal(mcp({ server_id: "b" }), ["a"]), "当前自定义 Agent 未绑定 MCP Server：b");
  assert.equal(mcpServerRefusal(mcp({ server_id: 7 }), ["a"]), "当前自定义 Agent 未绑定 MCP Server：未知");
  assert.equal(mcpServerRefusal(mcp({ server_id: "b" }), []), undefined);
  assert.equal(mcpServerRefusal({ name: "mcp_list_tools", arguments: {} }, ["a"]), undefined);
});

test("the tool-call contract refuses imitated tool calls when tools were offered", () => {
  const refused = [
    "```tool_calls\n{}\n```",
    "Sure:\n```TOOL_CALL\n{\"name\":\"read_file\"}\n```",
    "```function_call {}```",
    "```tool\nread_file\n```",
    "text <tool_use> x",
    "<Function_Call>",
    '  {"tool_calls": []}',
    'ok\n{ "function_call" : {"name":"x"}}',
  ];
  const allowed = [
    "```typescript\nconst tool = 1;\n```",
    "```tools\nlist\n```",
    "```toolbox\n```",
    "Use `tool_calls` in the API.",
    '{"name": "tool_calls"}',
    "x = {\"tool_calls\": 1}",
    "<tool_result>",
  ];
  const message = "NON_NATIVE_TOOL_CALL: 当前模型或中转站未返回标准工具调用，无法执行开发操作。请更换支持 function calling 的模型。";
  for (const text of refused) assert.throws(() => assertNativeToolCalls(text, 0, 5), { message }, text);
  for (const text of allowed) assert.doesNotThrow(() => assertNativeToolCalls(text, 0, 5), text);
  assert.doesNotThrow(() => assertNativeToolCalls(refused[0], 1, 5));
  assert.doesNotThrow(() => assertNativeToolCalls(refused[0], 0, 0));
});

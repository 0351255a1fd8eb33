import assert from "node:assert/strict";
import { test } from "node:test";
import {
  AGENT_TOOL_DEFINITIONS,
  HEADLESS_READ_ONLY_TOOLS,
  HEADLESS_WRITE_TOOLS,
  HIGH_RISK_TOOLS,
  READ_ONLY_TOOLS,
  isHighRiskTool,
  isMutatingCall,
  isReadOnlyCall,
  isReadOnlyTool,
  toolDefinitionsFor,
} from "./definitions";
import type { JsonSchema } from "./types";

const ORDER = [
  "list_generation_endpoints", "generate_image", "generate_audio", "generate_video", "generate_asset_batch",
  "dispatch_subagents", "review_changes", "read_tool_output", "web_fetch", "read_file", "list_dir",
  "search_files", "search_content", "search_symbols", "find_references", "rename_symbol", "batch_replace",
  "search_code", "project_overview", "call_hierarchy", "language_definition", "language_references",
  "write_file", "write_binary_file", "replace_text", "delete_file", "create_dir", "get_cwd",
  "get_runtime_environment", "git_status", "git_list_files", "git_list_branches", "git_list_commits",
  "git_diff", "git_stage_file", "git_discard_file", "git_commit", "git_push", "git_init", "exec_command",
  "command_exists", "discover_project_checks", "detect_toolchains", "start_process", "process_status",
  "process_write_stdin", "resize_process", "stop_process", "list_skills", "read_skill",
  "read_skill_resource", "web_search", "mcp_list_tools", "mcp_call_tool", "mcp_list_resources",
  "mcp_read_resource", "mcp_list_prompts", "mcp_get_prompt",
];

const KEYWORDS = new Set([
  "type", "properties", "required", "additionalProperties", "items", "minItems", "maxItems",
  "maxLength", "minimum", "maximum", "enum", "description",
]);

function walk(schema: JsonSchema, visit: (s: JsonSchema) => void): void {
  visit(schema);
  for (const child of Object.values(schema.properties ?? {})) walk(child, visit);
  if (schema.items) walk(schema.items, visit);
  if (typeof schema.additionalProperties === "object") walk(schema.additionalProperties, visit);
}

test("the catalogue has 58 uniquely named tools in the order the model sees", () => {
  assert.deepEqual(AGENT_TOOL_DEFINITIONS.map((t) => t.name), ORDER);
  for (const tool of AGENT_TOOL_DEFINITIONS) {
    assert.ok(tool.description.length > 0, tool.name);
    assert.match(tool.name, /^[a-z][a-z0-9_]*$/);
  }
});

test("every schema forbids unknown arguments and uses only the agreed keywords", () => {
  for (const tool of AGENT_TOOL_DEFINITIONS) {
    const schema = tool.inputSchema;
    assert.equal(schema.type, "object", tool.name);
    assert.equal(schema.additionalProperties, false, tool.name);
    if ("required" in schema) assert.ok(schema.required!.length > 0, `${tool.name} has an empty required list`);
    for (const name of schema.required ?? []) assert.ok(schema.properties![name], `${tool.name}.${name}`);
    walk(schema, (s) => {
      for (const key of Object.keys(s)) assert.ok(KEYWORDS.has(key), `${tool.name}: ${key}`);
    });
  }
  const byName = new Map(AGENT_TOOL_DEFINITIONS.map((t) => [t.name, t.inputSchema]));
  assert.deepEqual(byName.get("search_files")!.properties!.max_results, {
    type: "integer", minimum: 1, maximum: 1000, description: "最多返回条数，默认50",
  });
  assert.equal("required" in byName.get("get_cwd")!, false);
  assert.deepEqual(byName.get("exec_command")!.properties!.timeout_secs!.maximum, 600);
  assert.deepEqual(byName.get("mcp_get_prompt")!.properties!.arguments!.additionalProperties, { type: "string" });
});

test("classification sets and the headless lists", () => {
  assert.equal(READ_ONLY_TOOLS.size, 32);
  assert.equal(HIGH_RISK_TOOLS.size, 14);
  assert.equal(HEADLESS_READ_ONLY_TOOLS.length, 30);
  assert.equal(HEADLESS_WRITE_TOOLS.length, 42);
  const names = new Set(ORDER);
  for (const name of [...READ_ONLY_TOOLS, ...HIGH_RISK_TOOLS, ...HEADLESS_WRITE_TOOLS]) assert.ok(names.has(name), name);
  for (const name of HEADLESS_WRITE_TOOLS) {
    assert.ok(!/^(start_process|stop_process|process_|resize_process|git_push|git_discard_file|mcp_call_tool)/.test(name), name);
  }
  assert.deepEqual(toolDefinitionsFor(HEADLESS_READ_ONLY_TOOLS).map((t) => t.name), ORDER.filter((n) => HEADLESS_READ_ONLY_TOOLS.includes(n)));
  assert.equal(toolDefinitionsFor([]).length, 58);
  const table: [string, boolean, boolean][] = [
    ["resize_process", true, false],
    ["process_status", true, false],
    ["mcp_read_resource", false, false],
    ["git_stage_file", false, false],
    ["exec_command", false, true],
    ["read_tool_output", true, false],
  ];
  for (const [name, readOnly, highRisk] of table) {
    assert.equal(isReadOnlyTool(name), readOnly, name);
    assert.equal(isHighRiskTool(name), highRisk, name);
  }
});

test("read-only calls depend on their arguments for rename and dispatch", () => {
  const cases: [string, Record<string, unknown>, boolean][] = [
    ["rename_symbol", { dry_run: true }, true],
    ["rename_symbol", { dry_run: "true" }, false],
    ["rename_symbol", {}, false],
    ["dispatch_subagents", { tasks: "x" }, false],
    ["dispatch_subagents", { tasks: [{ id: "a" }, { id: "b", paths: [] }] }, true],
    ["dispatch_subagents", { tasks: [{ id: "a", paths: ["src/a.ts"] }] }, false],
    ["dispatch_subagents", { tasks: [{ id: "a", paths: "src/a.ts" }] }, false],
    ["read_file", { path: "a" }, true],
    ["replace_text", { path: "a" }, false],
  ];
  for (const [name, args, expected] of cases) {
    assert.equal(isReadOnlyCall({ name, arguments: args }), expected, `${name} ${JSON.stringify(args)}`);
    assert.equal(isMutatingCall({ name, arguments: args }), !expected);
  }
});

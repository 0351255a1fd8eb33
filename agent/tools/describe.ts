// The one-line summary of a tool call that approvals, plan progress and refusals show
// to the user.
import type { ToolCall } from "./types";
import { headUnits } from "./text";
import { isPlainObject } from "./types";

function text(args: Record<string, unknown>, key: string): string {
  const value = args[key];
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return "";
}

function orQuestion(args: Record<string, unknown>, key: string): string {
  const value = text(args, key);
  return value === "" ? "?" : value;
}

const URL_HOST = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]/?#]*\]|[^:/?#]+)(?::\d*)?(?:[/?#]|$)/i;

// The host name of a URL, or "无效地址". Uses the URL parser where the engine has one
// (the embedded interpreter may not).
function hostOf(url: string): string {
  const Parser = (globalThis as { URL?: new (input: string) => { hostname: string } }).URL;
  if (typeof Parser === "function") {
    try {
      return new Parser(url).hostname;
    } catch {
      return "无效地址";
    }
  }
  const match = URL_HOST.exec(url.trim());
  return match ? match[1].toLowerCase() : "无效地址";
}

export function describeTool(call: ToolCall): string {
  const args: Record<string, unknown> = isPlainObject(call.arguments) ? call.arguments : {};
  const path = typeof args.path === "string" ? args.path : "";
  switch (call.name) {
    case "read_tool_output":
      return "读取完整工具输出";
    case "web_fetch":
      return `抓取网页 ${hostOf(text(args, "url"))}`;
    case "dispatch_subagents":
      return `分发只读子任务（${Array.isArray(args.tasks) ? args.tasks.length : 0}项）`;
    case "review_changes":
      return "独立审查当前工作区变更";
    case "read_file":
      return `读取文件 ${path}`;
    case "write_file":
      return `写入文件 ${path}`;
    case "write_binary_file":
      return `写入二进制文件 ${path}（base64解码，上限32MiB）`;
    case "list_generation_endpoints":
      return "列出独立配置的生成端点";
    case "generate_image":
      return `付费生成图片 ${path}`;
    case "generate_audio":
      return `付费生成音频 ${path}`;
    case "generate_video":
      return `付费生成视频 ${path}`;
    case "generate_asset_batch":
      return `付费批量生成 ${Array.isArray(args.items) ? args.items.length : 0} 项素材`;
    case "list_dir":
      return `列出目录 ${path}`;
    case "search_files":
      return `搜索文件 ${text(args, "query")}`;
    case "search_content":
      return `搜索内容 ${text(args, "pattern")}`;
    case "search_symbols":
      return `搜索符号 ${text(args, "query")}`;
    case "find_references":
      return `查找引用 ${text(args, "symbol")}`;
    case "search_code":
      return `检索代码 ${text(args, "query")}`;
    case "project_overview":
      return "读取项目结构概览";
    case "call_hierarchy":
      return `读取语法调用图 ${text(args, "symbol")}`;
    case "language_definition":
      return `语义查找定义 ${path}:${orQuestion(args, "line")}`;
    case "language_references":
      return `语义查找引用 ${path}:${orQuestion(args, "line")}`;
    case "replace_text":
      return `精确修改文件 ${path}`;
    case "batch_replace":
      return `事务批量替换 ${text(args, "label")}`;
    case "rename_symbol":
      return args.dry_run === true
        ? `预览重命名 ${text(args, "old_name")} → ${text(args, "new_name")}`
        : `执行重命名 ${text(args, "old_name")} → ${text(args, "new_name")}`;
    case "delete_file":
      return `删除文件 ${path}`;
    case "create_dir":
      return `创建目录 ${path}`;
    case "get_cwd":
      return "获取当前工作目录";
    case "get_runtime_environment":
      return "获取本机运行环境";
    case "git_status":
      return "查看 Git 状态";
    case "git_push":
      return "推送到远端仓库";
    case "git_init":
      return "初始化 Git 仓库";
    case "git_diff":
      return "查看 Git 差异";
    case "git_commit": {
      const message = text(args, "message");
      return `提交变更：${message === "" ? "未填写说明" : message}`;
    }
    case "git_stage_file":
      return `接受 Git 文件 ${text(args, "file_path")}`;
    case "git_discard_file":
      return `拒绝并丢弃 Git 文件 ${text(args, "file_path")}`;
    case "exec_command": {
      const argv = Array.isArray(args.args) ? args.args.map((a) => String(a)).join(" ") : "";
      return `执行命令 ${text(args, "cmd")} ${argv}`.trim();
    }
    case "command_exists":
      return `检查命令是否存在 ${text(args, "cmd")}`;
    case "discover_project_checks":
      return "发现项目验证命令";
    case "detect_toolchains":
      return "探测本机开发工具链";
    case "start_process":
      return args.pty === true ? `启动 PTY 终端 ${text(args, "cmd")}` : `启动托管进程 ${text(args, "cmd")}`;
    case "process_status":
      return `查看托管进程 ${text(args, "process_id")}`;
    case "process_write_stdin":
      return `向托管进程 ${text(args, "process_id")} 写入输入`;
    case "stop_process":
      return `停止托管进程 ${text(args, "process_id")}`;
    case "resize_process":
      return `调整 PTY ${text(args, "process_id")} 为 ${orQuestion(args, "cols")}×${orQuestion(args, "rows")}`;
    case "list_skills":
      return "列出项目技能";
    case "read_skill":
      return `读取项目技能 ${text(args, "name")}`;
    case "read_skill_resource":
      return `读取技能资源 ${text(args, "name")}/${text(args, "resource")}`;
    case "web_search":
      return `联网搜索「${headUnits(text(args, "query"), 60)}」`;
    case "mcp_list_tools":
      return "列出已连接的 MCP 工具";
    case "mcp_list_resources":
      return "列出已连接的 MCP 资源";
    case "mcp_list_prompts":
      return "列出已连接的 MCP 提示词";
    case "mcp_call_tool":
      return `调用 MCP 工具 ${text(args, "server_id")}/${text(args, "tool_name")}`;
    case "mcp_read_resource":
      return `读取 MCP 资源 ${text(args, "uri")}`;
    case "mcp_get_prompt":
      return `展开 MCP 提示词 ${text(args, "server_id")}/${text(args, "prompt_name")}`;
    default:
      return `未知工具 ${call.name}`;
  }
}

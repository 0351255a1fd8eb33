#include <optional>
#include <string>

#include "platform/data_dir.h"
#include "tools/router/tool_output_commands.h"
#include "tools/router/tool_output_store.h"

namespace qv {

namespace {

Result<std::string> require_string(const Json& args, const char* key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fail(std::string("命令参数 ") + key + " 必须是字符串");
}

// Absent or null: none. A non-negative integer written without fraction or exponent:
// its value. Anything else is refused.
Result<std::optional<size_t>> whole_number(const Json& args, const char* key, const char* message) {
  if (!args.is_object()) return std::optional<size_t>();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<size_t>();
  if (it->is_number_unsigned()) return std::optional<size_t>(it->get<size_t>());
  if (it->is_number_integer() && it->get<long long>() >= 0) {
    return std::optional<size_t>(static_cast<size_t>(it->get<long long>()));
  }
  return fail(message);
}

// The caller may use the store: on the desktop only the workbench window.
Result<std::filesystem::path> store_root(const CommandContext& ctx) {
  if (ctx.caller == CallerKind::kDesktop && ctx.window != "main") return fail("当前窗口无权读取工具输出");
  auto root = cli_data_dir();
  if (!root) return fail("输出目录不可用");
  return *root;
}

Result<Json> persist(const Json& args, const CommandContext& ctx) {
  auto root = store_root(ctx);
  if (!root) return std::move(root).take_error();
  auto id = require_string(args, "id");
  if (!id) return std::move(id).take_error();
  auto content = require_string(args, "content");
  if (!content) return std::move(content).take_error();
  auto path = store_tool_output(*root, *id, *content);
  if (!path) return std::move(path).take_error();
  return Json(*path);
}

Result<Json> read(const Json& args, const CommandContext& ctx) {
  auto root = store_root(ctx);
  if (!root) return std::move(root).take_error();
  auto offset = whole_number(args, "offset", "offset 必须是非负整数");
  if (!offset) return std::move(offset).take_error();
  auto id = require_string(args, "id");
  if (!id) return std::move(id).take_error();
  auto page = read_stored_tool_output(*root, *id, offset->value_or(0));
  if (!page) return std::move(page).take_error();
  return tool_output_page_to_json(*page);
}

}  // namespace

void register_tool_output_commands(CommandRegistry& registry) {
  // Storing writes only into the application's own folder, never the workspace, so a
  // read-only run may still store its outputs.
  registry.add("persist_tool_output", persist, /*read_only=*/true);
  registry.add("read_tool_output", read, /*read_only=*/true);
}

}  // namespace qv

#include "common/command_args.h"

namespace qv {

Result<std::string> required_string_arg(const Json& args, std::string_view name) {
  auto value = json_string(args, name);
  if (!value) return fail("命令参数 " + std::string(name) + " 必须是字符串");
  return std::move(*value);
}

Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end() && it->is_null()) return std::optional<std::string>();
  }
  auto value = json_string(args, name);
  if (!value) return fail("命令参数 " + std::string(name) + " 必须是字符串或 null");
  return std::optional<std::string>(std::move(*value));
}

}  // namespace qv

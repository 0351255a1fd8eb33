#include "common/command_args.h"

namespace qv {

namespace {
const Json* member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

Result<std::string> required_string_arg(const Json& args, std::string_view name) {
  const Json* m = member(args, name);
  if (!m || !m->is_string()) return fail("命令参数 " + std::string(name) + " 必须是字符串");
  return m->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view name) {
  const Json* m = member(args, name);
  if (m && m->is_null()) return std::optional<std::string>();
  if (!m || !m->is_string()) {
    return fail("命令参数 " + std::string(name) + " 必须是字符串或 null");
  }
  return std::optional<std::string>(m->get<std::string>());
}

}  // namespace qv

/*
 * Reads typed members from a command's JSON argument object. Every reader goes through member(),
 * which treats a non-object argument the same as a missing key. They differ in how a missing or
 * null member is handled and in the error text they return.
 */
#include "common/command_args.h"

namespace qv {

namespace {

// Returns a pointer into args, valid only while args lives unchanged.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

// Absent, null and wrong-typed members all fail with the same message.
Result<std::string> require_string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_string()) return fail("命令参数 " + std::string(key) + " 必须是字符串");
  return v->get<std::string>();
}

Result<std::optional<std::string>> get_optional_string_arg(const Json& args,
                                                           std::string_view key) {
  const Json* v = member(args, key);
  // Absent and null both mean "no value", while an explicit wrong type still fails.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(std::string(key) + " 必须是字符串");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::string>> arg_workspace_path(const Json& args) {
  return get_optional_string_arg(args, "workspacePath");
}

// Unlike get_optional_string_arg, a missing key fails here; only an explicit null gives "no
// value".
Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !(v->is_string() || v->is_null()))
    return fail("命令参数 " + std::string(key) + " 必须是字符串或 null");
  if (v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<uint64_t>> whole_number_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<uint64_t>();
  // The parser keeps "5.0" and "1e3" as floating-point numbers, so only integers written
  // as such arrive here as integer types.
  if (v->is_number_unsigned()) return std::optional<uint64_t>(v->get<uint64_t>());
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return std::optional<uint64_t>(static_cast<uint64_t>(v->get<int64_t>()));
  return fail(std::string(key) + " 必须是非负整数");
}

Result<std::optional<bool>> bool_arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return fail(std::string(key) + " 必须是布尔值");
  return std::optional<bool>(v->get<bool>());
}

}  // namespace qv

/*
 * Thin wrappers over nlohmann-json: compact dumping that replaces bad UTF-8, parsing that never
 * throws, and typed member lookups. Every lookup goes through one helper that refuses non-objects
 * and absent keys.
 */
#include "common/json.h"

namespace qv {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<Json> parse_json(std::string_view text) {
  // With no callback and exceptions off, any syntax error, trailing text included, yields a
  // discarded value.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_string(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<long long> json_int(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  // is_number_integer is false for a float such as 1.5, so it answers nullopt rather than a
  // truncated number.
  if (!m || !m->is_number_integer()) return std::nullopt;
  return m->get<long long>();
}

}  // namespace qv

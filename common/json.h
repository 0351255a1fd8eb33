// JSON for the whole program: nlohmann-json.
// `Json` (std::map behind objects) writes members in ascending byte order of their names,
// which is what every parse-and-rewrite must produce. `OrderedJson` keeps insertion
// order, for records declared as structures whose members are written in declaration order.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One line of compact JSON, as every command-line entry prints it. Invalid UTF-8 in
// strings is replaced by U+FFFD instead of throwing.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Parses text; nullopt when it is not one valid JSON value.
std::optional<Json> parse_json(std::string_view text);

// Typed member access that never throws: nullopt when absent or of another type.
std::optional<std::string> json_string(const Json& obj, std::string_view key);
std::optional<bool> json_bool(const Json& obj, std::string_view key);
std::optional<long long> json_int(const Json& obj, std::string_view key);

}  // namespace qv

// Pieces of the key-value store shared inside storage/ (the legacy key migration walks
// the same folder under the same lock). Not for use outside this folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv {

// Deletes a value file; a missing file counts as success.
Status remove_kv_file(const std::filesystem::path& path);
// The names in the store folder (without "." and ".."), in the order the folder lists them.
Result<std::vector<std::string>> kv_store_entry_names(const std::filesystem::path& dir);
// A file-name part read back into key form: every "__" (left to right) becomes ".".
std::string kv_dots_of_file_stem(std::string_view stem);
// The key a value file stands for, or nullopt for a name that is no value file. The key is
// not validated.
std::optional<std::string> kv_key_of_file_name(std::string_view name);

}  // namespace qv

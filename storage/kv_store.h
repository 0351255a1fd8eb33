// The persistent key-value store: named text values, one file per key, in the folder
// `persistent-kv` of the application data root, shared at the same time by the desktop and
// every command-line process. Every operation holds the store-wide lock file
// `.transaction.lock` from before its first read to after its last write, so
// compare-exchange is atomic against every other process and thread. Values are opaque
// text; secrets never live here (the namespace once used for provider keys is refused).
// The on-disk layout is described in storage/kv_format.md.
// Thread-safe: no state is kept in memory between calls; each call opens its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace qv {

inline constexpr size_t kKvKeyMaxBytes = 160;
inline constexpr size_t kKvValueMaxBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kKvKeyPrefix = "quelvarin.";
inline constexpr std::string_view kKvMarkerPrefix = "quelvarin.kv-migrated.";
inline constexpr std::string_view kKvCompanionPrefix = "quelvarin.companion";
inline constexpr std::string_view kKvStoreFolder = "persistent-kv";
inline constexpr std::string_view kKvLockFileName = ".transaction.lock";
// How long an operation waits for another process's lock, and how often it asks again.
inline constexpr std::chrono::milliseconds kKvLockTimeout{2000};
inline constexpr std::chrono::milliseconds kKvLockRetry{10};

struct KvEntry {
  std::string key;
  std::string value;
};

struct KvSwapResult {
  bool swapped = false;
  std::optional<std::string> current_value;
};

// Creates (if needed) and answers `<root>/persistent-kv`; the root must be absolute.
Result<std::filesystem::path> kv_store_dir(const std::filesystem::path& root);
// The application data root: the parent of the store folder.
std::filesystem::path kv_store_parent_dir(const std::filesystem::path& store_dir);

Status validate_kv_key(std::string_view key);
// The value file's name for a key: "." written "__", ".json" appended (no validation).
std::string kv_file_name(std::string_view key);
// Validates the key, then names its value file in the store folder.
Result<std::filesystem::path> kv_key_path(const std::filesystem::path& dir, std::string_view key);
// The marker key of a key: "quelvarin.kv-migrated." + the key without "quelvarin.".
std::string kv_marker_key(std::string_view key);
// True for keys of the companion window's namespace.
bool is_companion_kv_key(std::string_view key);

// The held store-wide lock; released when dropped.
class KvTransactionLock {
 public:
  explicit KvTransactionLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing the descriptor releases the flock
};

// Takes the cross-process lock, asking again every 10 ms for up to 2 seconds.
Result<KvTransactionLock> lock_kv_transaction(const std::filesystem::path& dir);

// Reads a value file: nullopt when missing. The size limit is checked before reading.
Result<std::optional<std::string>> read_kv_file(const std::filesystem::path& path);
// Replaces a value file so that every reader sees the old or the new value, never a mix.
Status write_kv_file(const std::filesystem::path& path, std::string_view value);

Result<std::optional<std::string>> read_kv_value(const std::filesystem::path& dir,
                                                 std::string_view key);
Status write_kv_value(const std::filesystem::path& dir, std::string_view key,
                      std::string_view value);
Status remove_kv_value(const std::filesystem::path& dir, std::string_view key);
// Every stored entry sorted by key (bytes); with `companion_only` only the companion
// window's namespace.
Result<std::vector<KvEntry>> list_kv_entries(const std::filesystem::path& dir,
                                             bool companion_only);
// Stores `value` (or removes the key when it is nullopt) only when the current value
// equals `expected` (nullopt: absent). Writes the key's marker before the value.
Result<KvSwapResult> compare_exchange_kv_value(const std::filesystem::path& dir,
                                               std::string_view key,
                                               const std::optional<std::string>& expected,
                                               const std::optional<std::string>& value);

}  // namespace qv

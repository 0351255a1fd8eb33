/*
 * Implements the file-per-key store. A key is validated, then mapped to a file name by writing
 * each "." as "__" and appending ".json". Each public read, write, remove, list and
 * compare-exchange first takes an exclusive flock on the folder's lock file, which is released
 * when the returned KvTransactionLock is destroyed. Inside the lock, the file-level helpers
 * read_kv_file, write_kv_file and remove_kv_file do the work. The list and compare-exchange paths
 * call these helpers directly instead of the locking wrappers, because a second descriptor in the
 * same process would wait on the flock already held. Nothing is kept in memory between calls.
 */
#include "storage/kv_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "storage/kv_store_internal.h"

namespace qv {

namespace {

// Keys starting with this prefix are refused by validate_kv_key, even though they also carry the
// allowed "quelvarin." prefix.
constexpr std::string_view kReservedKeyPrefix = "quelvarin.key.";
// The file-name form of the reserved prefix. "." -> "__" is not one-to-one, so a key
// such as "quelvarin.key__openai" would otherwise name the legacy plaintext key file of
// the refused "quelvarin.key.openai".
constexpr std::string_view kReservedFilePrefix = "quelvarin__key__";
constexpr std::string_view kValueFileSuffix = ".json";

// These texts are compared verbatim by the tests, so changing one changes the expected strings
// there.
const char* const kBadKey = "存储键无效";
const char* const kForeignKey = "只允许保存 Quelvarin 应用键";
const char* const kBadKeyChar = "存储键包含非法字符";
const char* const kTooLarge = "存储内容超过 8 MiB 安全上限";

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Only ASCII letters, digits, ".", "_" and "-" pass. Every byte of a multibyte UTF-8 character
// fails, as do "/" and a space, so a key can never carry a path separator into its file name.
bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// Wraps an errno value with the general store-failure text.
Error store_failure(int err) { return fail(with_system_error("应用存储失败", err)); }

}  // namespace

// A relative root is refused before anything touches the disk. create_directories succeeds when
// the folder already exists and recreates it if it was deleted.
Result<std::filesystem::path> kv_store_dir(const std::filesystem::path& root) {
  if (!root.is_absolute()) return fail("应用数据根目录必须为绝对路径");
  std::filesystem::path dir = root / kKvStoreFolder;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return store_failure(ec.value());
  return dir;
}

std::filesystem::path kv_store_parent_dir(const std::filesystem::path& store_dir) {
  return store_dir.parent_path();
}

// Does no validation; validate_kv_key itself uses this mapping to spot aliases of reserved file
// names. Example: "quelvarin.prefs.v1" becomes "quelvarin__prefs__v1.json".
std::string kv_file_name(std::string_view key) {
  std::string name;
  name.reserve(key.size() + 8);
  for (char c : key) {
    if (c == '.')
      name += "__";
    else
      name += c;
  }
  name += kValueFileSuffix;
  return name;
}

// Rules run in a fixed order, so the first failure names the error: length (1 to 160 bytes), then
// namespace, then characters. Example: "quelvarin.key_.openai" passes the plain reserved-prefix
// test, but its file name "quelvarin__key___openai.json" starts with "quelvarin__key__", so it is
// refused as foreign.
Status validate_kv_key(std::string_view key) {
  if (key.empty() || key.size() > kKvKeyMaxBytes) return fail(kBadKey);
  if (!starts_with(key, kKvKeyPrefix) || starts_with(key, kReservedKeyPrefix) ||
      starts_with(kv_file_name(key), kReservedFilePrefix)) {
    return fail(kForeignKey);
  }
  if (!std::all_of(key.begin(), key.end(), is_key_char)) return fail(kBadKeyChar);
  return {};
}

// Validation happens before any path is built, so callers never lock or touch the folder for a bad
// key.
Result<std::filesystem::path> kv_key_path(const std::filesystem::path& dir,
                                          std::string_view key) {
  QV_TRY(validate_kv_key(key));
  return dir / kv_file_name(key);
}

// Assumes the key already starts with "quelvarin."; the caller in this file validates it first.
// The marker is 12 bytes longer, so it fails the 160-byte limit for any key over 148 bytes.
std::string kv_marker_key(std::string_view key) {
  return std::string(kKvMarkerPrefix) + std::string(key.substr(kKvKeyPrefix.size()));
}

// A plain prefix test with no trailing dot: "quelvarin.companion" and "quelvarin.companionx"
// match, "quelvarin.companio" does not.
bool is_companion_kv_key(std::string_view key) { return starts_with(key, kKvCompanionPrefix); }

Result<KvTransactionLock> lock_kv_transaction(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kKvLockFileName;
  // O_CREAT makes the lock file on first use; nothing here deletes it, so it stays in the folder
  // next to the value files.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(with_system_error("无法打开应用存储事务锁", errno));
  // flock belongs to the open file description, so two threads of one process, each with
  // its own descriptor, exclude each other just as two processes do (per-process fcntl
  // locks would not, and any close of the file would drop them).
  const auto deadline = std::chrono::steady_clock::now() + kKvLockTimeout;
  // Non-blocking attempts let the wait end at the deadline: at 10 ms per retry that is roughly 200
  // tries in 2 seconds. EINTR retries at once without sleeping, and any error other than
  // EWOULDBLOCK fails immediately.
  for (;;) {
    // Moving the descriptor into the lock hands ownership to the caller; the flock lasts until
    // that object is destroyed.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return KvTransactionLock(std::move(fd));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(with_system_error("无法锁定应用存储", err));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("应用存储正在被其他进程更新，请重试");
    }
    std::this_thread::sleep_for(kKvLockRetry);
  }
}

Result<std::optional<std::string>> read_kv_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file means the key is absent (nullopt), which differs from a present empty value.
    if (errno == ENOENT) return std::optional<std::string>();
    return store_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return store_failure(errno);
  // The size is known before reading: an oversized file is refused without pulling
  // megabytes into memory first.
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > kKvValueMaxBytes) {
    return fail(kTooLarge);
  }
  auto data = read_all_fd(fd.get(), kKvValueMaxBytes + 1);
  if (!data) return fail("应用存储失败：" + data.error());
  // The file may have grown between fstat and read.
  if (data->size() > kKvValueMaxBytes) return fail(kTooLarge);
  // Values are text: invalid UTF-8 fails the read, and through it the whole listing, instead of
  // being returned.
  if (!utf8_is_valid(*data)) return fail("应用存储失败：文件内容不是有效的 UTF-8 文本");
  return std::optional<std::string>(std::move(*data));
}

Status write_kv_file(const std::filesystem::path& path, std::string_view value) {
  // Checked before the folder is opened, so an oversized value never creates a file.
  if (value.size() > kKvValueMaxBytes) return fail(kTooLarge);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return fail("存储路径无效");
  // The file is replaced by name relative to an open descriptor of its folder.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return store_failure(errno);
  auto written = write_file_atomic_at(dir.get(), path.filename().string(), value);
  if (!written) return fail("应用存储失败：" + written.error());
  return {};
}

Status remove_kv_file(const std::filesystem::path& path) {
  // ENOENT counts as success, which makes removal idempotent.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return store_failure(errno);
  return {};
}

Result<std::vector<std::string>> kv_store_entry_names(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return store_failure(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end of the folder and on error; clearing errno first is
    // what tells the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(d);
    if (!entry) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return store_failure(err);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Validate, lock, then read. The lock is released when `lock` leaves scope, after the read has
// returned.
Result<std::optional<std::string>> read_kv_value(const std::filesystem::path& dir,
                                                 std::string_view key) {
  auto path = kv_key_path(dir, key);
  if (!path) return std::move(path).take_error();
  auto lock = lock_kv_transaction(dir);
  if (!lock) return std::move(lock).take_error();
  return read_kv_file(*path);
}

// Same order as the read: an invalid key returns before the lock file is created or opened.
Status write_kv_value(const std::filesystem::path& dir, std::string_view key,
                      std::string_view value) {
  auto path = kv_key_path(dir, key);
  if (!path) return std::move(path).take_error();
  auto lock = lock_kv_transaction(dir);
  if (!lock) return std::move(lock).take_error();
  return write_kv_file(*path, value);
}

Status remove_kv_value(const std::filesystem::path& dir, std::string_view key) {
  auto path = kv_key_path(dir, key);
  if (!path) return std::move(path).take_error();
  auto lock = lock_kv_transaction(dir);
  if (!lock) return std::move(lock).take_error();
  return remove_kv_file(*path);
}

// Scans left to right and consumes "__" in pairs, so an odd run keeps its last underscore: "x___y"
// reads back as "x._y".
std::string kv_dots_of_file_stem(std::string_view stem) {
  std::string out;
  for (size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] == '_' && i + 1 < stem.size() && stem[i + 1] == '_') {
      out += '.';
      ++i;
    } else {
      out += stem[i];
    }
  }
  return out;
}

// The key a value file stands for: the name without ".json", every "__" read as ".".
std::optional<std::string> kv_key_of_file_name(std::string_view name) {
  // ".json" alone passes the length test and yields an empty key, which validate_kv_key later
  // refuses. Names that are not valid UTF-8 are skipped rather than failing the listing.
  if (name.size() < 5 || name.substr(name.size() - kValueFileSuffix.size()) != kValueFileSuffix ||
      !utf8_is_valid(name)) {
    return std::nullopt;
  }
  return kv_dots_of_file_stem(name.substr(0, name.size() - kValueFileSuffix.size()));
}

Result<std::vector<KvEntry>> list_kv_entries(const std::filesystem::path& dir,
                                             bool companion_only) {
  // The lock covers the directory scan and every read, so the listing is one snapshot with respect
  // to writers that take the lock.
  auto lock = lock_kv_transaction(dir);
  if (!lock) return std::move(lock).take_error();
  auto names = kv_store_entry_names(dir);
  if (!names) return std::move(names).take_error();
  std::vector<KvEntry> entries;
  for (const std::string& name : *names) {
    auto key = kv_key_of_file_name(name);
    // Foreign files drop out here: the lock file and other names lacking ".json", legacy reserved
    // key files and other prefixes. Read errors below, by contrast, fail the whole listing.
    if (!key || !validate_kv_key(*key)) continue;
    if (companion_only && !is_companion_kv_key(*key)) continue;
    auto value = read_kv_file(dir / name);
    if (!value) return std::move(value).take_error();
    if (!value->has_value()) continue;  // removed by a writer that did not take the lock
    entries.push_back({std::move(*key), std::move(**value)});
  }
  // Keys compare as bytes: "quelvarin.a" < "quelvarin.a.b" < "quelvarin.b", because "." sorts
  // before letters.
  std::sort(entries.begin(), entries.end(),
            [](const KvEntry& a, const KvEntry& b) { return a.key < b.key; });
  return entries;
}

Result<KvSwapResult> compare_exchange_kv_value(const std::filesystem::path& dir,
                                               std::string_view key,
                                               const std::optional<std::string>& expected,
                                               const std::optional<std::string>& value) {
  // Every check that needs no lock comes first: the key, the value size and the marker key. A
  // 149-byte key passes its own check, but its marker is 161 bytes, so the call fails with the
  // bad-key error before anything is written.
  auto path = kv_key_path(dir, key);
  if (!path) return std::move(path).take_error();
  if (value && value->size() > kKvValueMaxBytes) return fail(kTooLarge);
  auto marker_path = kv_key_path(dir, kv_marker_key(key));
  if (!marker_path) return std::move(marker_path).take_error();

  auto lock = lock_kv_transaction(dir);
  if (!lock) return std::move(lock).take_error();
  auto current = read_kv_file(*path);
  if (!current) return std::move(current).take_error();
  // optional equality treats two nullopts as equal and compares present strings byte for byte, so
  // absent never matches an empty string. On a mismatch the current value is reported and nothing
  // is written, not even the marker.
  if (*current != expected) return KvSwapResult{false, std::move(*current)};

  // The marker goes first: a failure after it leaves the marker written and the value
  // unchanged, which the script side reads as "the native store owns this key".
  QV_TRY(write_kv_file(*marker_path, value ? "done" : "removed"));
  // The value is read again after the marker write and compared once more; a mismatch here reports
  // what is stored without touching the value.
  current = read_kv_file(*path);
  if (!current) return std::move(current).take_error();
  if (*current != expected) return KvSwapResult{false, std::move(*current)};
  if (value) {
    QV_TRY(write_kv_file(*path, *value));
  } else {
    QV_TRY(remove_kv_file(*path));
  }
  // On success the reported current value is the new one, or nullopt after a removal.
  return KvSwapResult{true, value};
}

}  // namespace qv

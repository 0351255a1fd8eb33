/*
 * Scans the key-value store folder under its transaction lock for legacy key files, turns each
 * file name into a provider id, and copies the file's text into the credential store. A file is
 * deleted only after a read-back matches its text, and the loop returns at the first error.
 */
#include "storage/legacy_migration.h"

#include "common/utf8.h"
#include "storage/kv_store.h"
#include "storage/kv_store_internal.h"

namespace qv {

namespace {

constexpr std::string_view kLegacyPrefix = "quelvarin__key__";
constexpr std::string_view kLegacySuffix = ".json";

bool is_legacy_key_file(std::string_view name) {
  // The length check comes first so the substr arithmetic in legacy_provider_id cannot underflow;
  // "quelvarin__key__openai.json" leaves the stem "openai".
  return name.size() >= kLegacyPrefix.size() + kLegacySuffix.size() && utf8_is_valid(name) &&
         name.substr(0, kLegacyPrefix.size()) == kLegacyPrefix &&
         name.substr(name.size() - kLegacySuffix.size()) == kLegacySuffix;
}

std::string legacy_provider_id(std::string_view name) {
  return kv_dots_of_file_stem(name.substr(
      kLegacyPrefix.size(), name.size() - kLegacyPrefix.size() - kLegacySuffix.size()));
}

}  // namespace

Result<size_t> migrate_legacy_api_keys(const std::filesystem::path& store_dir,
                                       CredentialStore& credentials) {
  // The lock is held across listing, reading, storing and deleting until the function returns.
  auto lock = lock_kv_transaction(store_dir);
  if (!lock) return std::move(lock).take_error();
  auto names = kv_store_entry_names(store_dir);
  if (!names) return std::move(names).take_error();

  size_t moved = 0;
  for (const std::string& name : *names) {
    if (!is_legacy_key_file(name)) continue;
    const std::string provider_id = legacy_provider_id(name);
    // The id comes from a file name anyone could have put there; it must be a plain
    // provider id before it may name a credential entry.
    if (!is_valid_credential_id(provider_id)) {
      return fail("旧凭据文件中的供应商标识无效，已保留原数据等待处理");
    }
    const std::filesystem::path path = store_dir / name;
    auto text = read_kv_file(path);
    if (!text) return std::move(text).take_error();
    // A file removed between listing and reading is skipped and not counted.
    if (!text->has_value()) continue;  // vanished meanwhile
    const std::string& key = **text;

    auto stored = credentials.load_provider_api_key(provider_id);
    if (!stored) return std::move(stored).take_error();
    // An absent or empty stored key is written; an equal key is left alone and not rewritten.
    if (!stored->has_value() || (stored->value().empty() && stored->value() != key)) {
      QV_TRY(credentials.store_provider_api_key(provider_id, key));
    } else if (stored->value() != key) {
      return fail("旧凭据与系统凭据不同，已保留原数据等待处理");
    }

    auto check = credentials.load_provider_api_key(provider_id);
    if (!check) return std::move(check).take_error();
    if (!check->has_value() || check->value() != key) return fail("旧凭据迁移读回校验失败");

    QV_TRY(remove_kv_file(path));
    ++moved;
  }
  return moved;
}

}  // namespace qv

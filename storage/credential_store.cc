/*
 * Validates credential ids and maps provider API keys, MCP server headers, MCP OAuth credentials
 * and hook headers to entries of the secret store, all under kCredentialService but with different
 * entry names. Each public method checks its id first and returns before touching secrets_ when
 * the id fails. It then calls the private read, write or remove helper, and each helper connects
 * through open() before doing one lookup, store or clear. A failure comes back as the caller's
 * message followed by the secret store's own error text. resolve_provider_api_key puts the
 * environment and a run override on either side of load_provider_api_key.
 */
#include "storage/credential_store.h"

#include <algorithm>
#include <cstdlib>

#include "common/utf8.h"
#include "common/text.h"

namespace qv {

namespace {

// This bound is inclusive and counted in bytes: a 128-byte id passes and a 129-byte id fails.
constexpr size_t kCredentialIdMaxBytes = 128;
constexpr const char* kBadProviderId = "供应商标识无效";
constexpr const char* kBadServerId = "MCP Server ID 无效";
constexpr const char* kBadHookId = "Hook ID 无效";

// No separator is added here, so every message passed in already ends with ": " before the store's
// text is appended.
std::string joined(std::string_view message, const std::string& error) {
  return std::string(message) + error;
}

// All entries share one service, so these prefixes keep a server's headers, its OAuth credential
// and a hook's headers apart from provider keys, which are stored under the bare id. For example,
// server "srv-1" gives "mcp.headers.srv-1".
std::string headers_entry(std::string_view server_id) {
  return "mcp.headers." + std::string(server_id);
}
std::string hook_headers_entry(std::string_view hook_id) {
  return "hook.headers." + std::string(hook_id);
}
std::string oauth_entry(std::string_view server_id) {
  return "mcp.oauth." + std::string(server_id);
}

}  // namespace

// The id is checked byte by byte, so any non-ASCII byte fails. A valid id can therefore be placed
// unchanged into entry names and into an environment variable name.
bool is_valid_credential_id(std::string_view id) {
  if (id.empty() || id.size() > kCredentialIdMaxBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool is_configured_secret(std::string_view text) { return !is_blank_text(text); }

// The id is mapped byte by byte: "-" becomes "_", a to z are upper-cased, and every other byte is
// kept. For example, "oneapi-my-Relay_1" gives "QUELVARIN_API_KEY_ONEAPI_MY_RELAY_1".
std::string provider_key_env_name(std::string_view provider_id) {
  std::string name(kProviderKeyEnvPrefix);
  for (char c : provider_id) {
    if (c == '-')
      name += '_';
    else if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else
      name += c;
  }
  return name;
}

// Runs at the start of every read, write and remove, so each operation reconnects with the same
// options. A connect error gets its own prefix instead of the caller's message.
Status CredentialStore::open() {
  auto connected = secrets_.connect(options_);
  if (!connected) return fail(joined("Keyring 错误: ", connected.error()));
  return {};
}

// Returns success with an empty optional when the entry does not exist. A found value that is not
// valid UTF-8 becomes an error instead of being returned.
Result<std::optional<std::string>> CredentialStore::read(const std::string& entry,
                                                         std::string_view message) {
  QV_TRY(open());
  auto found = secrets_.lookup({std::string(kCredentialService), entry}, options_);
  if (!found) return fail(joined(message, found.error()));
  if (*found && !utf8_is_valid(**found)) {
    return fail(joined(message, "凭据内容不是有效的 UTF-8 文本"));
  }
  return found;
}

Status CredentialStore::write(const std::string& entry, std::string_view secret,
                              std::string_view message) {
  QV_TRY(open());
  auto stored = secrets_.store({std::string(kCredentialService), entry},
                               "Quelvarin: " + entry, secret, options_);
  if (!stored) return fail(joined(message, stored.error()));
  return {};
}

Status CredentialStore::remove(const std::string& entry, std::string_view message) {
  QV_TRY(open());
  // A missing entry is not a failure: the result is the same.
  auto removed = secrets_.clear({std::string(kCredentialService), entry}, options_);
  if (!removed) return fail(joined(message, removed.error()));
  return {};
}

Result<std::optional<std::string>> CredentialStore::load_provider_api_key(
    std::string_view provider_id) {
  if (!is_valid_credential_id(provider_id)) return fail(kBadProviderId);
  return read(std::string(provider_id), "读取失败: ");
}

Status CredentialStore::store_provider_api_key(std::string_view provider_id,
                                               std::string_view key) {
  if (!is_valid_credential_id(provider_id)) return fail(kBadProviderId);
  // Only the empty string is refused. Blank keys such as "   " are stored as given and later count
  // as not configured.
  if (key.empty()) return fail("API Key 不能为空");
  return write(std::string(provider_id), key, "保存失败: ");
}

Status CredentialStore::delete_provider_api_key(std::string_view provider_id) {
  if (!is_valid_credential_id(provider_id)) return fail(kBadProviderId);
  return remove(std::string(provider_id), "删除失败: ");
}

// Stops at the first invalid id or failing call and returns no partial list. Duplicate ids each
// get their own status. Its errors name the id instead of using a caller message.
Result<std::vector<ProviderKeyStatus>> CredentialStore::list_configured_providers(
    const std::vector<std::string>& provider_ids) {
  std::vector<ProviderKeyStatus> out;
  out.reserve(provider_ids.size());
  for (const std::string& id : provider_ids) {
    if (!is_valid_credential_id(id)) return fail(kBadProviderId);
    auto connected = secrets_.connect(options_);
    if (!connected) return fail("创建凭据条目失败（" + id + "）: " + connected.error());
    auto found = secrets_.lookup({std::string(kCredentialService), id}, options_);
    if (!found) return fail("读取凭据失败（" + id + "）: " + found.error());
    // has_key needs an entry holding at least one non-blank character. An absent or all-blank
    // value gives false.
    out.push_back({id, found->has_value() && is_configured_secret(**found)});
  }
  return out;
}

Result<std::optional<std::string>> CredentialStore::load_mcp_headers(std::string_view server_id) {
  if (!is_valid_credential_id(server_id)) return fail(kBadServerId);
  return read(headers_entry(server_id), "读取 MCP 请求头失败: ");
}

Status CredentialStore::store_mcp_headers(std::string_view server_id, std::string_view headers) {
  if (!is_valid_credential_id(server_id)) return fail(kBadServerId);
  // Empty headers go to delete_credential_entry, which validates the id again and clears the
  // entry. Clearing an absent entry still succeeds.
  if (headers.empty()) return delete_credential_entry(server_id);
  return write(headers_entry(server_id), headers, "保存 MCP 请求头失败: ");
}

Status CredentialStore::delete_credential_entry(std::string_view server_id) {
  if (!is_valid_credential_id(server_id)) return fail(kBadServerId);
  return remove(headers_entry(server_id), "删除 MCP 请求头失败: ");
}

Result<std::optional<std::string>> CredentialStore::load_mcp_oauth_credential(
    std::string_view server_id) {
  if (!is_valid_credential_id(server_id)) return fail(kBadServerId);
  return read(oauth_entry(server_id), "读取 MCP OAuth 凭据失败: ");
}

Status CredentialStore::store_mcp_oauth_credential(std::string_view server_id,
                                                   std::string_view credential) {
  if (!is_valid_credential_id(server_id)) return fail(kBadServerId);
  // Length is counted in bytes and the bound is inclusive: 65536 bytes pass, while 65537 bytes and
  // 0 bytes fail with the same message.
  if (credential.empty() || credential.size() > kMcpOauthCredentialMaxBytes) {
    return fail("MCP OAuth 凭据格式无效");
  }
  return write(oauth_entry(server_id), credential, "保存 MCP OAuth 凭据失败: ");
}

Status CredentialStore::delete_mcp_oauth_credential(std::string_view server_id) {
  if (!is_valid_credential_id(server_id)) return fail(kBadServerId);
  return remove(oauth_entry(server_id), "删除 MCP OAuth 凭据失败: ");
}

Result<std::optional<std::string>> CredentialStore::resolve_provider_api_key(
    const std::optional<ProviderKeyOverride>& run_override, std::string_view provider_id) {
  std::optional<std::string> override_key;
  // The override is kept only when its provider_id equals provider_id exactly. An override given
  // for another provider is never used.
  if (run_override && run_override->provider_id == provider_id) override_key = run_override->key;
  if (!is_valid_credential_id(provider_id)) return fail(kBadProviderId);

  const std::string variable = provider_key_env_name(provider_id);
  // An unset or blank variable falls through to the store. A set variable that is not valid UTF-8
  // fails the whole call, even when the store holds a key.
  if (const char* value = std::getenv(variable.c_str())) {
    std::string_view text(value);
    if (!utf8_is_valid(text)) return fail("供应商密钥环境变量编码无效");
    // Answered exactly as set: surrounding blanks are the user's business.
    if (is_configured_secret(text)) return std::optional<std::string>(std::string(text));
  }

  auto stored = load_provider_api_key(provider_id);
  // A store error is returned as is, so the override is not tried when the credential store fails.
  if (!stored) return stored;
  // A blank stored key is skipped. For example, stored "  " with override "sk-cli" yields
  // "sk-cli".
  if (*stored && is_configured_secret(**stored)) return stored;

  if (override_key && is_configured_secret(*override_key)) return override_key;
  // When nothing usable is found anywhere, the result is success with an empty optional, not an
  // error.
  return std::optional<std::string>();
}

Result<std::optional<std::string>> CredentialStore::load_hook_headers(std::string_view hook_id) {
  if (!is_valid_credential_id(hook_id)) return fail(kBadHookId);
  return read(hook_headers_entry(hook_id), "读取 Hook 请求头失败: ");
}

Status CredentialStore::store_hook_headers(std::string_view hook_id, std::string_view headers) {
  if (!is_valid_credential_id(hook_id)) return fail(kBadHookId);
  // Calls remove directly instead of going through a delete method, since the id was already
  // validated just above.
  if (headers.empty()) return remove(hook_headers_entry(hook_id), "删除 Hook 请求头失败: ");
  return write(hook_headers_entry(hook_id), headers, "保存 Hook 请求头失败: ");
}

}  // namespace qv

// The credential store: provider API keys, the request headers of remote MCP servers,
// MCP OAuth credentials and the request headers of HTTP hooks, each one entry under the service "com.quelvarin.dev" of the
// operating system's credential store. Secrets never enter the key-value store or any
// file, and no message carries one: messages hold only ids and the store's own error text.
// Nothing is cached; every call opens its entry, acts and closes it.
// Thread-safe: the secret store serialises its own calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/secret_store.h"

namespace qv {

inline constexpr std::string_view kCredentialService = "com.quelvarin.dev";
inline constexpr size_t kMcpOauthCredentialMaxBytes = 65536;
inline constexpr std::string_view kProviderKeyEnvPrefix = "QUELVARIN_API_KEY_";

// The key given on the command line, bound to the run's own provider.
struct ProviderKeyOverride {
  std::string provider_id;
  std::string key;
};

struct ProviderKeyStatus {
  std::string id;
  bool has_key = false;
};

// 1 to 128 bytes of ASCII letters, digits, "_" and "-" (provider, MCP server and hook ids).
bool is_valid_credential_id(std::string_view id);
// True when the text holds at least one character that is not Unicode white space.
bool is_configured_secret(std::string_view text);
// "QUELVARIN_API_KEY_" + the id upper-cased with "-" written "_".
std::string provider_key_env_name(std::string_view provider_id);

class CredentialStore {
 public:
  explicit CredentialStore(SecretStore& secrets, SecretCallOptions options = {})
      : secrets_(secrets), options_(options) {}

  Result<std::optional<std::string>> load_provider_api_key(std::string_view provider_id);
  Status store_provider_api_key(std::string_view provider_id, std::string_view key);
  Status delete_provider_api_key(std::string_view provider_id);
  // One status per id, in the given order, from the credential store alone.
  Result<std::vector<ProviderKeyStatus>> list_configured_providers(
      const std::vector<std::string>& provider_ids);

  Result<std::optional<std::string>> load_mcp_headers(std::string_view server_id);
  // Empty headers delete the entry instead.
  Status store_mcp_headers(std::string_view server_id, std::string_view headers);
  // Deletes the headers entry of a server.
  Status delete_credential_entry(std::string_view server_id);
  Result<std::optional<std::string>> load_mcp_oauth_credential(std::string_view server_id);
  Status store_mcp_oauth_credential(std::string_view server_id, std::string_view credential);
  Status delete_mcp_oauth_credential(std::string_view server_id);
  // The header lines of an HTTP hook (entry "hook.headers.<hook id>"); empty deletes.
  Result<std::optional<std::string>> load_hook_headers(std::string_view hook_id);
  Status store_hook_headers(std::string_view hook_id, std::string_view headers);

  // The key of a headless run: the environment variable first, then the credential store,
  // then the command-line key when it was given for this very provider.
  Result<std::optional<std::string>> resolve_provider_api_key(
      const std::optional<ProviderKeyOverride>& run_override, std::string_view provider_id);

 private:
  Status open();
  Result<std::optional<std::string>> read(const std::string& entry, std::string_view message);
  Status write(const std::string& entry, std::string_view secret, std::string_view message);
  Status remove(const std::string& entry, std::string_view message);

  SecretStore& secrets_;
  SecretCallOptions options_;
};

}  // namespace qv

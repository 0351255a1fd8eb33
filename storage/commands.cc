/*
 * Implements the storage commands that windows and scripts call by name: key-value reads and
 * writes, provider, server and hook credentials, and the account status, and registers each one
 * with the command registry. Each handler validates its arguments and then applies caller checks:
 * some commands serve only the desktop, the companion window is limited to its own keys, and
 * script runs use the StorageBinding's override and permissions. Store work goes through
 * with_store, which holds PersistentKvLock on the desktop. Change events go out only after a
 * successful write, once that lock has been dropped.
 */
#include "storage/commands.h"

#include <optional>

#include "common/command_args.h"
#include "platform/data_dir.h"
#include "platform/secret_store.h"
#include "storage/account.h"
#include "storage/credential_store.h"
#include "storage/kv_store.h"
#include "storage/legacy_migration.h"
#include "storage/storage_state.h"

namespace qv {

namespace {

using std::filesystem::path;

// What the script router answers for a command it does not serve.
constexpr const char* kNotServedToScripts = "原生运行时尚未接入该命令";
// Upper bound on providerIds in one list request, checked before any credential lookup.
constexpr size_t kProviderListMax = 256;

bool from_desktop(const CommandContext& ctx) { return ctx.caller == CallerKind::kDesktop; }

// An injected SecretStore takes precedence over the system one, so every command below can run
// against another store.
SecretStore& secrets_of(const CommandContext& ctx) {
  auto* injected = ctx.state<SecretStore>();
  return injected ? *injected : system_secret_store();
}

// A binding whose data_root is empty counts as absent and falls back to the command-line data
// directory.
Result<path> data_root_of(const CommandContext& ctx) {
  if (auto* binding = ctx.state<StorageBinding>(); binding && !binding->data_root.empty()) {
    return binding->data_root;
  }
  return cli_data_dir();
}

// Runs one store operation: on the desktop inside `PersistentKvLock`, which is released
// when this returns, before any change event goes out.
template <class Op>
Result<Json> with_store(const CommandContext& ctx, Op&& op) {
  // The guard is taken only for desktop callers whose context has a lock; scripts and lockless
  // contexts run unlocked. If acquiring fails, the command fails before the store is touched.
  // Because the lock comes first, resolving the data root and running op both happen under it.
  std::optional<PersistentKvLock::Guard> guard;
  if (from_desktop(ctx)) {
    if (auto* lock = ctx.state<PersistentKvLock>()) {
      auto held = lock->acquire();
      if (!held) return std::move(held).take_error();
      guard.emplace(std::move(held).value());
    }
  }
  auto root = data_root_of(ctx);
  if (!root) return std::move(root).take_error();
  auto dir = kv_store_dir(*root);
  if (!dir) return std::move(dir).take_error();
  return op(*dir);
}

Status companion_check(const CommandContext& ctx, const std::string& key) {
  // Only the desktop window labelled companion is restricted; other windows and every script may
  // use any key.
  if (from_desktop(ctx) && ctx.window == "companion" && !is_companion_kv_key(key)) {
    return fail("桌面精灵只能保存自身状态");
  }
  return {};
}

void announce_change(const CommandContext& ctx, const std::string& key) {
  // Scripts never broadcast, and a desktop context without a sink changes the store silently.
  if (!from_desktop(ctx)) return;
  if (auto* sink = ctx.state<StorageEventSink>()) broadcast_kv_change(*sink, key);
}

// A missing entry becomes JSON null, which is the shape every get command answers with when
// nothing is stored.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Status desktop_only(const CommandContext& ctx) {
  if (!from_desktop(ctx)) return fail(kNotServedToScripts);
  return {};
}

// ---- key-value commands ----

Result<Json> kv_get(const Json& args, const CommandContext& ctx) {
  auto key = require_string_arg(args, "key");
  if (!key) return std::move(key).take_error();
  // The companion check comes before with_store, so a refused key never takes the lock.
  QV_TRY(companion_check(ctx, *key));
  return with_store(ctx, [&](const path& dir) -> Result<Json> {
    auto value = read_kv_value(dir, *key);
    if (!value) return std::move(value).take_error();
    return optional_text(*value);
  });
}

Result<Json> kv_set(const Json& args, const CommandContext& ctx) {
  auto key = require_string_arg(args, "key");
  if (!key) return std::move(key).take_error();
  auto value = require_string_arg(args, "value");
  if (!value) return std::move(value).take_error();
  QV_TRY(companion_check(ctx, *key));
  auto done = with_store(ctx, [&](const path& dir) -> Result<Json> {
    QV_TRY(write_kv_value(dir, *key, *value));
    return Json(nullptr);
  });
  // Announced after with_store has returned, so the lock is already released, and a failed write
  // sends nothing.
  if (done) announce_change(ctx, *key);
  return done;
}

Result<Json> kv_remove(const Json& args, const CommandContext& ctx) {
  auto key = require_string_arg(args, "key");
  if (!key) return std::move(key).take_error();
  QV_TRY(companion_check(ctx, *key));
  auto done = with_store(ctx, [&](const path& dir) -> Result<Json> {
    QV_TRY(remove_kv_value(dir, *key));
    return Json(nullptr);
  });
  if (done) announce_change(ctx, *key);
  return done;
}

Result<Json> kv_list(const Json&, const CommandContext& ctx) {
  // The companion window sees only companion entries; every other caller gets the full list as
  // key/value objects.
  const bool companion_only = from_desktop(ctx) && ctx.window == "companion";
  return with_store(ctx, [&](const path& dir) -> Result<Json> {
    auto entries = list_kv_entries(dir, companion_only);
    if (!entries) return std::move(entries).take_error();
    Json out = Json::array();
    for (auto& entry : *entries) {
      out.push_back({{"key", std::move(entry.key)}, {"value", std::move(entry.value)}});
    }
    return out;
  });
}

Result<Json> kv_compare_exchange(const Json& args, const CommandContext& ctx) {
  auto key = require_string_arg(args, "key");
  if (!key) return std::move(key).take_error();
  auto expected = optional_string_arg(args, "expected");
  if (!expected) return std::move(expected).take_error();
  auto value = optional_string_arg(args, "value");
  if (!value) return std::move(value).take_error();
  QV_TRY(companion_check(ctx, *key));
  // swapped is carried out of the lambda so the change is announced only when the value actually
  // changed. A failed comparison still succeeds and reports the current value.
  bool swapped = false;
  auto done = with_store(ctx, [&](const path& dir) -> Result<Json> {
    auto result = compare_exchange_kv_value(dir, *key, *expected, *value);
    if (!result) return std::move(result).take_error();
    swapped = result->swapped;
    return Json{{"swapped", result->swapped}, {"currentValue", optional_text(result->current_value)}};
  });
  if (done && swapped) announce_change(ctx, *key);
  return done;
}

Result<Json> kv_migrate_secrets(const Json&, const CommandContext& ctx) {
  // The migration runs under the store lock with a CredentialStore over the same secret store the
  // credential commands use, and its result is returned as JSON.
  return with_store(ctx, [&](const path& dir) -> Result<Json> {
    CredentialStore credentials(secrets_of(ctx));
    auto moved = migrate_legacy_api_keys(dir, credentials);
    if (!moved) return std::move(moved).take_error();
    return Json(*moved);
  });
}

// ---- credential commands ----

Result<Json> set_api_key(const Json& args, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  auto id = require_string_arg(args, "providerId");
  if (!id) return std::move(id).take_error();
  auto key = require_string_arg(args, "apiKey");
  if (!key) return std::move(key).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).store_provider_api_key(*id, *key));
  return Json(nullptr);
}

Result<Json> get_api_key(const Json& args, const CommandContext& ctx) {
  auto id = require_string_arg(args, "providerId");
  if (!id) return std::move(id).take_error();
  CredentialStore credentials(secrets_of(ctx));
  // Desktop callers read only the stored key. Other runs go through resolve_provider_api_key with
  // the binding's override, or with none when there is no binding.
  auto key = [&] {
    if (from_desktop(ctx)) return credentials.load_provider_api_key(*id);
    auto* binding = ctx.state<StorageBinding>();
    return credentials.resolve_provider_api_key(
        binding ? binding->api_key_override : std::nullopt, *id);
  }();
  if (!key) return std::move(key).take_error();
  return optional_text(*key);
}

Result<Json> delete_api_key(const Json& args, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  auto id = require_string_arg(args, "providerId");
  if (!id) return std::move(id).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).delete_provider_api_key(*id));
  return Json(nullptr);
}

Result<Json> list_configured_providers(const Json& args, const CommandContext& ctx) {
  // A missing providerIds, a non-object args and a non-array value all give the same error, and
  // the size cap is checked before any lookup.
  const Json* ids = args.is_object() && args.contains("providerIds") ? &args["providerIds"]
                                                                     : nullptr;
  if (!ids || !ids->is_array()) return fail("providerIds 必须是数组");
  if (ids->size() > kProviderListMax) return fail("供应商列表超过安全上限");
  CredentialStore credentials(secrets_of(ctx));
  Json out = Json::array();
  auto add = [&](const std::string& id, bool has_key) {
    out.push_back({{"id", id}, {"has_key", has_key}});
  };
  // On the desktop every id is checked first and then all are looked up in one call, so a
  // non-string id fails before the store is asked.
  if (from_desktop(ctx)) {
    std::vector<std::string> list;
    for (const Json& id : *ids) {
      if (!id.is_string()) return fail("供应商标识必须是字符串");
      list.push_back(id.get<std::string>());
    }
    auto statuses = credentials.list_configured_providers(list);
    if (!statuses) return std::move(statuses).take_error();
    for (const auto& status : *statuses) add(status.id, status.has_key);
    return out;
  }
  // Script runs resolve each id in turn, and has_key is true when resolution produced a value. A
  // non-string id or a lookup error fails the whole request and drops any entries already built.
  auto* binding = ctx.state<StorageBinding>();
  for (const Json& id : *ids) {
    if (!id.is_string()) return fail("供应商标识必须是字符串");
    auto key = credentials.resolve_provider_api_key(
        binding ? binding->api_key_override : std::nullopt, id.get<std::string>());
    if (!key) return std::move(key).take_error();
    add(id.get<std::string>(), key->has_value());
  }
  return out;
}

Result<Json> set_mcp_headers(const Json& args, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  auto id = require_string_arg(args, "serverId");
  if (!id) return std::move(id).take_error();
  auto headers = require_string_arg(args, "headers");
  if (!headers) return std::move(headers).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).store_mcp_headers(*id, *headers));
  return Json(nullptr);
}

Result<Json> get_mcp_headers(const Json& args, const CommandContext& ctx) {
  auto id = require_string_arg(args, "serverId");
  if (!id) return std::move(id).take_error();
  auto headers = CredentialStore(secrets_of(ctx)).load_mcp_headers(*id);
  if (!headers) return std::move(headers).take_error();
  return optional_text(*headers);
}

Result<Json> delete_mcp_headers(const Json& args, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  auto id = require_string_arg(args, "serverId");
  if (!id) return std::move(id).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).delete_credential_entry(*id));
  return Json(nullptr);
}

Result<Json> set_mcp_oauth_credential(const Json& args, const CommandContext& ctx) {
  // Desktop callers may always write. A script run needs a binding with allow_write, so a run with
  // no binding is refused.
  if (!from_desktop(ctx)) {
    auto* binding = ctx.state<StorageBinding>();
    if (!binding || !binding->allow_write) {
      return fail("当前原生运行只读，未授权更新 MCP OAuth 凭据");
    }
  }
  auto id = require_string_arg(args, "serverId");
  if (!id) return std::move(id).take_error();
  auto credential = require_string_arg(args, "credential");
  if (!credential) return std::move(credential).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).store_mcp_oauth_credential(*id, *credential));
  return Json(nullptr);
}

Result<Json> get_mcp_oauth_credential(const Json& args, const CommandContext& ctx) {
  auto id = require_string_arg(args, "serverId");
  if (!id) return std::move(id).take_error();
  auto credential = CredentialStore(secrets_of(ctx)).load_mcp_oauth_credential(*id);
  if (!credential) return std::move(credential).take_error();
  return optional_text(*credential);
}

Result<Json> delete_mcp_oauth_credential(const Json& args, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  auto id = require_string_arg(args, "serverId");
  if (!id) return std::move(id).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).delete_mcp_oauth_credential(*id));
  return Json(nullptr);
}

// The header lines of an HTTP hook: written by the settings window, read by the hooks of
// any run.
Result<Json> set_hook_headers(const Json& args, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  auto id = require_string_arg(args, "hookId");
  if (!id) return std::move(id).take_error();
  auto headers = require_string_arg(args, "headers");
  if (!headers) return std::move(headers).take_error();
  QV_TRY(CredentialStore(secrets_of(ctx)).store_hook_headers(*id, *headers));
  return Json(nullptr);
}

Result<Json> get_hook_headers(const Json& args, const CommandContext& ctx) {
  auto id = require_string_arg(args, "hookId");
  if (!id) return std::move(id).take_error();
  auto headers = CredentialStore(secrets_of(ctx)).load_hook_headers(*id);
  if (!headers) return std::move(headers).take_error();
  return optional_text(*headers);
}

// ---- account commands (desktop only: the command line does not sign in) ----

Result<Json> account_status(const Json&, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  // get_account_status may delete an expired token, so this read can change stored state.
  auto state = get_account_status(secrets_of(ctx));
  if (!state) return std::move(state).take_error();
  return Json(state->to_json());
}

Result<Json> account_logout(const Json&, const CommandContext& ctx) {
  QV_TRY(desktop_only(ctx));
  QV_TRY(logout_account(secrets_of(ctx)));
  return Json(nullptr);
}

}  // namespace

void register_storage_commands(CommandRegistry& registry) {
  // The store commands, and the credential commands a headless run is offered, are
  // registered as read-only: a read-only run must not refuse them wholesale (settings
  // and usage ledgers are written in every run), and `set_mcp_oauth_credential` checks
  // the run's write permission itself with its own message.
  registry.add("persistent_kv_get", kv_get, true);
  registry.add("persistent_kv_set", kv_set, true);
  registry.add("persistent_kv_remove", kv_remove, true);
  registry.add("persistent_kv_list", kv_list, true);
  registry.add("persistent_kv_compare_exchange", kv_compare_exchange, true);
  registry.add("persistent_kv_migrate_secrets", kv_migrate_secrets, true);

  // Credential writes and deletes are registered with false, unlike the reads, and each one also
  // refuses non-desktop callers itself through desktop_only.
  registry.add("set_api_key", set_api_key, false);
  registry.add("get_api_key", get_api_key, true);
  registry.add("delete_api_key", delete_api_key, false);
  registry.add("list_configured_providers", list_configured_providers, true);
  registry.add("set_mcp_headers", set_mcp_headers, false);
  registry.add("get_mcp_headers", get_mcp_headers, true);
  registry.add("delete_mcp_headers", delete_mcp_headers, false);
  registry.add("set_mcp_oauth_credential", set_mcp_oauth_credential, true);
  registry.add("get_mcp_oauth_credential", get_mcp_oauth_credential, true);
  registry.add("delete_mcp_oauth_credential", delete_mcp_oauth_credential, false);
  registry.add("set_hook_headers", set_hook_headers, false);
  registry.add("get_hook_headers", get_hook_headers, true);

  // Status is registered with true like a read, and logout with false; both also refuse callers
  // that are not the desktop.
  registry.add("get_account_status", account_status, true);
  registry.add("logout_account", account_logout, false);
}

}  // namespace qv

// The native commands of the store, the credential store and the account:
// persistent_kv_get / _set / _remove / _list / _compare_exchange / _migrate_secrets,
// set_api_key, get_api_key, delete_api_key, list_configured_providers,
// set_mcp_headers, get_mcp_headers, delete_mcp_headers, set_mcp_oauth_credential,
// get_mcp_oauth_credential, delete_mcp_oauth_credential, get_account_status and
// logout_account.
// A desktop caller goes through `PersistentKvLock` and the window rules and its changes
// are announced through the `StorageEventSink`; a script caller (headless run) uses the
// lock file alone, the run's `StorageBinding`, and is not offered the desktop-only
// credential and account commands. Both find their states in the command context.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_storage_commands(CommandRegistry& registry);

}  // namespace qv

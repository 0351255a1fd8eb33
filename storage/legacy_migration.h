// Moves provider API keys that earlier builds kept in the key-value store (files named
// "quelvarin__key__<id>.json") into the credential store. A file is deleted only after the
// credential store was read back holding exactly its text, and a different key already in
// the credential store is never overwritten. Runs entirely under the store's lock file.
#pragma once

#include <cstddef>
#include <filesystem>

#include "common/result.h"
#include "storage/credential_store.h"

namespace qv {

// The number of legacy files moved and deleted by this call. A failure stops at once:
// files moved before it stay moved, the failing file and later ones stay in place.
Result<size_t> migrate_legacy_api_keys(const std::filesystem::path& store_dir,
                                       CredentialStore& credentials);

}  // namespace qv

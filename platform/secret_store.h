// The one seam to the operating system's credential store: the freedesktop Secret Service
// (gnome-keyring, KeePassXC, ...) on the session bus, reached through libsecret.
// A secret is addressed by the pair (service, account); items carry the schema
// "com.quelvarin.dev" with the two string attributes `service` and `account`, so
// `secret-tool lookup service S account A` finds them too.
// Every call is bounded in time and can be cancelled through a flag; with no Secret Service
// on the bus `connect` fails at once instead of waiting for D-Bus activation time-outs.
// Thread-safe: calls from any thread run one at a time on one worker thread of the
// process (libsecret's shared service proxy is not safe to drive from two threads, and not
// every GLib step can be interrupted); callers wait for it no longer than their deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv {

struct SecretKey {
  std::string service;
  std::string account;
};

// Limits of one call. `cancel`, when given, is polled while the call waits; setting it
// ends the call with a failure.
struct SecretCallOptions {
  std::chrono::milliseconds timeout{30000};
  const std::atomic<bool>* cancel = nullptr;
};

// Time allowed for reaching the Secret Service (bus, name owner or activation, session).
inline constexpr std::chrono::milliseconds kSecretServiceConnectTimeout{5000};

// The credential store as the storage code sees it. Failures carry the store's own error
// text; callers put their own message in front of it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Reaches the store. Fails when no Secret Service is on the session bus or it does not
  // answer in time.
  virtual Status connect(const SecretCallOptions& options = {}) = 0;
  // The secret's bytes, or nullopt when no such item exists.
  virtual Result<std::optional<std::string>> lookup(const SecretKey& key,
                                                    const SecretCallOptions& options = {}) = 0;
  // Creates or replaces the item in the default collection.
  virtual Status store(const SecretKey& key, std::string_view label, std::string_view secret,
                       const SecretCallOptions& options = {}) = 0;
  // Removes the item; answers false when there was none.
  virtual Result<bool> clear(const SecretKey& key, const SecretCallOptions& options = {}) = 0;
};

// The process's Secret Service client.
SecretStore& system_secret_store();

}  // namespace qv

// Test doubles of the storage tests: a secret store in memory with switches that make a
// given step fail and counters of the calls that reached it, and a window sink that records
// the events it was given. Tests only.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/secret_store.h"
#include "storage/storage_state.h"

namespace qv::testing {

class FakeSecretStore final : public SecretStore {
 public:
  using Entry = std::pair<std::string, std::string>;  // (service, account)

  Status connect(const SecretCallOptions&) override {
    ++connects;
    if (connect_error) return fail(*connect_error);
    return {};
  }
  Result<std::optional<std::string>> lookup(const SecretKey& key,
                                            const SecretCallOptions&) override {
    ++lookups;
    if (lookup_error) return fail(*lookup_error);
    auto it = entries.find({key.service, key.account});
    if (it == entries.end()) return std::optional<std::string>();
    // A store that drops what it was given (the read-back check must notice).
    if (lose_writes) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status store(const SecretKey& key, std::string_view, std::string_view secret,
               const SecretCallOptions&) override {
    ++stores;
    if (store_error) return fail(*store_error);
    entries[{key.service, key.account}] = std::string(secret);
    return {};
  }
  Result<bool> clear(const SecretKey& key, const SecretCallOptions&) override {
    ++clears;
    if (clear_error) return fail(*clear_error);
    return entries.erase({key.service, key.account}) > 0;
  }

  int calls() const { return connects + lookups + stores + clears; }

  std::map<Entry, std::string> entries;
  std::optional<std::string> connect_error, lookup_error, store_error, clear_error;
  bool lose_writes = false;
  int connects = 0, lookups = 0, stores = 0, clears = 0;
};

// Two windows, "main" and "companion"; every event becomes "<window> <event> <payload>".
class RecordingSink final : public StorageEventSink {
 public:
  std::vector<std::string> window_labels() override { return {"main", "companion"}; }
  Status emit_to(const std::string& window, std::string_view event,
                 const std::string& payload) override {
    events.push_back(window + " " + std::string(event) + " " + payload);
    if (fail_delivery) return fail("window gone");
    return {};
  }
  void show_main_window() override { ++shown; }

  std::vector<std::string> events;
  bool fail_delivery = false;
  int shown = 0;
};

}  // namespace qv::testing

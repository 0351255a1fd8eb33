#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

// Items are matched by their two attributes alone, so entries written by other clients
// (secret-tool, older builds) with the same attributes are found as well.
const SecretSchema* quelvarin_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.quelvarin.dev";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Cancels a GCancellable when the deadline passes or the caller's flag is raised, so a
// wedged daemon or a prompt nobody answers cannot hold the calling thread for ever.
class Watchdog {
 public:
  Watchdog(Clock::time_point deadline, const std::atomic<bool>* cancel)
      : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, deadline, cancel] { watch(deadline, cancel); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The text to report when a call failed: the watchdog's reason wins over GLib's
  // generic "Operation was cancelled".
  std::string reason(const GError* error) const {
    std::lock_guard lock(mutex_);
    if (timed_out_) return "Secret Service 没有在限定时间内响应";
    if (cancelled_) return "凭据存储操作已取消";
    return error && error->message ? error->message : "未知错误";
  }

 private:
  void watch(Clock::time_point deadline, const std::atomic<bool>* cancel) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      auto now = Clock::now();
      if (now >= deadline) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
        return;
      }
      if (cancel && cancel->load()) {
        cancelled_ = true;
        g_cancellable_cancel(cancellable_);
        return;
      }
      // The caller's flag has no notification of its own, so it is polled.
      auto next = cancel ? std::min(deadline, now + std::chrono::milliseconds(10)) : deadline;
      cv_.wait_until(lock, next);
    }
  }

  GCancellable* cancellable_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  std::thread thread_;
};

struct GErrorHolder {
  GError* error = nullptr;
  ~GErrorHolder() { g_clear_error(&error); }
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(1, left.count()));
}

class LibsecretStore final : public SecretStore {
 public:
  Status connect(const SecretCallOptions& options) override {
    return with_service(options, [](SecretService*, GCancellable*, GError**) { return true; });
  }

  Result<std::optional<std::string>> lookup(const SecretKey& key,
                                            const SecretCallOptions& options) override {
    std::optional<std::string> found;
    QV_TRY(with_service(options, [&](SecretService* service, GCancellable* c, GError** err) {
      GHashTable* attrs = attributes(key);
      SecretValue* value = secret_service_lookup_sync(service, quelvarin_schema(), attrs, c, err);
      g_hash_table_unref(attrs);
      if (!value) return *err == nullptr;
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      found.emplace(data, length);
      secret_value_unref(value);
      return true;
    }));
    return found;
  }

  Status store(const SecretKey& key, std::string_view label, std::string_view secret,
               const SecretCallOptions& options) override {
    std::string label_text(label);
    return with_service(options, [&](SecretService* service, GCancellable* c, GError** err) {
      GHashTable* attrs = attributes(key);
      SecretValue* value =
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      gboolean ok = secret_service_store_sync(service, quelvarin_schema(), attrs,
                                              SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                              value, c, err);
      secret_value_unref(value);
      g_hash_table_unref(attrs);
      return ok == TRUE;
    });
  }

  Result<bool> clear(const SecretKey& key, const SecretCallOptions& options) override {
    bool removed = false;
    QV_TRY(with_service(options, [&](SecretService* service, GCancellable* c, GError** err) {
      GHashTable* attrs = attributes(key);
      removed = secret_service_clear_sync(service, quelvarin_schema(), attrs, c, err) == TRUE;
      g_hash_table_unref(attrs);
      return *err == nullptr;
    }));
    return removed;
  }

 private:
  static GHashTable* attributes(const SecretKey& key) {
    return secret_attributes_build(quelvarin_schema(), "service", key.service.c_str(), "account",
                                   key.account.c_str(), nullptr);
  }

  // Runs `op` with a live service proxy under the call's deadline. `op` answers false
  // and sets its GError on failure.
  template <class Op>
  Status with_service(const SecretCallOptions& options, Op&& op) {
    const auto deadline = Clock::now() + options.timeout;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return fail("Secret Service 没有在限定时间内响应");
    Watchdog watchdog(deadline, options.cancel);
    GErrorHolder err;
    const auto connect_deadline = std::min(deadline, Clock::now() + kSecretServiceConnectTimeout);
    {
      // Reaching the service gets its own shorter bound: a bus that only promises to
      // start a Secret Service must not eat the whole call's time.
      Watchdog connect_watchdog(connect_deadline, options.cancel);
      if (!ensure_service_on_bus(connect_watchdog.cancellable(), connect_deadline, &err.error)) {
        if (!err.error) return fail("会话总线上没有 Secret Service（org.freedesktop.secrets）");
        return fail(connect_watchdog.reason(err.error));
      }
    }
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog.cancellable(), &err.error);
    if (!service) return fail(watchdog.reason(err.error));
    bool ok = op(service, watchdog.cancellable(), &err.error);
    g_object_unref(service);
    if (!ok || err.error) return fail(watchdog.reason(err.error));
    return {};
  }

  // True when the Secret Service owns its name on the session bus, or the bus started
  // it on request. False without an error when nothing on this bus can provide it.
  static bool ensure_service_on_bus(GCancellable* cancellable, Clock::time_point deadline,
                                    GError** err) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, err);
    if (!bus) return false;
    auto call = [&](const char* method, GVariant* params, const char* reply_type) {
      return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", method, params,
                                         G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                         remaining_ms(deadline), cancellable, err);
    };
    bool available = false;
    if (GVariant* reply = call("NameHasOwner", g_variant_new("(s)", kSecretsBusName), "(b)")) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
      available = owned == TRUE;
      if (!available) {
        bool activatable = false;
        if (GVariant* names = call("ListActivatableNames", nullptr, "(as)")) {
          GVariantIter* iter = nullptr;
          const gchar* name = nullptr;
          g_variant_get(names, "(as)", &iter);
          while (g_variant_iter_next(iter, "&s", &name)) {
            if (g_strcmp0(name, kSecretsBusName) == 0) activatable = true;
          }
          g_variant_iter_free(iter);
          g_variant_unref(names);
        }
        if (activatable && !*err) {
          if (GVariant* started =
                  call("StartServiceByName", g_variant_new("(su)", kSecretsBusName, 0u), "(u)")) {
            g_variant_unref(started);
            available = true;
          }
        }
      }
    }
    g_object_unref(bus);
    return available;
  }

  std::timed_mutex mutex_;
};

}  // namespace

SecretStore& system_secret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace qv

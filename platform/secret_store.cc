#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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

// One queued call. The worker runs `work`; the caller waits for `done` until its deadline
// and then gives up, cancelling the call if it is still queued or running.
struct Job {
  std::function<Status(GCancellable*)> work;
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  Status result;
  ~Job() { g_object_unref(cancellable); }
};

// The one thread that talks to the Secret Service. Not every GLib step honours a
// GCancellable (connecting to the bus waits for the bus's own reply time-out), so callers
// never wait on GLib directly: they wait for their job here, bounded by their deadline,
// and a call that overstays is left to finish on this thread. The worker lives for the
// whole process and is never joined, so a wedged call cannot hold up process exit.
class SecretWorker {
 public:
  static SecretWorker& instance() {
    static SecretWorker* worker = new SecretWorker();
    return *worker;
  }

  void submit(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  SecretWorker() { std::thread([this] { run(); }).detach(); }

  void run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // A job whose caller already gave up is not started at all.
      Status result = g_cancellable_is_cancelled(job->cancellable)
                          ? Status(fail("凭据存储操作已取消"))
                          : job->work(job->cancellable);
      {
        std::lock_guard lock(job->mutex);
        job->result = std::move(result);
        job->done = true;
      }
      job->cv.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
};

// Runs `work` on the worker and waits for it until the deadline or the caller's flag.
Status run_bounded(std::function<Status(GCancellable*)> work, const SecretCallOptions& options) {
  const auto deadline = Clock::now() + options.timeout;
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  SecretWorker::instance().submit(job);
  std::unique_lock lock(job->mutex);
  for (;;) {
    if (job->done) return std::move(job->result);
    const auto now = Clock::now();
    const bool cancelled = options.cancel && options.cancel->load();
    if (cancelled || now >= deadline) {
      g_cancellable_cancel(job->cancellable);
      return fail(cancelled ? "凭据存储操作已取消" : "Secret Service 没有在限定时间内响应");
    }
    // The caller's flag has no notification of its own, so it is polled.
    const auto next =
        options.cancel ? std::min(deadline, now + std::chrono::milliseconds(10)) : deadline;
    job->cv.wait_until(lock, next);
  }
}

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
    SecretCallOptions bounded = options;
    bounded.timeout = std::min(options.timeout, kSecretServiceConnectTimeout);
    return with_service(bounded, [](SecretService*, GCancellable*, GError**) { return true; });
  }

  Result<std::optional<std::string>> lookup(const SecretKey& key,
                                            const SecretCallOptions& options) override {
    // Owned by the job as well: the worker may still write here after a caller gave up.
    auto found = std::make_shared<std::optional<std::string>>();
    QV_TRY(with_service(options, [key, found](SecretService* service, GCancellable* c,
                                              GError** err) {
      GHashTable* attrs = attributes(key);
      SecretValue* value = secret_service_lookup_sync(service, quelvarin_schema(), attrs, c, err);
      g_hash_table_unref(attrs);
      if (!value) return *err == nullptr;
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      found->emplace(data, length);
      secret_value_unref(value);
      return true;
    }));
    return std::move(*found);
  }

  Status store(const SecretKey& key, std::string_view label, std::string_view secret,
               const SecretCallOptions& options) override {
    return with_service(options, [key, label = std::string(label), secret = std::string(secret)](
                                     SecretService* service, GCancellable* c, GError** err) {
      GHashTable* attrs = attributes(key);
      SecretValue* value =
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      gboolean ok = secret_service_store_sync(service, quelvarin_schema(), attrs,
                                              SECRET_COLLECTION_DEFAULT, label.c_str(), value, c,
                                              err);
      secret_value_unref(value);
      g_hash_table_unref(attrs);
      return ok == TRUE;
    });
  }

  Result<bool> clear(const SecretKey& key, const SecretCallOptions& options) override {
    auto removed = std::make_shared<bool>(false);
    QV_TRY(with_service(options, [key, removed](SecretService* service, GCancellable* c,
                                                GError** err) {
      GHashTable* attrs = attributes(key);
      *removed = secret_service_clear_sync(service, quelvarin_schema(), attrs, c, err) == TRUE;
      g_hash_table_unref(attrs);
      return *err == nullptr;
    }));
    return *removed;
  }

 private:
  static GHashTable* attributes(const SecretKey& key) {
    return secret_attributes_build(quelvarin_schema(), "service", key.service.c_str(), "account",
                                   key.account.c_str(), nullptr);
  }

  // Runs `op` on the worker with a live service proxy, within the call's deadline. `op`
  // answers false and sets its GError on failure.
  template <class Op>
  static Status with_service(const SecretCallOptions& options, Op op) {
    const auto deadline = Clock::now() + options.timeout;
    return run_bounded(
        [op = std::move(op), deadline](GCancellable* cancellable) -> Status {
          GErrorHolder err;
          if (!ensure_service_on_bus(cancellable, deadline, &err.error)) {
            if (!err.error) return fail("会话总线上没有 Secret Service（org.freedesktop.secrets）");
            return fail(error_text(err.error));
          }
          SecretService* service =
              secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &err.error);
          if (!service) return fail(error_text(err.error));
          bool ok = op(service, cancellable, &err.error);
          g_object_unref(service);
          if (!ok || err.error) return fail(error_text(err.error));
          return {};
        },
        options);
  }

  static std::string error_text(const GError* error) {
    return error && error->message ? error->message : "未知错误";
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
};

}  // namespace

SecretStore& system_secret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace qv

// qv-probe areas of the store, the credential store and the account. Store and credential
// verbs go through the registered native commands, as a headless run (or, for the
// desktop-only credential commands, the desktop) would call them; the data folder is the
// command-line one.
//   kv get KEY | set KEY (VALUE | --stdin) | remove KEY | list [PREFIX]
//      | cas KEY EXPECTED NEW (the word null for an absent value) | migrate
//      | increment KEY COUNT [--threads N]   (compare-exchange increments of a number)
//   cred set-api-key ID KEY | get-api-key ID | delete-api-key ID | list [ID...]
//      | resolve ID [--override ID=KEY]
//   account complete URL [--without-sign-in] | status | logout
#include <atomic>
#include <iostream>
#include <iterator>
#include <thread>

#include "common/command_registry.h"
#include "platform/data_dir.h"
#include "storage/account.h"
#include "storage/commands.h"
#include "storage/storage_state.h"
#include "tests/probe/probe.h"

namespace {

using qv::Json;
using qv::OrderedJson;
using qv::Result;
using qv::probe::Args;

// One registry holding only the storage commands, built on first use; the static local makes that
// initialisation run once even when increment threads reach it concurrently.
const qv::CommandRegistry& registry() {
  static const qv::CommandRegistry commands = [] {
    qv::CommandRegistry r;
    qv::register_storage_commands(r);
    return r;
  }();
  return commands;
}

// ctx.states points at states in the same object, so a Caller is kept behind a unique_ptr: moving
// the pointer keeps that address valid, while moving a Caller itself would leave ctx pointing at
// the old one.
struct Caller {
  qv::StateRegistry states;
  qv::CommandContext ctx;
};

// The data root comes from the command line and fails the call if it cannot be found. The binding,
// holding the optional override, is the only state registered, so no in-process store lock is
// present and commands run as a headless run would.
Result<std::unique_ptr<Caller>> caller(qv::CallerKind kind,
                                       std::optional<qv::ProviderKeyOverride> key = {}) {
  auto root = qv::cli_data_dir();
  if (!root) return std::move(root).take_error();
  auto c = std::make_unique<Caller>();
  auto binding = std::make_shared<qv::StorageBinding>();
  binding->data_root = *root;
  binding->api_key_override = std::move(key);
  c->states.add(binding);
  c->ctx.caller = kind;
  c->ctx.states = &c->states;
  if (kind == qv::CallerKind::kDesktop) c->ctx.window = "main";
  return c;
}

// Each call gets its own Caller, freed when the call returns; concurrent calls share only the
// registry and the files on disk.
Result<Json> call(const std::string& command, const Json& args,
                  qv::CallerKind kind = qv::CallerKind::kScript) {
  auto c = caller(kind);
  if (!c) return std::move(c).take_error();
  return registry().call(command, args, (*c)->ctx);
}

qv::Error usage(const std::string& text) { return qv::fail("usage: " + text); }

// The word null stands for an absent value in cas arguments, so that literal string cannot be
// given as a value through this verb.
Json raw_or_null(const std::string& text) { return text == "null" ? Json(nullptr) : Json(text); }

// One increment: read the number, swap it for the next one; a lost race or a busy store is
// tried again (the store asks callers to retry when the lock stays taken for 2 s).
Result<int> increment_once(const std::string& key, std::atomic<long>& busy) {
  // The result is the index of the successful attempt, counting busy retries as well as lost
  // swaps. Any error other than the busy message ends the increment at once, and after 10000
  // failed attempts it gives up.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto current = call("persistent_kv_get", {{"key", key}});
    if (!current) {
      if (current.error() != "应用存储正在被其他进程更新，请重试") return std::move(current).take_error();
      ++busy;
      continue;
    }
    // An absent value counts as 0, and the swap expects exactly what was read, absence included:
    // reading "41" asks to replace "41" with "42", which fails if another thread wrote first.
    // std::stol throws on text that is not a number.
    long n = current->is_string() ? std::stol(current->get<std::string>()) : 0;
    auto swapped = call("persistent_kv_compare_exchange",
                        {{"key", key}, {"expected", *current}, {"value", std::to_string(n + 1)}});
    if (!swapped) {
      if (swapped.error() != "应用存储正在被其他进程更新，请重试") return std::move(swapped).take_error();
      ++busy;
      continue;
    }
    // A false swapped means the value changed after the read, so the loop reads again.
    if ((*swapped)["swapped"].get<bool>()) return attempt;
  }
  return qv::fail("increment did not succeed in 10000 attempts");
}

Result<OrderedJson> kv_area(const Args& in) {
  // The copy lets the verb and its flags be removed before the argument count is checked.
  Args a = in;
  if (a.empty()) return usage("kv get|set|remove|list|cas|migrate|increment ...");
  const std::string verb = a[0];
  a.erase(a.begin());
  if (verb == "get" && a.size() == 1) {
    auto v = call("persistent_kv_get", {{"key", a[0]}});
    if (!v) return std::move(v).take_error();
    return OrderedJson(*v);
  }
  if (verb == "set") {
    const bool from_stdin = qv::probe::take_flag(a, "--stdin");
    if (a.size() != (from_stdin ? 1u : 2u)) return usage("kv set KEY (VALUE | --stdin)");
    // --stdin reads all of standard input verbatim, so values with newlines or leading dashes can
    // be set.
    std::string value = from_stdin ? std::string(std::istreambuf_iterator<char>(std::cin), {}) : a[1];
    auto v = call("persistent_kv_set", {{"key", a[0]}, {"value", value}});
    if (!v) return std::move(v).take_error();
    return OrderedJson(*v);
  }
  if (verb == "remove" && a.size() == 1) {
    auto v = call("persistent_kv_remove", {{"key", a[0]}});
    if (!v) return std::move(v).take_error();
    return OrderedJson(*v);
  }
  if (verb == "list" && a.size() <= 1) {
    auto v = call("persistent_kv_list", Json::object());
    if (!v) return std::move(v).take_error();
    OrderedJson out = OrderedJson::array();
    for (const Json& e : *v) {
      const std::string key = e["key"].get<std::string>();
      // The prefix filter runs here over the full listing; rfind at position 0 matches only keys
      // that start with the prefix.
      if (!a.empty() && key.rfind(a[0], 0) != 0) continue;
      OrderedJson entry = OrderedJson::object();
      entry["key"] = key;
      entry["value"] = e["value"].get<std::string>();
      out.push_back(std::move(entry));
    }
    return out;
  }
  if (verb == "cas" && a.size() == 3) {
    auto v = call("persistent_kv_compare_exchange",
                  {{"key", a[0]}, {"expected", raw_or_null(a[1])}, {"value", raw_or_null(a[2])}});
    if (!v) return std::move(v).take_error();
    OrderedJson out = OrderedJson::object();
    out["swapped"] = (*v)["swapped"].get<bool>();
    out["currentValue"] = OrderedJson((*v)["currentValue"]);
    return out;
  }
  if (verb == "migrate" && a.empty()) {
    auto v = call("persistent_kv_migrate_secrets", Json::object());
    if (!v) return std::move(v).take_error();
    return OrderedJson(*v);
  }
  if (verb == "increment") {
    // take_option removes --threads and its value first, so only KEY and COUNT remain to be
    // counted.
    auto threads_opt = qv::probe::take_option(a, "--threads");
    if (a.size() != 2) return usage("kv increment KEY COUNT [--threads N]");
    const std::string key = a[0];
    const int count = std::stoi(a[1]);
    const int threads = threads_opt ? std::stoi(*threads_opt) : 1;
    std::atomic<long> busy{0}, lost{0};
    // Each thread writes only its own slot, so no lock is needed; after the joins the first
    // non-empty slot in thread order becomes the error.
    std::vector<std::string> failures(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < count; ++i) {
          auto r = increment_once(key, busy);
          if (!r) {
            failures[static_cast<size_t>(t)] = r.error();
            return;
          }
          // lost is atomic because every worker adds to it.
          lost += *r;
        }
      });
    }
    for (auto& w : workers) w.join();
    for (const auto& f : failures) {
      if (!f.empty()) return qv::fail(f);
    }
    OrderedJson out = OrderedJson::object();
    // Reached only when every thread finished all its increments: 3 threads with COUNT 100 report
    // 300.
    out["increments"] = count * threads;
    out["lostRaces"] = lost.load();
    out["busyRetries"] = busy.load();
    return out;
  }
  return usage("kv get KEY | set KEY VALUE | remove KEY | list [PREFIX] | cas KEY EXPECTED NEW | "
               "migrate | increment KEY COUNT [--threads N]");
}

Result<OrderedJson> cred_area(const Args& in) {
  Args a = in;
  if (a.empty()) return usage("cred set-api-key|get-api-key|delete-api-key|list|resolve ...");
  const std::string verb = a[0];
  a.erase(a.begin());
  // Every credential verb except resolve calls as the desktop, since those commands are
  // desktop-only.
  const auto desktop = qv::CallerKind::kDesktop;
  // Placeholder so v can be declared before the branches; every branch either assigns it or
  // returns.
  Result<Json> v = qv::fail("");
  if (verb == "set-api-key" && a.size() == 2) {
    v = call("set_api_key", {{"providerId", a[0]}, {"apiKey", a[1]}}, desktop);
  } else if (verb == "get-api-key" && a.size() == 1) {
    v = call("get_api_key", {{"providerId", a[0]}}, desktop);
  } else if (verb == "delete-api-key" && a.size() == 1) {
    v = call("delete_api_key", {{"providerId", a[0]}}, desktop);
  } else if (verb == "list") {
    // The remaining arguments become providerIds, an empty array when none were given.
    v = call("list_configured_providers", {{"providerIds", a}}, desktop);
    if (!v) return std::move(v).take_error();
    OrderedJson out = OrderedJson::array();
    for (const Json& e : *v) {
      OrderedJson entry = OrderedJson::object();
      entry["id"] = e["id"].get<std::string>();
      entry["has_key"] = e["has_key"].get<bool>();
      out.push_back(std::move(entry));
    }
    return out;
  } else if (verb == "resolve") {
    std::optional<qv::ProviderKeyOverride> key;
    if (auto opt = qv::probe::take_option(a, "--override")) {
      // The split is at the first '=', so the key may itself contain '=': "openai=sk=x" gives id
      // "openai" and key "sk=x".
      auto eq = opt->find('=');
      if (eq == std::string::npos) return usage("--override ID=KEY");
      key = qv::ProviderKeyOverride{opt->substr(0, eq), opt->substr(eq + 1)};
    }
    if (a.size() != 1) return usage("cred resolve ID [--override ID=KEY]");
    // get_api_key runs as a script caller whose binding carries the override, as a headless run
    // with a command-line key would.
    auto c = caller(qv::CallerKind::kScript, key);
    if (!c) return std::move(c).take_error();
    v = registry().call("get_api_key", {{"providerId", a[0]}}, (*c)->ctx);
  } else {
    return usage("cred set-api-key ID KEY | get-api-key ID | delete-api-key ID | list [ID...] | "
                 "resolve ID [--override ID=KEY]");
  }
  if (!v) return std::move(v).take_error();
  return OrderedJson(*v);
}

Result<OrderedJson> account_area(const Args& in) {
  Args a = in;
  if (a.empty()) return usage("account complete URL [--without-sign-in] | status | logout");
  const std::string verb = a[0];
  a.erase(a.begin());
  if (verb == "complete") {
    // The probe stands in for the login button unless asked not to.
    const bool without_sign_in = qv::probe::take_flag(a, "--without-sign-in");
    if (a.size() != 1) return usage("account complete URL [--without-sign-in]");
    qv::AccountContext ctx;
    ctx.sign_in = std::make_shared<qv::AccountSignIn>();
    if (!without_sign_in) ctx.sign_in->open();
    return qv::complete_login_callback_now(a[0], ctx);
  }
  if (verb == "status" && a.empty()) {
    // Status reads the system secret store directly instead of going through a registered command.
    auto state = qv::get_account_status(qv::system_secret_store());
    if (!state) return std::move(state).take_error();
    return state->to_json();
  }
  if (verb == "logout" && a.empty()) {
    auto v = call("logout_account", Json::object(), qv::CallerKind::kDesktop);
    if (!v) return std::move(v).take_error();
    return OrderedJson(*v);
  }
  return usage("account complete URL [--without-sign-in] | status | logout");
}

// Each area is registered with the probe under the word that selects it.
QV_PROBE_AREA("kv", qv::probe::OrderedAreaFn(kv_area));
QV_PROBE_AREA("cred", qv::probe::OrderedAreaFn(cred_area));
QV_PROBE_AREA("account", qv::probe::OrderedAreaFn(account_area));

}  // namespace

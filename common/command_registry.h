// The native command surface: command name -> handler taking one JSON object of camelCase
// arguments and answering one JSON value or one failure message. The desktop IPC
// dispatcher and the script runtime's router both call through here; each subsystem
// registers its own commands (never the router or the dispatcher).
// Registration happens once at start; afterwards the registry is read-only and may be
// called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_channel.h"
#include "common/json.h"
#include "common/result.h"
#include "common/state_registry.h"

namespace qv {

// Who is calling: the desktop page (through IPC) or a headless script run.
enum class CallerKind { kDesktop, kScript };

// What a handler may use beyond its arguments.
struct CommandContext {
  CallerKind caller = CallerKind::kScript;
  // The application-wide (desktop) or per-run (headless) state objects.
  const StateRegistry* states = nullptr;
  // The calling window's label on the desktop ("main", "companion"); empty for scripts.
  std::string window;
  // Resolves channel arguments of streaming commands; empty where the caller offers none.
  CallChannelOpener open_channel;

  template <class T>
  T* state() const {
    return states ? states->find<T>() : nullptr;
  }
};

using CommandHandler = std::function<Result<Json>(const Json& args, const CommandContext& ctx)>;

struct CommandSpec {
  std::string name;
  CommandHandler handler;
  // True when the command only reads; the router and dispatcher may use it for policy.
  bool read_only = false;
};

class CommandRegistry {
 public:
  // Adds a command. A second registration of one name is a programming error and throws
  // at start-up rather than silently shadowing the first.
  void add(CommandSpec spec);
  void add(std::string name, CommandHandler handler, bool read_only = false);

  const CommandSpec* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;

  // Calls a registered command. Unknown names answer `unknown_message`. A handler that
  // throws is reported as a failure with the exception's text, never propagated.
  Result<Json> call(std::string_view name, const Json& args, const CommandContext& ctx,
                    std::string_view unknown_message = "未知命令") const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

}  // namespace qv

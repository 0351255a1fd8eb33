// The general dispatcher's command table: for each of the script runtime's general
// commands, its read-only refusal, its refusal without a task workspace, and the
// arguments the router checks, in the order it reads them. The first failure of
// `check_command_row` is the call's answer; the handler sees only calls that pass.
// Internal to the router. Immutable; thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/state_registry.h"

namespace qv {

enum class ArgKind {
  kString,            // required text
  kOptionalString,    // absent/null or text ("<key> 必须是字符串" or the row's message)
  kNullableString,    // present, text or null
  kWholeNumber,       // absent/null or a non-negative integer
  kBool,              // absent/null or a boolean
  kRequiredBool,      // a boolean
  kTaskWorkspace,     // required text, resolved as the task workspace before the rest
  kOptionalTaskWorkspace,  // optional text, resolved as the task workspace
  kPresent,           // any JSON value; missing fails with the row's message
  kOptionalStringArray,    // absent/null or an array of texts (the row's message)
  kProviderIds,       // an array of at most 256 texts
  kExactMembers,      // the whole object has exactly the listed members (the row's message)
};

struct ArgRule {
  const char* key;
  ArgKind kind;
  const char* message = nullptr;
  // kExactMembers: the other allowed member.
  const char* other = nullptr;
};

struct CommandRow {
  std::string_view name;
  const char* read_only_refusal;  // null: allowed in read-only runs
  const char* workspace_refusal;  // null: needs no task workspace
  std::vector<ArgRule> args;
};

// The row of a general command, or null.
const CommandRow* find_command_row(std::string_view name);

// The per-command checks: the read-only refusal (only without write permission), the
// workspace refusal (only without a task workspace), then the arguments in order.
Status check_command_row(const CommandRow& row, const Json& args, bool allow_write,
                         const StateRegistry* run_states);

}  // namespace qv

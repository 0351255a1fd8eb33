// The script-driven subcommands (`mcp`, `review`, `provider`, `usage`, `config`,
// `doctor`): each parses its small grammar into JSON argument values, runs one driver
// script that awaits an export of the agent bundle, and prints the result with sorted
// keys; the result's `exitCode` (within the entry's own set, else 6) ends the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/entry.h"
#include "common/json.h"

namespace qv {

enum class ScriptSubcommand { kMcp, kReview, kProvider, kUsage, kConfig, kDoctor };

// One parsed invocation. `args` are the driver's arguments as script expressions, in
// order; the one at `workspace_slot` (when set) is filled with the resolved workspace.
struct SubcommandCall {
  std::vector<std::string> args;
  std::optional<size_t> workspace_slot;
  std::optional<std::string> workspace_option;
  bool allow_write = false;
};

struct SubcommandUsageError {
  std::string message;
};

using SubcommandParse = std::variant<SubcommandCall, SubcommandUsageError>;

// The grammar of one entry (the words after its name; "-h"/"--help" alone is handled
// before this).
SubcommandParse parse_subcommand(ScriptSubcommand which, const CliArgs& words);

// The driver script for a parsed call whose workspace slot is already filled.
std::string build_subcommand_driver(ScriptSubcommand which, const std::vector<std::string>& args);

// The process exit code of a result: its integer `exitCode` when the entry uses it, else 6.
int subcommand_exit_code(ScriptSubcommand which, const Json& result);

// The usage text written for "-h"/"--help".
std::string_view subcommand_usage_text(ScriptSubcommand which);

// The whole entry: the common frame around parse, run and print.
int run_script_subcommand(ScriptSubcommand which, const CliArgs& words);

}  // namespace qv

// The headless native run (`quelvarin run` / `-p`): option parsing, the request and driver
// script handed to the script host, run-event printing and the exit-code contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/entry.h"
#include "common/json.h"
#include "common/result.h"

namespace qv {

enum class OutputFormat { kText, kJson, kStreamJson };

std::string_view output_format_name(OutputFormat format);

struct NativeRunOptions {
  std::optional<std::string> prompt;
  std::optional<std::string> workspace;
  OutputFormat output_format = OutputFormat::kText;
  std::optional<std::string> model;
  std::optional<uint32_t> max_rounds;
  bool allow_write = false;
  std::optional<std::string> api_key;
};

struct NativeHelpRequested {};
struct NativeUsageError {
  std::string message;
};

using NativeParseOutcome = std::variant<NativeRunOptions, NativeHelpRequested, NativeUsageError>;

// Reads the arguments left to right; the first usage error stops the reading.
NativeParseOutcome parse_native_options(const CliArgs& args);

// The compact request text: prompt, workspace, outputFormat, allowWrite, then model and
// maxRounds when given, in that order.
std::string build_headless_request(const NativeRunOptions& options, std::string_view workspace);

// The driver script that calls QuelvarinCore.runNativeHeadless with the request text.
std::string build_native_driver_script(std::string_view request_text);

// Prints one run event for the format. stream-json writes the text as received, one line
// per event, flushed at once; text and json show only "notice"/"error" messages on
// standard error. Safe to call from any thread: each event is written under one lock.
Status print_run_event(OutputFormat format, std::string_view event_json);

// The exit code of a run result: its integer `exitCode` from 0 to 6, else 6.
int native_exit_code(const Json& result);

// Prints the end of a run for the format (text: `text` + line feed; json: `payload` on
// one line; stream-json: nothing). Returns false when standard output fails.
bool print_native_result(OutputFormat format, const Json& result);

// The failure result for a script-host failure message and exit code.
Json native_failure_result(const std::string& message, int exit_code);

}  // namespace qv

// The console chat (`quelvarin chat`): options, the driver scripts of one turn and the
// text printed for a run's outcome. The loop itself is run_chat_cli (cli_entries.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/entry.h"
#include "common/json.h"

namespace qv {

struct ChatOptions {
  std::optional<std::string> workspace;   // as typed
  std::optional<std::string> session_id;  // as typed, not trimmed
  bool allow_write = false;
};
struct ChatHelpRequested {};
struct ChatUsageError {
  std::string message;
};
using ChatParseOutcome = std::variant<ChatOptions, ChatHelpRequested, ChatUsageError>;

inline constexpr size_t kChatSessionIdMaxBytes = 256;

ChatParseOutcome parse_chat_options(const CliArgs& args);

std::string_view chat_usage_text();

// The driver that lists the slash commands for "/help".
std::string_view chat_commands_driver();

// The driver of one task line: the request as a JSON string literal and the session id
// as a string literal or null.
std::string build_chat_driver_script(std::string_view line, std::string_view workspace,
                                     bool allow_write, const std::optional<std::string>& session_id);

// What a run's result means to the chat: the session to continue (when it names one)
// and the text to print.
struct ChatOutcome {
  std::optional<std::string> session_id;
  std::string text;
};
ChatOutcome chat_outcome(const Json& value);

}  // namespace qv

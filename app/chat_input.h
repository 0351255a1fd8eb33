// The console chat's terminal side: ChatInput, the line reader over a terminal or a pipe
// with its own echo and editing; the writers that keep model text from driving the
// terminal; and render_chat_event, the run-event sink that draws a run on the console.
// A ChatInput is used only under its lock (the chat loop between runs, the run's input
// source during one); the writers serialise on one standard-output lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "platform/terminal_input.h"

namespace qv {

// A terminal line holds at most this many bytes of UTF-8; a pipe line at most 64 KiB.
inline constexpr size_t kTerminalLineMaxBytes = 65535;
inline constexpr size_t kPipeLineMaxBytes = 65536;
// One poll looks at no more than this much input, so the caller stays responsive.
inline constexpr size_t kTerminalBytesPerPoll = 128;
inline constexpr size_t kPipeBytesPerPoll = 4096;

struct PollLine {
  std::string text;  // without its line ending
};
struct PollNothing {};
struct PollEnded {};
using PollOutcome = std::variant<PollLine, PollNothing, PollEnded>;

class ChatInput {
 public:
  // `in_fd` is read directly (never through a buffered stream); the echo of a terminal
  // goes to `echo_fd`. `kind` is how the entry classified `in_fd`.
  ChatInput(int in_fd, InputKind kind, int echo_fd = 1);

  // Never blocks. A failure keeps what was already pending, except where a limit ended
  // the input.
  Result<PollOutcome> poll();

  // Drops the typed but unsent line (and any half-received key sequence).
  void discard_pending();

  // Waits at most `ms` for input to arrive; returns at once when some is buffered.
  void wait_for_input(int ms) const;

  std::mutex& lock() { return lock_; }

 private:
  Result<PollOutcome> poll_terminal();
  Result<PollOutcome> poll_pipe();
  Result<bool> fill(size_t max);
  Status echo(std::string_view bytes) const;

  enum class Escape { kNone, kStart, kCsi, kSs3 };

  int in_fd_;
  InputKind kind_;
  int echo_fd_;
  std::mutex lock_;
  std::string raw_;       // read from the descriptor, not looked at yet
  size_t raw_pos_ = 0;
  std::string pending_;   // the line so far, as UTF-8 bytes
  std::string partial_;   // a terminal character whose UTF-8 bytes are still arriving
  Escape escape_ = Escape::kNone;
  bool eof_ = false;      // the descriptor reported end of file
  bool ended_ = false;    // set once, never cleared
};

// Writes bytes to standard output as they are and flushes; "终端输出不可用" on failure.
Status echo_terminal(std::string_view bytes);

// Writes the text with control characters removed (Tab and line feed stay) to standard
// output; "终端输出不可用" on failure.
Status write_terminal_text(std::string_view text);

// The input source of the chat's runs: a line, nothing, or "标准输入已关闭".
Result<std::optional<std::string>> chat_input_source(ChatInput& input);

// Draws one run event ("text", "tool", "notice", "error", "approval"); other types write
// nothing. "运行事件格式无效" when the text is not JSON.
Status render_chat_event(std::string_view event_text);

// The console text of one run event, or nothing for the types that show nothing.
Result<std::string> chat_event_text(std::string_view event_text);

}  // namespace qv

// The seam of the interactive chat to the terminal driver: what standard input is, the
// line-editing mode (no canonical line input, no echo, Ctrl+C still a signal) and its
// restoration on every way out, including SIGTERM and SIGHUP.
// One saved mode per process; TerminalModeGuard is not thread-safe (the entry owns it).
#pragma once

#include <optional>
#include <termios.h>

#include "common/result.h"

namespace qv {

enum class InputKind {
  kTerminal,  // a tty: keys arrive one by one, the program echoes them itself
  kPipe,      // a FIFO or a socket: bytes arrive as written, end of file means closed
  kOther,     // a regular file or a device that is not a terminal
};

// Classifies `fd`; nullopt when the descriptor is not open.
std::optional<InputKind> classify_input(int fd);

// The terminal's own mode while the guard lives. Set with ICANON and ECHO cleared, ISIG
// kept, VMIN=0 VTIME=0; the saved mode goes back when the guard ends and also from the
// SIGTERM and SIGHUP handlers, which then end the process with that signal as before.
class TerminalModeGuard {
 public:
  TerminalModeGuard() = default;
  TerminalModeGuard(TerminalModeGuard&& other) noexcept;
  TerminalModeGuard& operator=(TerminalModeGuard&&) = delete;
  ~TerminalModeGuard();

  bool active() const { return fd_ >= 0; }
  void restore();

 private:
  friend Result<TerminalModeGuard> enter_line_editing_mode(int fd);
  int fd_ = -1;
};

// Fails with "无法设置交互终端输入模式" when the mode cannot be read or set.
Result<TerminalModeGuard> enter_line_editing_mode(int fd);

}  // namespace qv

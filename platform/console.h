// The console seam of the command-line entries: usable standard streams, terminal-safe
// output, and Ctrl+C routed to process-wide cancel and force flags.
// The SIGINT handler touches only atomics. At most one handler is installed per process.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace qv {

// Makes sure file descriptors 0, 1 and 2 are open. When 1 or 2 is not, both are
// reopened on the controlling terminal (or /dev/null when there is none), so that a
// caller that redirected both keeps its redirection. Never fails.
void attach_parent_console();

// True when `fd` is a terminal.
bool is_terminal(int fd);

// Writes text to a standard stream. On a terminal, control and escape characters are
// dropped first (model and server text must not drive the terminal); redirected output
// stays byte-exact. Fails (errno kept) when the stream is closed, e.g. a closed pipe.
bool write_console(int fd, std::string_view text);

// The installed Ctrl+C handler with its two flags. Ending the guard removes the handler.
class CtrlHandlerGuard {
 public:
  CtrlHandlerGuard(CtrlHandlerGuard&& other) noexcept;
  CtrlHandlerGuard& operator=(CtrlHandlerGuard&&) = delete;
  ~CtrlHandlerGuard();

  // True after the first Ctrl+C; handed to the script host as the run's cancellation.
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }
  // True after a Ctrl+C that arrived while the cancel flag was already set.
  const std::shared_ptr<std::atomic<bool>>& force_flag() const { return force_; }

 private:
  friend Result<CtrlHandlerGuard> install_ctrl_handler();
  friend void remove_ctrl_handler(CtrlHandlerGuard& guard);
  CtrlHandlerGuard(std::shared_ptr<std::atomic<bool>> cancel,
                   std::shared_ptr<std::atomic<bool>> force);
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<std::atomic<bool>> force_;
  bool active_ = false;
};

// Installs the SIGINT handler. Fails with "已有 CLI 正在监听控制台中断" when one is
// installed, or "无法注册控制台中断处理器" when the system refuses. Both flags start false.
Result<CtrlHandlerGuard> install_ctrl_handler();

// Restores the default SIGINT action (which ends the process) and releases the flags.
void remove_ctrl_handler(CtrlHandlerGuard& guard);

// The process-wide flags, for code that polls cancellation without holding the guard.
std::shared_ptr<std::atomic<bool>> ctrl_cancel_flag();

}  // namespace qv

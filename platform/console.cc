#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/terminal_text.h"
#include "platform/files.h"

namespace qv {

namespace {

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The flags live for the whole process: the signal handler may run at any moment and
// must never see them freed. Shared pointers to them use a no-op deleter.
std::atomic<bool> g_listening{false};
std::atomic<bool> g_cancel{false};
std::atomic<bool> g_force{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction g_previous_action {};

void on_sigint(int) {
  if (!g_listening.load()) return;
  if (g_cancel.exchange(true)) g_force.store(true);
}

std::shared_ptr<std::atomic<bool>> static_ref(std::atomic<bool>& flag) {
  return std::shared_ptr<std::atomic<bool>>(&flag, [](std::atomic<bool>*) {});
}

}  // namespace

void attach_parent_console() {
  if (!fd_open(0)) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd != 0) {
      ::dup2(fd, 0);
      ::close(fd);
    }
  }
  if (fd_open(1) && fd_open(2)) return;
  for (int target : {1, 2}) {
    int fd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (fd != target) {
      ::dup2(fd, target);
      ::close(fd);
    } else {
      // Opened straight onto the missing descriptor: keep it across exec like a std stream.
      ::fcntl(fd, F_SETFD, 0);
    }
  }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

bool write_console(int fd, std::string_view text) {
  if (is_terminal(fd)) return write_all_fd(fd, filter_terminal_text(text));
  return write_all_fd(fd, text);
}

CtrlHandlerGuard::CtrlHandlerGuard(std::shared_ptr<std::atomic<bool>> cancel,
                                   std::shared_ptr<std::atomic<bool>> force)
    : cancel_(std::move(cancel)), force_(std::move(force)), active_(true) {}

CtrlHandlerGuard::CtrlHandlerGuard(CtrlHandlerGuard&& other) noexcept
    : cancel_(std::move(other.cancel_)),
      force_(std::move(other.force_)),
      active_(std::exchange(other.active_, false)) {}

CtrlHandlerGuard::~CtrlHandlerGuard() {
  if (active_) remove_ctrl_handler(*this);
}

Result<CtrlHandlerGuard> install_ctrl_handler() {
  bool expected = false;
  if (!g_listening.compare_exchange_strong(expected, true)) {
    return fail("已有 CLI 正在监听控制台中断");
  }
  g_cancel.store(false);
  g_force.store(false);
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &g_previous_action) != 0) {
    g_listening.store(false);
    return fail("无法注册控制台中断处理器");
  }
  return CtrlHandlerGuard(static_ref(g_cancel), static_ref(g_force));
}

void remove_ctrl_handler(CtrlHandlerGuard& guard) {
  if (!guard.active_) return;
  guard.active_ = false;
  // Back to the default action: a Ctrl+C with no entry listening ends the process.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  g_listening.store(false);
  guard.cancel_.reset();
  guard.force_.reset();
}

std::shared_ptr<std::atomic<bool>> ctrl_cancel_flag() { return static_ref(g_cancel); }

}  // namespace qv

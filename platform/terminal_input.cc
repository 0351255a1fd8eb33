#include "platform/terminal_input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace qv {

namespace {

// Read by the signal handlers: the mode and the descriptor are written before
// g_saved_fd is published and never change while it is published.
struct termios g_saved_mode {};
std::atomic<int> g_saved_fd{-1};
struct sigaction g_previous_term {};
struct sigaction g_previous_hup {};
static_assert(std::atomic<int>::is_always_lock_free);

void restore_saved_mode() {
  int fd = g_saved_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_mode);
}

// Puts the terminal back, then lets the signal do what it did before: ending the
// process (the default) or whatever handler was there.
void on_fatal_signal(int sig) {
  int saved_errno = errno;
  restore_saved_mode();
  const struct sigaction& previous = sig == SIGTERM ? g_previous_term : g_previous_hup;
  ::sigaction(sig, &previous, nullptr);
  errno = saved_errno;
  ::raise(sig);
}

void install_restore_handlers() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGTERM, &action, &g_previous_term);
  ::sigaction(SIGHUP, &action, &g_previous_hup);
}

void remove_restore_handlers() {
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
  ::sigaction(SIGHUP, &g_previous_hup, nullptr);
}

}  // namespace

std::optional<InputKind> classify_input(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (::isatty(fd) == 1) return InputKind::kTerminal;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return InputKind::kPipe;
  return InputKind::kOther;
}

TerminalModeGuard::TerminalModeGuard(TerminalModeGuard&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

TerminalModeGuard::~TerminalModeGuard() { restore(); }

void TerminalModeGuard::restore() {
  if (fd_ < 0) return;
  fd_ = -1;
  remove_restore_handlers();
  restore_saved_mode();
}

Result<TerminalModeGuard> enter_line_editing_mode(int fd) {
  if (g_saved_fd.load() >= 0) return fail("无法设置交互终端输入模式");
  struct termios mode {};
  if (::tcgetattr(fd, &mode) != 0) return fail("无法设置交互终端输入模式");
  g_saved_mode = mode;
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_lflag |= ISIG;
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  // Handlers first: a SIGTERM right after the change must already find the saved mode.
  g_saved_fd.store(fd);
  install_restore_handlers();
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    remove_restore_handlers();
    restore_saved_mode();
    return fail("无法设置交互终端输入模式");
  }
  TerminalModeGuard guard;
  guard.fd_ = fd;
  return guard;
}

}  // namespace qv

/*
 * Helpers shared by the code that drives the curl program: quoting values for curl config text,
 * building that text one line at a time, lowering ASCII letters, and writing a whole buffer to a
 * child's pipe so that a closed reader comes back as EPIPE instead of a SIGPIPE delivered to the
 * process.
 */
#include "transport/curl_child.h"

#include "common/text.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

Result<std::string> quote_curl_config_value(std::string_view value,
                                            std::string_view line_break_message) {
  // Checked before any quoting, so a rejected value leaves nothing half built.
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return fail(std::string(line_break_message));
  std::string out;
  // Room for the value and its two quotes; escapes may grow it further, e.g. a"b becomes "a\"b".
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Status CurlConfigText::add(std::string_view directive, std::string_view value) {
  auto quoted = quote_curl_config_value(value, line_break_message_);
  if (!quoted.ok()) return std::move(quoted).take_error();
  // A failed quote returns before anything is appended, so text_ only ever holds complete lines.
  text_.append(directive).append(" = ").append(*quoted).push_back('\n');
  return {};
}

void CurlConfigText::add_line(std::string_view line) { text_.append(line).push_back('\n'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int write_pipe_fully(int fd, std::string_view data) {
  // SIGPIPE of a write is directed at the writing thread: blocked here it stays pending
  // on this thread, and is taken off again below unless it was pending before.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // Read before blocking; it decides whether the sigtimedwait below may consume a SIGPIPE.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = 0;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // An interrupted write is retried at the same offset; a partial write moves the offset
      // forward.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    // A zero timeout takes a pending SIGPIPE without blocking; the loop only repeats on EINTR.
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

}  // namespace qv

#include "platform/process_stat.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/fd.h"
#include "platform/files.h"

namespace qv {

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_all_fd(fd.get(), 4096);
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may itself hold ") " and spaces;
  // the fields after it start behind the last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t pos = close + 1;
  ProcessStat stat;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text->size() && (*text)[pos] == ' ') ++pos;
    if (pos >= text->size()) return std::nullopt;
    const size_t end = text->find(' ', pos);
    const std::string value = text->substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value[0];
    } else if (field == 22) {
      char* tail = nullptr;
      errno = 0;
      unsigned long long ticks = std::strtoull(value.c_str(), &tail, 10);
      if (errno != 0 || tail == value.c_str() || *tail != '\0') return std::nullopt;
      stat.start_time = ticks;
    }
    if (end == std::string::npos) {
      if (field < 22) return std::nullopt;
      break;
    }
    pos = end;
  }
  return stat;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> start_time) {
  // kill() treats 0 and negative numbers as process groups, never as one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const pid_t p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0 && errno != EPERM) return false;
  auto stat = read_process_stat(p);
  // A process that exists but whose /proc entry is hidden from us is taken as running.
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  if (start_time && stat->start_time != *start_time) return false;
  return true;
}

}  // namespace qv

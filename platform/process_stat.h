// What /proc tells about another process of this machine: whether it exists, whether it
// has ended (a zombie counts as ended) and when it started, so that a pid stored in a
// file can be told apart from a later process that was given the same number.
// Thread-safe: functions keep no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace qv {

struct ProcessStat {
  char state = '?';             // field 3 of /proc/<pid>/stat: R, S, D, Z, X, ...
  std::uint64_t start_time = 0;  // field 22: clock ticks after boot
};

// Parses /proc/<pid>/stat; nullopt when it cannot be read or parsed.
std::optional<ProcessStat> read_process_stat(pid_t pid);

// The start time of a process, when /proc shows it.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// True when a process of this number exists and has not ended: kill(pid, 0) succeeds or
// is refused with EPERM, and /proc does not show it as a zombie. When `start_time` is
// given, a process that started at another time is a different process: false.
// Numbers 0 and above INT32_MAX never name a single process: false.
bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

}  // namespace qv

// A small private runner for the short git query of the workspace info: the program is
// found on the search path, standard input is /dev/null, standard output is captured
// (bounded), standard error is discarded, and the child (with its process group) is
// killed when it outlives its time limit. Internal to the workspace folder.
// Thread-safe: each call owns its child and pipes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::workspace_internal {

struct BoundedRunResult {
  bool started = false;
  bool timed_out = false;
  std::optional<int> exit_code;  // nullopt when it ended by a signal or was killed
  std::string output;            // standard output, at most `max_output` bytes
};

BoundedRunResult run_bounded(const std::vector<std::string>& argv, const std::string& cwd,
                             std::chrono::milliseconds limit, size_t max_output = 64 * 1024);

}  // namespace qv::workspace_internal

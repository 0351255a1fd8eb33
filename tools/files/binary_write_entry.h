// The `binary-write` command-line entry's work: checks the three arguments, builds the
// one-folder workspace state, reads one request from standard input and commits it
// with `commit_binary_file`. The process entry in app/ only attaches the console and
// prints the answer.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace qv {

inline constexpr size_t kMaxBinaryWriteRequestBytes = 44743340;

struct BinaryWriteAnswer {
  Json line;  // {"data":…,"success":true} or {"error":…,"success":false}
  int exit_code = 2;
};

// `args` are the arguments after "binary-write"; the request is read from `input_fd`.
BinaryWriteAnswer run_binary_write(const std::vector<std::string>& args, int input_fd);

}  // namespace qv

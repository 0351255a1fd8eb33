// The `video-read` command-line entry's work: checks `--workspace <absolute folder>`,
// builds the one-folder workspace state, reads one request {path, includeAudio} of at
// most 4,096 bytes, resolves the path inside the workspace and analyses the video. The
// process entry in app/ only attaches the console and prints the answer.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace qv {

inline constexpr size_t kMaxVideoReadRequestBytes = 4096;

struct VideoReadAnswer {
  Json line;  // {"data":…,"success":true} or {"error":…,"success":false}; keys sorted
  int exit_code = 2;
};

// `args` are the arguments after "video-read"; the request is read from `input_fd`.
VideoReadAnswer run_video_read(const std::vector<std::string>& args, int input_fd);

}  // namespace qv

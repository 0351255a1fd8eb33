// The `video-read` entry: one request on standard input, one JSON line out.
#include <unistd.h>

#include "app/cli_entries.h"
#include "common/json.h"
#include "platform/console.h"
#include "tools/files/video_read_entry.h"

namespace qv {

int run_video_read_cli(const CliArgs& args) {
  attach_parent_console();
  VideoReadAnswer answer = run_video_read(args, STDIN_FILENO);
  if (!write_console(STDOUT_FILENO, to_compact(answer.line) + "\n")) return 2;
  return answer.exit_code;
}

}  // namespace qv

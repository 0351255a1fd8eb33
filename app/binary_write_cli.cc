// The `binary-write` entry: one request on standard input, one JSON line out.
#include <unistd.h>

#include "app/cli_entries.h"
#include "common/json.h"
#include "platform/console.h"
#include "tools/files/binary_write_entry.h"

namespace qv {

int run_binary_write_cli(const CliArgs& args) {
  attach_parent_console();
  BinaryWriteAnswer answer = run_binary_write(args, STDIN_FILENO);
  if (!write_console(STDOUT_FILENO, to_compact(answer.line) + "\n")) return 2;
  return answer.exit_code;
}

}  // namespace qv

// Entries whose subsystems this build does not contain yet. Each answers with one line
// on standard error and the internal-error exit code, so a script never mistakes a
// missing entry for a finished task. An entry moves to its own file when it is built.
#include <string>

#include "app/cli_entries.h"
#include "common/state_registry.h"
#include "platform/console.h"
#include "workspace/workspace_state.h"

namespace qv {

namespace {
int unavailable(const char* word) {
  attach_parent_console();
  write_console(2, std::string("quelvarin: 此版本尚未提供 ") + word + " 命令\n");
  return 6;
}
}  // namespace

int run_index_cli(const CliArgs&) { return unavailable("index"); }
int run_search_cli(const CliArgs&) { return unavailable("search"); }
int run_checkpoint_request_cli(const CliArgs&) { return unavailable("checkpoint"); }
int run_checkpoint_cli(const CliArgs&) { return unavailable("checkpoint"); }
int run_inspect_cli(const CliArgs&) { return unavailable("inspect"); }
int run_refactor_cli(const CliArgs&) { return unavailable("refactor"); }

int run_desktop_start(const std::string& initial_root) {
  // The application-wide state objects come first, the workspace state leading them.
  StateRegistry states;
  states.add(std::make_shared<WorkspaceState>(new_workspace_state(initial_root)));
  attach_parent_console();
  write_console(2, "quelvarin: 此版本尚未提供桌面应用\n");
  return 6;
}

}  // namespace qv

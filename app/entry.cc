/*
 * Maps the argument list, without the program path, to one entry kind and the arguments that entry
 * receives, then runs that entry and returns its exit code. choose_entry decides on the first
 * argument alone. The prompt flags pass every argument on unchanged, help words pass none, and
 * `checkpoint` splits on whether its second argument is `--workspace`. Other known words drop
 * themselves from the list, and anything unrecognised, including an empty list, starts the desktop
 * application from the current directory. run ignores SIGPIPE before dispatching, so every entry
 * sees broken output as a failed write.
 */
#include "app/entry.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string_view>

#include "app/cli_entries.h"
#include "app/help_text.h"
#include "platform/console.h"

namespace qv {

EntryChoice choose_entry(const CliArgs& args) {
  if (args.empty()) return {EntryKind::kDesktop, {}};
  const std::string& first = args[0];
  const CliArgs rest(args.begin() + 1, args.end());
  // The prompt flags keep the whole list, flag included, so the native parser reads `-p` itself:
  // {"-p","task"} reaches it as {"-p","task"}.
  if (first == "-p" || first == "--prompt") return {EntryKind::kNative, args};
  if (first == "help" || first == "-h" || first == "--help") return {EntryKind::kHelp, {}};
  if (first == "checkpoint") {
    // Only `--workspace` directly after `checkpoint` selects the request entry; `checkpoint list
    // --workspace` still goes to kCheckpoint, and both receive the list without `checkpoint`.
    if (args.size() >= 2 && args[1] == "--workspace") {
      return {EntryKind::kCheckpointRequest, rest};
    }
    return {EntryKind::kCheckpoint, rest};
  }
  // Matching is exact and case-sensitive, so "RUN" or "runner" fall through to the desktop start.
  static const std::map<std::string_view, EntryKind> table = {
      {"run", EntryKind::kNative},         {"chat", EntryKind::kChat},
      {"mcp", EntryKind::kMcp},            {"review", EntryKind::kReview},
      {"provider", EntryKind::kProvider},  {"usage", EntryKind::kUsage},
      {"config", EntryKind::kConfig},      {"doctor", EntryKind::kDoctor},
      {"index", EntryKind::kIndex},        {"search", EntryKind::kSearch},
      {"inspect", EntryKind::kInspect},    {"refactor", EntryKind::kRefactor},
      {"video-read", EntryKind::kVideoRead}, {"binary-write", EntryKind::kBinaryWrite},
  };
  auto it = table.find(first);
  if (it == table.end()) return {EntryKind::kDesktop, {}};
  return {it->second, rest};
}

namespace {

// Falls back to "." when getcwd fails; on success the buffer is cut at the first NUL so the string
// holds only the path.
std::string initial_workspace_root() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

int run(int argc, char** argv) {
  // A closed pipe on standard output must surface as a failed write that the entry
  // reports, not as a signal that ends the process mid-line.
  ::signal(SIGPIPE, SIG_IGN);

  CliArgs args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  EntryChoice choice = choose_entry(args);
  const CliArgs& a = choice.args;
  switch (choice.kind) {
    case EntryKind::kHelp:
      attach_parent_console();
      // A reader that stops early (`| head`) is not an error of ours.
      write_console(1, help_text());
      return 0;
    case EntryKind::kDesktop: return run_desktop_start(initial_workspace_root());
    case EntryKind::kNative: return run_native_cli(a);
    case EntryKind::kChat: return run_chat_cli(a);
    case EntryKind::kMcp: return run_mcp_cli(a);
    case EntryKind::kReview: return run_review_cli(a);
    case EntryKind::kProvider: return run_provider_cli(a);
    case EntryKind::kUsage: return run_usage_cli(a);
    case EntryKind::kConfig: return run_config_cli(a);
    case EntryKind::kDoctor: return run_doctor_cli(a);
    case EntryKind::kIndex: return run_index_cli(a);
    case EntryKind::kSearch: return run_search_cli(a);
    case EntryKind::kCheckpointRequest: return run_checkpoint_request_cli(a);
    case EntryKind::kCheckpoint: return run_checkpoint_cli(a);
    case EntryKind::kInspect: return run_inspect_cli(a);
    case EntryKind::kRefactor: return run_refactor_cli(a);
    case EntryKind::kVideoRead: return run_video_read_cli(a);
    case EntryKind::kBinaryWrite: return run_binary_write_cli(a);
  }
  // Reached only for a kind value outside the listed enumerators.
  return 6;
}

}  // namespace qv

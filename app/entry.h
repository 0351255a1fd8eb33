// The program entry: `run` looks at the first argument and hands the rest to one
// command-line entry, prints the help text, or starts the desktop application.
#pragma once

#include <string>
#include <vector>

namespace qv {

using CliArgs = std::vector<std::string>;

// The whole program: returns the process exit code.
int run(int argc, char** argv);

// Which entry `run` chooses for an argument list (without the program path), and the
// arguments that entry receives. Exposed for tests.
enum class EntryKind {
  kDesktop, kHelp, kNative, kChat, kMcp, kReview, kProvider, kUsage, kConfig, kDoctor,
  kIndex, kSearch, kCheckpointRequest, kCheckpoint, kInspect, kRefactor, kVideoRead,
  kBinaryWrite,
};
struct EntryChoice {
  EntryKind kind;
  CliArgs args;
};
EntryChoice choose_entry(const CliArgs& args);

}  // namespace qv

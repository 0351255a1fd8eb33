/*
 * Checks choose_entry against a table of argument lists, asserting both the chosen entry kind and
 * the exact arguments that entry receives. The cases cover the desktop fallback for empty,
 * differently cased, prefixed and unknown first words, the prompt flags that keep their own flag,
 * both checkpoint routes, and help words that discard trailing arguments.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Dispatch, Table) {
  struct Case {
    CliArgs args;
    EntryKind kind;
    CliArgs passed;
  } cases[] = {
      {{}, EntryKind::kDesktop, {}},
      {{"RUN"}, EntryKind::kDesktop, {}},
      {{"--prompt=x"}, EntryKind::kDesktop, {}},
      {{"runner"}, EntryKind::kDesktop, {}},
      {{"quelvarin://auth?ticket=t"}, EntryKind::kDesktop, {}},
      {{"-p", "task"}, EntryKind::kNative, {"-p", "task"}},
      {{"--prompt", "task"}, EntryKind::kNative, {"--prompt", "task"}},
      {{"run", "-p", "task"}, EntryKind::kNative, {"-p", "task"}},
      {{"chat", "-w", "d"}, EntryKind::kChat, {"-w", "d"}},
      {{"mcp"}, EntryKind::kMcp, {}},
      {{"review", "--staged"}, EntryKind::kReview, {"--staged"}},
      {{"provider", "list"}, EntryKind::kProvider, {"list"}},
      {{"usage"}, EntryKind::kUsage, {}},
      {{"config", "get", "k"}, EntryKind::kConfig, {"get", "k"}},
      {{"doctor"}, EntryKind::kDoctor, {}},
      {{"index", "--refresh"}, EntryKind::kIndex, {"--refresh"}},
      {{"search", "q"}, EntryKind::kSearch, {"q"}},
      {{"checkpoint", "--workspace", "w"}, EntryKind::kCheckpointRequest, {"--workspace", "w"}},
      {{"checkpoint", "list", "--workspace"}, EntryKind::kCheckpoint, {"list", "--workspace"}},
      {{"checkpoint"}, EntryKind::kCheckpoint, {}},
      {{"inspect"}, EntryKind::kInspect, {}},
      {{"refactor"}, EntryKind::kRefactor, {}},
      {{"video-read", "x"}, EntryKind::kVideoRead, {"x"}},
      {{"binary-write"}, EntryKind::kBinaryWrite, {}},
      {{"help", "extra"}, EntryKind::kHelp, {}},
      {{"-h"}, EntryKind::kHelp, {}},
      {{"--help"}, EntryKind::kHelp, {}},
  };
  // EXPECT rather than ASSERT lets every case run even after an earlier one fails.
  for (const auto& c : cases) {
    EntryChoice got = choose_entry(c.args);
    std::string label = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << label;
    EXPECT_EQ(got.args, c.passed) << label;
  }
}

}  // namespace
}  // namespace qv

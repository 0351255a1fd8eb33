// A generated table of many thousand paths against a tree full of links: whatever the
// guard answers must lie inside the root, both as text and on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/test_support.h"
#include "workspace/canonical_path.h"
#include "workspace/fuzz/guard_oracle.h"
#include "workspace/path_guard.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

::testing::AssertionResult lands_inside(const std::string& root, const std::string& path) {
  if (auto problem = guard_oracle::problem_with(root, path)) {
    return ::testing::AssertionFailure() << *problem;
  }
  return ::testing::AssertionSuccess();
}

TEST(PathGuardFuzz, NoGeneratedPathResolvesOutsideTheRoot) {
  testing::ScratchDir dir;
  const std::string root = guard_oracle::make_tree(dir.path().string());

  const std::vector<std::string> parts = {
      "..", ".", "", "a", "b", "f.txt", "sub", "up", "upup", "out", "out_rel", "dang",
      "dang_rel", "in", "in_abs", "chain", "chain_out", "loop1", "dang_climb", "slash", "nx",
      "new", " ", "ws", "ws2", "ws-outside", "secret", "\\..", "..\\..", "...",
      std::string(300, 'n'), std::string("x\0y", 3), "\xff\xfe", "名字"};
  const std::vector<std::string> starts = {"", "/", root + "/", root, dir.path().string() + "/",
                                           "//", root + "2/", "./"};
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int n = 0; n < 12000; ++n) {
    std::string path = starts[rng() % starts.size()];
    int count = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < count; ++k) {
      if (k > 0 || (!path.empty() && path.back() != '/')) path += (rng() % 9 == 0) ? "//" : "/";
      path += parts[rng() % parts.size()];
    }
    if (rng() % 11 == 0) path += "/";
    auto read = resolve_path_in_workspace(root, path);
    if (read) {
      ++accepted;
      ASSERT_TRUE(lands_inside(root, *read)) << "read " << path << " -> " << *read;
      char* real = ::realpath(read->c_str(), nullptr);
      ASSERT_NE(real, nullptr) << path;
      EXPECT_EQ(std::string(real), *read) << "read answers the canonical path";
      std::free(real);
    }
    auto write = resolve_workspace_relative_path(root, path);
    if (write) {
      ++accepted;
      ASSERT_TRUE(lands_inside(root, *write)) << "write " << path << " -> " << *write;
    }
  }
  // The table must exercise acceptance as well as refusal.
  EXPECT_GT(accepted, 1000);
}

// Random bytes, not just plausible paths: no input may crash or escape.
TEST(PathGuardFuzz, ArbitraryBytesNeverEscape) {
  testing::ScratchDir dir;
  const std::string root = (dir / "ws").string();
  fs::create_directories(root + "/a");
  fs::create_symlink("/", root + "/slash");
  std::mt19937 rng(7);
  const std::string alphabet = std::string("./\\a \0\xc3\xa9\t~", 12);
  for (int n = 0; n < 20000; ++n) {
    std::string path;
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) path += alphabet[rng() % alphabet.size()];
    for (bool write : {false, true}) {
      auto r = write ? resolve_workspace_relative_path(root, path)
                     : resolve_path_in_workspace(root, path);
      if (r) {
        ASSERT_TRUE(lands_inside(root, *r)) << path;
      }
    }
  }
}

}  // namespace
}  // namespace qv

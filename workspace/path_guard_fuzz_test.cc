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
#include "workspace/path_guard.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Checks, independently of the guard, that every existing component of `path` resolves
// inside `root` and that no component is a link whose target is missing (a create would
// follow it to a place nobody checked).
::testing::AssertionResult lands_inside(const std::string& root, const std::string& path) {
  if (!path_lies_within(path, root)) return ::testing::AssertionFailure() << "text outside";
  auto rel = path_relative_to(root, path);
  std::string prefix = root;
  size_t i = 0;
  while (i <= rel->size() && !rel->empty()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    std::string name = rel->substr(i, j - i);
    if (name == "." || name == ".." || name.empty()) {
      return ::testing::AssertionFailure() << "unnormalised component in " << path;
    }
    prefix += "/" + name;
    i = j + 1;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;  // the rest is missing: created inside
    char* real = ::realpath(prefix.c_str(), nullptr);
    if (!real) return ::testing::AssertionFailure() << "unresolvable component " << prefix;
    std::string resolved(real);
    std::free(real);
    if (!path_lies_within(resolved, root)) {
      return ::testing::AssertionFailure() << prefix << " resolves to " << resolved;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) break;
  }
  return ::testing::AssertionSuccess();
}

TEST(PathGuardFuzz, NoGeneratedPathResolvesOutsideTheRoot) {
  testing::ScratchDir dir;
  const std::string root = (dir / "ws").string();
  const std::string outside = (dir / "ws-outside").string();
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/sub");
  fs::create_directories(outside + "/deep");
  std::ofstream(root + "/a/f.txt") << "x";
  std::ofstream(outside + "/secret") << "s";
  // Links of every shape: inside, outside, relative, absolute, dangling, chained, looping.
  fs::create_symlink(outside, root + "/out");
  fs::create_symlink("../ws-outside/deep", root + "/out_rel");
  fs::create_symlink(outside + "/nx", root + "/dang");
  fs::create_symlink("../../ws-outside/nx", root + "/a/dang_rel");
  fs::create_symlink("a", root + "/in");
  fs::create_symlink(root + "/a/b", root + "/in_abs");
  fs::create_symlink("in", root + "/chain");
  fs::create_symlink("out", root + "/chain_out");
  fs::create_symlink("loop2", root + "/loop1");
  fs::create_symlink("loop1", root + "/loop2");
  fs::create_symlink("nx/../../ws-outside/q", root + "/dang_climb");
  fs::create_symlink("..", root + "/sub/up");
  fs::create_symlink("../..", root + "/sub/upup");
  fs::create_symlink("/", root + "/slash");
  fs::create_directories(dir / "ws2");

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
      if (r) ASSERT_TRUE(lands_inside(root, *r)) << path;
    }
  }
}

}  // namespace
}  // namespace qv

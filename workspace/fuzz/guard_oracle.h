// Shared by the guard's generated-table test and its libFuzzer target: the tree of links
// they run against, and an oracle that judges an answer independently of the guard.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "workspace/canonical_path.h"

namespace qv::guard_oracle {

// Makes BASE/ws (the root) and BASE/ws-outside with links of every shape: inside,
// outside, relative, absolute, dangling, chained, looping, climbing. Answers the root.
inline std::string make_tree(const std::string& base) {
  namespace fs = std::filesystem;
  const std::string root = base + "/ws", outside = base + "/ws-outside";
  fs::create_directories(root + "/a/b");
  fs::create_directories(root + "/sub");
  fs::create_directories(outside + "/deep");
  fs::create_directories(base + "/ws2");
  std::ofstream(root + "/a/f.txt") << "x";
  std::ofstream(outside + "/secret") << "s";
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
  return root;
}

// nullopt when every existing component of `path` resolves inside `root` and none is a
// link that cannot be resolved (a create would follow it somewhere unchecked); else what
// is wrong.
inline std::optional<std::string> problem_with(const std::string& root, const std::string& path) {
  auto rel = path_relative_to(root, path);
  if (!rel) return "text outside the root";
  std::string prefix = root;
  size_t i = 0;
  while (!rel->empty() && i <= rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    std::string name = rel->substr(i, j - i);
    if (name.empty() || name == "." || name == "..") return "unnormalised component";
    prefix += "/" + name;
    i = j + 1;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;  // the rest is missing: created inside
    char* real = ::realpath(prefix.c_str(), nullptr);
    if (!real) return "unresolvable component " + prefix;
    std::string resolved(real);
    ::free(real);
    if (!path_lies_within(resolved, root)) return prefix + " resolves to " + resolved;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) break;
  }
  return std::nullopt;
}

}  // namespace qv::guard_oracle

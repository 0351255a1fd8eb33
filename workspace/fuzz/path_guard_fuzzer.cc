// libFuzzer target for the path guard. Input: one mode byte (read or write, and which
// prefix to put in front) followed by the path text. A fixed tree of inside, outside,
// dangling, looping and chained links is made once; whatever the guard accepts must lie
// inside the root, both as text and on disk, or the target traps.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "workspace/canonical_path.h"
#include "workspace/path_guard.h"

namespace {

namespace fs = std::filesystem;

std::string g_base, g_root;

void check(bool ok, const char* what, const std::string& path) {
  if (ok) return;
  std::fprintf(stderr, "guard escape (%s): %s\n", what, path.c_str());
  __builtin_trap();
}

// Every existing component of `path` resolves inside the root, and none is a link that
// cannot be resolved (a create would follow it somewhere unchecked).
void check_lands_inside(const std::string& path) {
  auto rel = qv::path_relative_to(g_root, path);
  check(rel.has_value(), "text outside", path);
  std::string prefix = g_root;
  size_t i = 0;
  while (!rel->empty() && i <= rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    std::string name = rel->substr(i, j - i);
    check(!name.empty() && name != "." && name != "..", "unnormalised", path);
    prefix += "/" + name;
    i = j + 1;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return;
    char* real = ::realpath(prefix.c_str(), nullptr);
    check(real != nullptr, "unresolvable component", path);
    bool inside = qv::path_lies_within(real, g_root);
    ::free(real);
    check(inside, "component resolves outside", path);
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return;
  }
}

void make_tree() {
  char templ[] = "/tmp/qv-guard-fuzz-XXXXXX";
  const char* tmp = ::mkdtemp(templ);
  if (!tmp) __builtin_trap();
  g_base = fs::canonical(tmp).string();
  g_root = g_base + "/ws";
  const std::string out = g_base + "/ws-outside";
  fs::create_directories(g_root + "/a/b");
  fs::create_directories(out + "/deep");
  std::ofstream(g_root + "/a/f.txt") << "x";
  fs::create_symlink(out, g_root + "/out");
  fs::create_symlink("../ws-outside/deep", g_root + "/out_rel");
  fs::create_symlink(out + "/nx", g_root + "/dang");
  fs::create_symlink("../../ws-outside/nx", g_root + "/a/dang_rel");
  fs::create_symlink("a", g_root + "/in");
  fs::create_symlink("in", g_root + "/chain");
  fs::create_symlink("out", g_root + "/chain_out");
  fs::create_symlink("loop", g_root + "/loop");
  fs::create_symlink("nx/../../ws-outside/q", g_root + "/dang_climb");
  fs::create_symlink("..", g_root + "/a/up");
  fs::create_symlink("/", g_root + "/slash");
}

void remove_tree() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  std::atexit(remove_tree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char* const prefixes[] = {"", "/", "ROOT/", "ROOT", "BASE/", "ROOT2/"};
  std::string prefix = prefixes[(mode >> 1) % 6];
  if (prefix.rfind("ROOT", 0) == 0) prefix = g_root + prefix.substr(4);
  if (prefix.rfind("BASE", 0) == 0) prefix = g_base + prefix.substr(4);
  path = prefix + path;
  auto r = (mode & 1) ? qv::resolve_workspace_relative_path(g_root, path)
                      : qv::resolve_path_in_workspace(g_root, path);
  if (r) check_lands_inside(*r);
  return 0;
}

// libFuzzer target for the path guard. Input: one mode byte (read or write, and which
// prefix to put in front) followed by the path text. The oracle's tree of links is made
// once; whatever the guard accepts must lie inside the root, both as text and on disk, or
// the target traps.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "workspace/fuzz/guard_oracle.h"
#include "workspace/path_guard.h"

namespace {

std::string g_base, g_root;

void make_tree() {
  char templ[] = "/tmp/qv-guard-fuzz-XXXXXX";
  const char* tmp = ::mkdtemp(templ);
  if (!tmp) __builtin_trap();
  g_base = std::filesystem::canonical(tmp).string();
  g_root = qv::guard_oracle::make_tree(g_base);
}

void remove_tree() {
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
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
  if (!r) return 0;
  if (auto problem = qv::guard_oracle::problem_with(g_root, *r)) {
    std::fprintf(stderr, "guard escape: %s -> %s: %s\n", path.c_str(), r->c_str(), problem->c_str());
    __builtin_trap();
  }
  return 0;
}

// Times `search_content` against ripgrep on the same tree and query, with the same
// ignore rules, and prints the ratio of the medians. Not a test: speed depends on the
// machine. Usage: content_search_bench [TREE [PATTERN [RUNS]]]; without TREE a
// generated tree of source-like files with nested ignore files is used.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "index/walker.h"
#include "tools/files/fs_tools.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Builds 60 packages of 80 files each. Every ninth file gets a .log name that the root ignore file
// excludes, and every seventh package adds a nested ignore file with a negated pattern, so both
// searches must apply nested rules.
void generate(const fs::path& root) {
  // A fixed seed makes every generated tree identical, so timings from separate runs compare like
  // for like.
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "beta", "gamma", "return", "value", "index", "search",
                         "struct", "error", "handler", "config", "thread", "buffer"};
  fs::create_directories(root);
  std::ofstream(root / ".gitignore") << "*.log\ngen/\n";
  for (int d = 0; d < 60; ++d) {
    fs::path dir = root / ("pkg" + std::to_string(d)) / "src";
    fs::create_directories(dir);
    if (d % 7 == 0) std::ofstream(dir / ".gitignore") << "tmp*\n!tmp_keep.c\n";
    for (int f = 0; f < 80; ++f) {
      std::ofstream out(dir / ("file" + std::to_string(f) + (f % 9 == 0 ? ".log" : ".c")));
      // Each file has 100 to 499 lines, and each line has 4 to 13 words drawn from the thirteen
      // above.
      int lines = 100 + static_cast<int>(rng() % 400);
      for (int l = 0; l < lines; ++l) {
        int n = 4 + static_cast<int>(rng() % 10);
        for (int w = 0; w < n; ++w) out << words[rng() % 13] << (w + 1 < n ? " " : "\n");
      }
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle: with 4 samples it takes index 2, the third
  // smallest.
  return v[v.size() / 2];
}

double time_rg(const std::string& tree, const std::string& pattern) {
  // The clock starts before fork, so the time includes process creation and ripgrep's startup as
  // well as its search.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // These flags bring ripgrep close to search_content's rules: hidden files are searched, ignore
    // files are honored without a git repository, lines are numbered, and the -g exclusions name
    // five of the directories search_content skips.
    execlp("rg", "rg", "--hidden", "--no-require-git", "-n", "--no-messages", "-e",
           pattern.c_str(), "-g", "!.git", "-g", "!node_modules", "-g", "!target", "-g",
           "!build", "-g", "!dist", tree.c_str(), (char*)nullptr);
    // Reached only if exec fails; 127 is the status that time_rg reads as ripgrep being absent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 marks a missing ripgrep. main drops those runs and prints a notice when none remain.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree = argc > 1 ? argv[1] : "";
  std::string pattern = argc > 2 ? argv[2] : "ret(urn|ry) value";
  int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  fs::path generated;
  if (tree.empty()) {
    generated = fs::temp_directory_path() / ("qv-search-bench-" + std::to_string(getpid()));
    generate(generated);
    tree = generated.string();
  }
  // std::filesystem::canonical resolves the tree to an absolute path without symbolic links, and
  // it throws if the path does not exist.
  tree = fs::canonical(tree).string();
  qv::WorkspaceState state = qv::new_workspace_state(tree);
  std::vector<double> ours, theirs;
  uint64_t total = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    // Asks for up to 1000 matches over the whole workspace. The two tools are timed alternately
    // within each run.
    qv::Json r = qv::search_content(state, std::nullopt, {pattern, std::nullopt, 1000});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Only the last run's total_matches is kept for the report.
    if (r.contains("search_summary")) total = r["search_summary"]["total_matches"].get<uint64_t>();
    double t = time_rg(tree, pattern);
    if (t >= 0) theirs.push_back(t);
  }
  {
    std::vector<double> walks;
    size_t files = 0;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      files = 0;
      // Walks with default options instead of search_content's skip names, timing the traversal
      // alone as a reference next to the search times.
      qv::walk_directory(tree, {}, [&](const qv::WalkEntry* e, const std::string*) {
        if (e && e->kind == qv::WalkEntryKind::kFile) ++files;
        return true;
      });
      walks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::cout << "walk alone median ms: " << median(walks) << " (" << files << " files)\n";
  }
  std::cout << "tree " << tree << " pattern \"" << pattern << "\" matches " << total << "\n";
  std::cout << "search_content median ms: " << median(ours) << "\n";
  if (theirs.empty()) {
    std::cout << "ripgrep not found (install the ripgrep package)\n";
  } else {
    std::cout << "ripgrep median ms: " << median(theirs) << "\n";
    std::cout << "ratio: " << median(ours) / median(theirs) << "\n";
  }
  // Only a tree this program generated is removed; a tree given on the command line is left in
  // place.
  if (!generated.empty()) fs::remove_all(generated);
  return 0;
}

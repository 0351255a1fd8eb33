/*
 * Checks the walker against git itself. Hand-written and randomly generated repositories are
 * walked, and the resulting file set is compared with what git lists as tracked or
 * untracked-but-not-ignored, so every ignore rule git applies must be matched. Further tests cover
 * ignore files above the base folder and the global excludes without any repository, the pre-order
 * and link handling of walk_workspace, the skip-name check on paths, the glob set and the text
 * extension list. Before each test, the fixture points HOME and the XDG config folder at a scratch
 * folder, so the global excludes come only from files the test writes.
 */
#include "index/walker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "index/glob.h"
#include "index/ignore.h"
#include "platform/test_files.h"
#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const auto& write = testing::write_test_file;

// Runs a shell command and returns everything it wrote to standard output. It returns an empty
// string when the pipe cannot be opened, and it does not check the exit status.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// What git itself says is visible: tracked plus untracked-but-not-ignored files.
std::set<std::string> git_visible(const fs::path& repo) {
  // --cached lists tracked files and --others lists untracked ones, and --exclude-standard drops
  // untracked files that the standard ignore sources exclude. core.quotepath=off leaves non-ASCII
  // bytes unescaped, so those names compare equal to the walker's relative paths.
  std::string out = run("cd '" + repo.string() +
                        "' && git -c core.quotepath=off ls-files --others --cached "
                        "--exclude-standard");
  std::set<std::string> files;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) files.insert(line);
  return files;
}

// Collects files only, by relative path, so the set lines up with git's output. .git is skipped
// because git never lists its own metadata, and walk errors (a null entry) are ignored.
std::set<std::string> walked_files(const fs::path& base) {
  std::set<std::string> files;
  WalkOptions options;
  options.skip_names = {".git"};
  walk_directory(base.string(), options, [&](const WalkEntry* e, const std::string*) {
    if (e && e->kind == WalkEntryKind::kFile) files.insert(std::string(e->rel));
    return true;
  });
  return files;
}

// Keeps the user's own git configuration and global excludes out of both sides.
class WalkerTest : public ::testing::Test {
 protected:
  // Moving HOME and XDG_CONFIG_HOME into the scratch home means the ~/.gitconfig and XDG git
  // ignore file seen by both git and the walker are only those a test writes. GIT_CONFIG_NOSYSTEM
  // keeps the system-wide git configuration out of git's side.
  void SetUp() override {
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "xdg").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // git init -q quietly creates a repository in the scratch folder, so ls-files works and
  // .git/info/exclude exists to be read.
  void git_init(const fs::path& dir) {
    ASSERT_EQ(0, std::system(("git init -q '" + dir.string() + "'").c_str()));
  }
  testing::ScratchDir home_;
  std::string old_home_;
};

// One tree: a name for the trace, and the files to write, keyed by relative path.
struct TreeCase {
  const char* name;
  std::map<std::string, std::string> files;  // path -> content (ignore files included)
};

TEST_F(WalkerTest, AgreesWithGitOnHandWrittenTrees) {
  // Each case covers one family of gitignore rules. They are negation and anchoring at two levels,
  // the ** forms, folder-only patterns with re-inclusion, and bracket classes, escapes and
  // trailing spaces. The last is info/exclude plus a nested ignore file that ignores everything
  // but re-includes folders and *.keep.
  const std::vector<TreeCase> cases = {
      {"nested and negated",
       {{".gitignore", "*.log\n!keep.log\nbuild/\n/top.txt\n"},
        {"a.log", ""}, {"keep.log", ""}, {"top.txt", ""}, {"sub/top.txt", ""},
        {"build/x.c", ""}, {"sub/build/y.c", ""}, {"sub/.gitignore", "!*.log\nsecret\n"},
        {"sub/b.log", ""}, {"sub/secret", ""}, {"sub/deeper/secret", ""}, {"src/main.c", ""}}},
      {"anchoring and double stars",
       {{".gitignore", "doc/*.txt\n**/tmp\nlogs/**\na/**/z\n!logs/keep\n"},
        {"doc/x.txt", ""}, {"doc/sub/y.txt", ""}, {"tmp", ""}, {"q/tmp/f", ""},
        {"logs/a", ""}, {"logs/keep", ""}, {"a/z", ""}, {"a/b/c/z", ""}, {"a/b/y", ""}}},
      {"directory-only patterns and re-inclusion",
       {{".gitignore", "out/\ndata\n!data/\nvendor/*\n!vendor/ours\n"},
        {"out/f", ""}, {"x/out/g", ""}, {"out2", ""}, {"data/d", ""}, {"vendor/a/b", ""},
        {"vendor/ours/c", ""}, {"vendor/theirs", ""}}},
      {"classes, escapes and trailing spaces",
       {{".gitignore", "[abc].o\n*.[ch]~\n\\#hash\n\\!bang\nspace\\ \nend  \n[!x]y\n"},
        {"a.o", ""}, {"d.o", ""}, {"f.c~", ""}, {"f.h~", ""}, {"#hash", ""}, {"!bang", ""},
        {"space ", ""}, {"end", ""}, {"zy", ""}, {"xy", ""}}},
      {"exclude file and ignore files below ignored names",
       {{".git/info/exclude", "*.bak\n"}, {"m.bak", ""}, {"n/m.bak", ""},
        {"p/.gitignore", "/only-here\n*\n!*.keep\n!*/\n"}, {"p/only-here", ""},
        {"p/a.keep", ""}, {"p/q/b.keep", ""}, {"p/q/c.other", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir repo;
    git_init(repo.path());
    for (const auto& [path, text] : c.files) write(repo.path() / path, text);
    // SCOPED_TRACE tags any mismatch with the case name. The sets are compared whole, so either an
    // extra or a missing file fails the case.
    EXPECT_EQ(walked_files(repo.path()), git_visible(repo.path()));
  }
}

TEST_F(WalkerTest, AgreesWithGitOnGeneratedTrees) {
  // The pool mixes negation, anchoring, folder-only forms, **, classes, ? and escapes with a
  // comment line and a pattern that is only a space.
  const std::vector<std::string> pool = {
      "*.log", "!*.log", "build/", "/build", "a", "a/", "!a/", "b/*", "!b/keep*", "**/c",
      "d/**", "!d/x", "e/**/f", "*.[ab]", "/g*", "h?", "!h1", "deep/er", "x/", "!x",
      "**/y/z", "*/m", "[!q]n", "k\\*", "l/**/", "#c", " ", "\\#c"};
  const std::vector<std::string> dirs = {"", "a/", "b/", "d/", "e/", "e/q/", "deep/", "x/",
                                         "y/", "a/b/", "l/", "l/m/", "c/"};
  const std::vector<std::string> names = {"f", "c", "a.log", "x.a", "x.b", "g1", "h1", "h2",
                                          "keep1", "m", "z", "n", "qn", "k*", "er", "y"};
  // A fixed seed makes every run generate the same 25 trees, so a mismatch reproduces.
  std::mt19937 rng(20260);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::ScratchDir repo;
    git_init(repo.path());
    for (int i = 0; i < 40; ++i) {
      // Two folder picks and a name give paths of up to four components, e.g. "a/" + "e/q/" + "h1"
      // gives "a/e/q/h1".
      std::string path = dirs[rng() % dirs.size()] + dirs[rng() % dirs.size()] +
                         names[rng() % names.size()];
      std::error_code ec;
      // A path can already be a folder from an earlier pick ("c" after "c/f"), or a parent can
      // already be a file ("c/f" after "c"). Either would make the write fail, so such picks are
      // dropped.
      if (fs::is_directory(repo.path() / path, ec)) continue;
      bool blocked = false;
      for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path())
        blocked = blocked || fs::is_regular_file(repo.path() / p, ec);
      if (!blocked) write(repo.path() / path, "x");
    }
    for (const std::string& where : {std::string(""), std::string("a/"), std::string("e/")}) {
      // a/ and e/ get an ignore file only when a generated file created them, so no folder exists
      // just to hold one. The top folder always gets one, each with six random patterns.
      if (!fs::is_directory(repo.path() / where) && !where.empty()) continue;
      std::string text;
      for (int k = 0; k < 6; ++k) text += pool[rng() % pool.size()] + "\n";
      write(repo.path() / where / ".gitignore", text);
    }
    EXPECT_EQ(walked_files(repo.path()), git_visible(repo.path()));
  }
}

TEST_F(WalkerTest, HonoursParentIgnoreFilesGlobalExcludesAndNoRepository) {
  // No repository here. The parent's .gitignore hides proj/a.tmp, proj/.ignore hides the secret
  // folder, and the XDG global file hides d.glob, leaving .ignore and b.txt.
  testing::ScratchDir top;
  write(top.path() / ".gitignore", "*.tmp\n");
  write(top.path() / "proj/.ignore", "secret/\n");
  write(top.path() / "proj/a.tmp", "");
  write(top.path() / "proj/b.txt", "");
  write(top.path() / "proj/secret/c.txt", "");
  write(top.path() / "proj/d.glob", "");
  write(home_.path() / "xdg/git/ignore", "*.glob\n");
  // No repository anywhere: the ignore files still count, also in the parent.
  EXPECT_EQ(walked_files(top.path() / "proj"), (std::set<std::string>{".ignore", "b.txt"}));
  // The global file can be moved by core.excludesFile.
  write(home_.path() / ".gitconfig", "[core]\n\texcludesFile = ~/other-ignore\n");
  write(home_.path() / "other-ignore", "b.txt\n");
  // core.excludesFile replaces the XDG default, so d.glob comes back while b.txt, now named in
  // other-ignore, disappears.
  EXPECT_EQ(walked_files(top.path() / "proj"), (std::set<std::string>{".ignore", "d.glob"}));
}

TEST_F(WalkerTest, YieldsBaseFirstInDepthFirstOrderAndNeverFollowsLinks) {
  testing::ScratchDir ws;
  write(ws.path() / "a/b/c.txt", "");
  write(ws.path() / "node_modules/m.js", "");
  write(ws.path() / "src/build/out.o", "");
  write(ws.path() / "outside/o.txt", "");
  // a/link points at outside, which is also walked directly. The link itself must be dropped, and
  // nothing under it may be walked a second time.
  fs::create_directory_symlink(ws.path() / "outside", ws.path() / "a/link");
  std::vector<std::string> seen;
  // walk_workspace applies the index skip names, which this test requires to include node_modules
  // and build, and drops links.
  walk_workspace(ws.path().string(), [&](const WalkEntry* e, const std::string*) {
    if (e) seen.push_back(std::string(e->rel));
    return true;
  });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "");
  for (const auto& s : seen) {
    EXPECT_EQ(s.find("node_modules"), std::string::npos);
    EXPECT_EQ(s.find("build"), std::string::npos);
    EXPECT_NE(s, "a/link");
  }
  // A folder's entries come right after it (pre-order).
  auto pos = [&](const std::string& r) { return std::find(seen.begin(), seen.end(), r) - seen.begin(); };
  // a/b holds only c.txt, so in pre-order the file is the very next entry.
  EXPECT_EQ(pos("a/b") + 1, pos("a/b/c.txt"));
  EXPECT_LT(pos("a"), pos("a/b"));
  // Only components below the base count. /build/w/src has build above its base and is not
  // skipped, while a path outside the base is checked whole, so /elsewhere/build/x is skipped.
  EXPECT_TRUE(is_skipped_dir_path("/w/src/.venv/x", "/w"));
  EXPECT_FALSE(is_skipped_dir_path("/build/w/src", "/build/w"));
  EXPECT_TRUE(is_skipped_dir_path("/elsewhere/build/x", "/w"));
}

TEST(GlobSetTest, MatchesAndTellsWhich) {
  // matches returns the indices of the matching patterns. * stays within one component
  // (src/main.rs misses *.rs), ** also matches zero folders (src/c.ts and x), and a class limits a
  // single character.
  auto set = GlobSet::build({"*.rs", "src/**/*.ts", "[a-c]?.md", "**/x"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->matches("main.rs"), (std::vector<int>{0}));
  EXPECT_TRUE(set->matches("src/main.rs").empty());
  EXPECT_EQ(set->matches("src/a/b/c.ts"), (std::vector<int>{1}));
  EXPECT_EQ(set->matches("src/c.ts"), (std::vector<int>{1}));
  EXPECT_EQ(set->matches("b1.md"), (std::vector<int>{2}));
  EXPECT_TRUE(set->matches("d1.md").empty());
  EXPECT_EQ(set->matches("x"), (std::vector<int>{3}));
  EXPECT_EQ(set->matches("p/q/x"), (std::vector<int>{3}));
  // Pathological patterns stay linear: this would take ages with a backtracking matcher.
  auto heavy = GlobSet::build({"*a*a*a*a*a*a*a*a*a*a*a*a*b"});
  ASSERT_TRUE(heavy);
  // 5000 a's with no b can never match.
  EXPECT_FALSE(heavy->is_match(std::string(5000, 'a')));
}

TEST(TextExtensionsTest, HoldsTheSharedListAndIgnoresCase) {
  // The count pins the shared list, so any addition or removal is noticed. Lookups ignore case, so
  // RS matches.
  EXPECT_EQ(text_extensions().size(), 57u);
  EXPECT_TRUE(is_text_extension("RS"));
  EXPECT_TRUE(is_text_extension("proto"));
  EXPECT_FALSE(is_text_extension("png"));
}

}  // namespace
}  // namespace qv

/*
 * Exercises the workspace file tools against a fresh scratch workspace plus a second scratch
 * folder outside it, which serves as the target of escaping links and as an unauthorized
 * workspace. Most checks compare whole envelopes built with fs_success and fs_failure. Where a
 * message ends in system text, only its prefix is compared. The cases cover read limits, writes
 * that must leave no torn file or leftover temporary file, link handling, content-search limits
 * and summaries, name search and glob matching, text replacement, and binary writes.
 */
#include "tools/files/fs_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/test_files.h"
#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const auto& write = testing::write_test_file;

const auto& slurp = testing::read_test_file;

// Names in a folder that look like our temporary files.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().string());
  return out;
}

class FsToolsTest : public ::testing::Test {
 protected:
  // state_ can use ws_ here because ws_ is declared before it and members are initialized in
  // declaration order.
  FsToolsTest() : state_(new_workspace_state(ws_.path().string())) {}
  std::string root() const { return ws_.path().string(); }
  Json failure(const std::string& msg) { return fs_failure(msg); }
  testing::ScratchDir ws_;
  testing::ScratchDir outside_;
  WorkspaceState state_;
};

TEST_F(FsToolsTest, ReadFileCases) {
  // A file of exactly kReadFileLimit bytes is read whole, while one byte more is refused.
  write(ws_ / "exact.txt", std::string(kReadFileLimit, 'a'));
  write(ws_ / "over.txt", std::string(kReadFileLimit + 1, 'a'));
  write(ws_ / "empty.txt", "");
  // "ok" followed by a byte that never occurs in valid UTF-8, so the file is refused as non-text.
  write(ws_ / "bad.txt", "ok\xff");
  write(ws_ / "crlf.txt", "a\r\nb");
  fs::create_directory(ws_ / "dir");
  write(outside_ / "secret.txt", "s");
  // A link inside the workspace pointing outside it is refused like a "../" path.
  fs::create_symlink(outside_ / "secret.txt", ws_ / "escape");
  struct Case {
    std::string path;
    Json expect;
  };
  const std::string r = root();
  const std::vector<Case> cases = {
      {"exact.txt", fs_success(std::string(kReadFileLimit, 'a'))},
      {"over.txt", failure("Failed to read file " + r + "/over.txt: 文件超过 2 MiB 读取上限，请使用内容搜索定位相关片段")},
      {"empty.txt", fs_success("")},
      {"crlf.txt", fs_success("a\r\nb")},
      {"bad.txt", failure("Failed to read file " + r + "/bad.txt: 文件不是有效 UTF-8 文本")},
      {"dir", failure("Failed to read file " + r + "/dir: 只能读取普通文件")},
      {"../x.txt", failure("拒绝访问工作区外的路径")},
      {"escape", failure("拒绝访问工作区外的路径")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_file(state_, std::nullopt, c.path), c.expect);
  }
  // A workspace argument naming a folder the state does not hold is refused before the path is
  // looked at.
  EXPECT_EQ(read_file(state_, std::string(outside_.path()), "x")["error"], "任务工作区尚未由用户授权");
}

TEST_F(FsToolsTest, WriteFileCreatesParentsReplacesAtomicallyAndKeepsMode) {
  EXPECT_EQ(write_file(state_, std::nullopt, "a/b/c.txt", "hello"), fs_success(nullptr));
  EXPECT_EQ(slurp(ws_ / "a/b/c.txt"), "hello");
  ::chmod((ws_ / "a/b/c.txt").c_str(), 0750);
  EXPECT_EQ(write_file(state_, std::nullopt, "a/b/c.txt", "second"), fs_success(nullptr));
  EXPECT_EQ(slurp(ws_ / "a/b/c.txt"), "second");
  struct stat st;
  ASSERT_EQ(::stat((ws_ / "a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The replacing write leaves no temporary file behind in the target's folder.
  EXPECT_TRUE(temp_files(ws_ / "a/b").empty());
  // A link inside the workspace: the file it names is written, the link stays a link.
  fs::create_symlink("a/b/c.txt", ws_ / "alias");
  EXPECT_EQ(write_file(state_, std::nullopt, "alias", "via link"), fs_success(nullptr));
  EXPECT_TRUE(fs::is_symlink(ws_ / "alias"));
  EXPECT_EQ(slurp(ws_ / "a/b/c.txt"), "via link");
  // A read-only folder: the write fails and the old file is whole.
  fs::create_directory(ws_ / "ro");
  write(ws_ / "ro/keep.txt", "old");
  ::chmod((ws_ / "ro").c_str(), 0555);
  // Skipped when running as root, since root can write into a 0555 folder and the write would
  // succeed.
  if (::geteuid() != 0) {
    Json r = write_file(state_, std::nullopt, "ro/keep.txt", "new");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to write file " + root() + "/ro/keep.txt: ", 0), 0u);
    EXPECT_EQ(slurp(ws_ / "ro/keep.txt"), "old");
  }
  ::chmod((ws_ / "ro").c_str(), 0755);
  EXPECT_EQ(write_file(state_, std::nullopt, "../out.txt", "x"), failure("拒绝访问工作区外的路径"));
}

// Makes every write past `bytes` in a file fail (EFBIG), as a full disk would fail
// part-way through a write, for as long as the object lives.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of terminating the test
  // process; only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Both the old limit and the old signal handler are put back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(FsToolsTest, AWriteThatFailsPartWayKeepsTheOldFile) {
  write(ws_ / "keep.txt", "old text");
  // 64 KiB is far past the 4096-byte limit, so both writes below fail part-way.
  const std::string big(64 * 1024, 'n');
  Json written, replaced;
  {
    // The limit lives only in this block, so the reads and checks after it run unlimited.
    FileSizeLimit limit(4096);
    written = write_file(state_, std::nullopt, "keep.txt", big);
    // Replacing "old" with the 64 KiB text also grows the result past the limit, so the commit
    // fails.
    replaced = replace_text(state_, std::nullopt, "keep.txt", "old", big, false);
  }
  EXPECT_EQ(written["success"], false);
  EXPECT_EQ(written["error"].get<std::string>().rfind("Failed to write file " + root() + "/keep.txt: ", 0), 0u);
  EXPECT_EQ(replaced["success"], false);
  EXPECT_EQ(replaced["error"].get<std::string>().rfind("无法写入 " + root() + "/keep.txt: ", 0), 0u);
  // Both failed writes leave the original text and no temporary file.
  EXPECT_EQ(slurp(ws_ / "keep.txt"), "old text");
  EXPECT_TRUE(temp_files(ws_.path()).empty());
}

TEST_F(FsToolsTest, DeleteRemovesTheLinkItselfAndRefusesFolders) {
  write(ws_ / "target.txt", "t");
  fs::create_symlink("target.txt", ws_ / "link");
  write(outside_ / "o.txt", "o");
  fs::create_symlink(outside_ / "o.txt", ws_ / "out-link");
  // Deleting a link removes the link and keeps the file it names.
  EXPECT_EQ(delete_file(state_, std::nullopt, "link"), fs_success(nullptr));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_ / "link")));
  EXPECT_EQ(slurp(ws_ / "target.txt"), "t");
  // A link pointing outside the workspace may be deleted; only the link goes, and the outside file
  // stays.
  EXPECT_EQ(delete_file(state_, std::nullopt, "out-link"), fs_success(nullptr));
  EXPECT_EQ(slurp(outside_ / "o.txt"), "o");
  fs::create_directory(ws_ / "folder");
  // A folder is refused, and the folder still exists afterwards.
  Json r = delete_file(state_, std::nullopt, "folder");
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to delete file " + root() + "/folder: ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(ws_ / "folder"));
  EXPECT_EQ(delete_file(state_, std::nullopt, "missing"), failure("File does not exist: " + root() + "/missing"));
  EXPECT_EQ(delete_file(state_, std::nullopt, "target.txt"), fs_success(nullptr));
  EXPECT_FALSE(fs::exists(ws_ / "target.txt"));
}

TEST_F(FsToolsTest, CreateDirExistsListAndCwd) {
  EXPECT_EQ(create_dir(state_, std::nullopt, "x/y"), fs_success(nullptr));
  // Creating an existing folder again still succeeds.
  EXPECT_EQ(create_dir(state_, std::nullopt, "x/y"), fs_success(nullptr));
  write(ws_ / "file", "12345");
  // A plain file at the path makes folder creation fail.
  Json r = create_dir(state_, std::nullopt, "file");
  EXPECT_EQ(r["error"].get<std::string>().rfind("Failed to create directory " + root() + "/file: ", 0), 0u);
  EXPECT_EQ(path_exists(state_, std::nullopt, "x/y"), fs_success(true));
  EXPECT_EQ(path_exists(state_, std::nullopt, "nope"), fs_success(false));
  EXPECT_EQ(path_exists(state_, std::nullopt, "../outside.txt"), failure("拒绝访问工作区外的路径"));
  EXPECT_EQ(list_dir(state_, std::nullopt, "file"), failure("Path is not a directory: " + root() + "/file"));
  EXPECT_EQ(list_dir(state_, std::nullopt, "x/y"), fs_success(Json::array()));
  // The directory link is reported with is_dir false, so list_dir does not follow links.
  fs::create_directory_symlink(ws_ / "x", ws_ / "dirlink");
  Json listed = list_dir(state_, std::nullopt, ".");
  ASSERT_EQ(listed["success"], true);
  std::map<std::string, Json> by_name;
  for (auto& e : listed["data"]) by_name[e["name"]] = e;
  // Exactly three entries: "file", "x" and "dirlink".
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["file"]["size"], 5);
  EXPECT_EQ(by_name["file"]["path"], root() + "/file");
  EXPECT_EQ(by_name["x"]["is_dir"], true);
  EXPECT_EQ(by_name["dirlink"]["is_dir"], false);
  EXPECT_TRUE(by_name["file"]["modified"].is_number_unsigned());
  EXPECT_EQ(get_cwd(state_, std::nullopt), fs_success(root()));
  EXPECT_EQ(get_cwd(state_, std::string(outside_.path())), failure("任务工作区尚未由用户授权"));
  // The architecture is read back from the call itself because it depends on the host.
  EXPECT_EQ(get_runtime_environment(),
            (Json{{"architecture", get_runtime_environment()["architecture"]},
                  {"command_arguments", "structured_argv"}, {"os", "linux"},
                  {"path_separator", "/"}, {"shell_assumed", false}}));
}

// Runs a content search over the default workspace with optional path and limit.
Json search(const WorkspaceState& s, const std::string& pattern,
            std::optional<std::string> path = std::nullopt,
            std::optional<uint64_t> max = std::nullopt) {
  return search_content(s, std::nullopt, ContentSearchRequest{pattern, path, max});
}

TEST_F(FsToolsTest, ContentSearchCountsAndLimits) {
  std::string many;
  // 150 matching lines against a default cap of 100, so the summary counts 50 omitted.
  for (int i = 0; i < 150; ++i) many += "match " + std::to_string(i) + "\n";
  write(ws_ / "many.txt", many);
  Json r = search(state_, "match");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["data"].size(), 100u);
  EXPECT_EQ(r["search_summary"]["total_matches"], 150);
  EXPECT_EQ(r["search_summary"]["omitted_matches"], 50);
  EXPECT_EQ(r["data"][0], (Json{{"path", "many.txt"}, {"line", 1}, {"text", "match 0"}, {"omitted_chars", 0}}));
  // A limit of 0 is clamped up to 1, and 5000 down to 1000, so all 150 matches come back.
  EXPECT_EQ(search(state_, "match", std::nullopt, 0)["data"].size(), 1u);
  EXPECT_EQ(search(state_, "match", std::nullopt, 5000)["data"].size(), 150u);
  // A lookahead pattern is rejected as an invalid regular expression, and a failure carries no
  // search_summary.
  Json bad = search(state_, "foo(?=bar)");
  EXPECT_EQ(bad["success"], false);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("正则表达式无效: ", 0), 0u);
  EXPECT_FALSE(bad.contains("search_summary"));
  EXPECT_EQ(search(state_, "x", std::string("missing"))["error"].get<std::string>().rfind("路径不存在或无法访问", 0), 0u);
}

TEST_F(FsToolsTest, ContentSearchLinesAndFileKinds) {
  // A 1200-character line: the answer keeps 500 characters and reports the other 700 as
  // omitted_chars.
  write(ws_ / "long.txt", "x" + std::string(1199, 'y') + "\n");
  write(ws_ / "crlf.txt", "first\r\nERROR here\r\nlast");
  // The NUL byte here and the invalid byte in latin.txt make the two non-text skips; the 3 MiB log
  // is the one oversized skip.
  write(ws_ / "nul.bin", std::string("ERROR\0", 6));
  write(ws_ / "latin.txt", "ERROR caf\xe9\n");
  write(ws_ / "big.log", std::string(3 * 1024 * 1024, 'a'));
  write(ws_ / "sub/.env", "ERROR=1\n");
  // node_modules, the link to the outside file and the gitignored file all stay out, leaving only
  // crlf.txt and sub/.env.
  write(ws_ / "node_modules/m.js", "ERROR\n");
  write(outside_ / "linked.txt", "ERROR\n");
  fs::create_symlink(outside_ / "linked.txt", ws_ / "link.txt");
  write(ws_ / ".gitignore", "ignored.txt\n");
  write(ws_ / "ignored.txt", "ERROR\n");
  Json r = search(state_, "(?i)error");
  ASSERT_EQ(r["success"], true) << r;
  std::set<std::string> paths;
  for (auto& m : r["data"]) paths.insert(m["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"crlf.txt", "sub/.env"}));
  for (auto& m : r["data"])
    if (m["path"] == "crlf.txt") EXPECT_EQ(m, (Json{{"path", "crlf.txt"}, {"line", 2}, {"text", "ERROR here"}, {"omitted_chars", 0}}));
  const Json& s = r["search_summary"];
  EXPECT_EQ(s["skipped_non_text"], 2);
  EXPECT_EQ(s["skipped_oversized"], 1);
  EXPECT_EQ(s["walk_errors"], 0);
  EXPECT_EQ(s["note"], "仅扫描忽略规则允许的文件；遵循 gitignore 和项目依赖目录排除，不跟随符号链接。单文件上限 2 MiB，总读取预算 64 MiB；total_matches 仅统计已扫描文本。");
  Json longer = search(state_, "^x");
  ASSERT_EQ(longer["data"].size(), 1u);
  EXPECT_EQ(longer["data"][0]["text"].get<std::string>().size(), 500u);
  EXPECT_EQ(longer["data"][0]["omitted_chars"], 700);
  // A line ending matters to "$" only without its "\r".
  EXPECT_EQ(search(state_, "here$")["data"].size(), 1u);
  // An ignored file named as the search path is still not searched.
  Json ignored = search(state_, "ERROR", std::string("ignored.txt"));
  EXPECT_EQ(ignored["data"], Json::array());
  EXPECT_EQ(ignored["search_summary"]["scanned_files"], 0);
  EXPECT_EQ(search(state_, "ERROR", std::string("node_modules"))["data"], Json::array());
}

TEST_F(FsToolsTest, ContentSearchBudgetAndWorkspaceBelowExcludedName) {
  // Forty files of 2 MiB: 31 fit the 64 MiB budget.
  std::string two_mib(kReadFileLimit, 'q');
  // The workspace root is reached through the budget with forty files of 2 MiB each.
  for (int i = 0; i < 40; ++i) write(ws_ / "big" / ("f" + std::to_string(i) + ".txt"), two_mib);
  Json r = search(state_, "zzz");
  EXPECT_EQ(r["search_summary"]["scanned_files"], 31);
  EXPECT_EQ(r["search_summary"]["skipped_over_budget"], 9);
  // The workspace lies below a folder named "build"; that name above the root must not exclude the
  // workspace's own files.
  testing::ScratchDir holder;
  write(holder / "build/ws/a.txt", "needle\n");
  WorkspaceState inside = new_workspace_state((holder.path() / "build/ws").string());
  EXPECT_EQ(search(inside, "needle")["data"].size(), 1u);
}

TEST_F(FsToolsTest, ContentSearchKeepsWalkOrderAcrossThreads) {
  // Many small files: the parallel search must answer exactly what one pass would.
  for (int i = 0; i < 1500; ++i)
    write(ws_ / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt"),
          "one hit\nno\nanother hit\n");
  Json first = search(state_, "hit", std::nullopt, 1000);
  // Three more runs must answer exactly the same array and summary.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(search(state_, "hit", std::nullopt, 1000), first);
  EXPECT_EQ(first["search_summary"]["total_matches"], 3000);
  EXPECT_EQ(first["data"].size(), 1000u);
  // Matches of one file come together and in line order.
  EXPECT_EQ(first["data"][0]["path"], first["data"][1]["path"]);
  EXPECT_EQ(first["data"][0]["line"], 1);
  EXPECT_EQ(first["data"][1]["line"], 3);
}

std::vector<std::string> rels(const Json& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e["relative_path"]);
  return out;
}

TEST_F(FsToolsTest, FileSearchListingAndGlob) {
  write(ws_ / "src/main.rs", "");
  write(ws_ / "src/domain_model.rs", "");
  write(ws_ / "src/.env", "");
  write(ws_ / ".github/workflows/ci.yml", "");
  write(ws_ / ".gitignore", "");
  write(ws_ / "top.rs", "");
  write(ws_ / "target/x.rs", "");
  write(ws_ / "docs.old/readme.md", "");
  write(ws_ / "src/\xc3\x89" "CLAIR.md", "");
  // The uppercase query matches main.rs and domain_model.rs case-insensitively.
  auto found = search_workspace_files(state_, std::nullopt, "MAIN", std::nullopt);
  ASSERT_TRUE(found);
  auto found_rels = rels(*found);
  std::set<std::string> names(found_rels.begin(), found_rels.end());
  EXPECT_EQ(names, (std::set<std::string>{"src/main.rs", "src/domain_model.rs"}));
  // main.rs comes first because results are stable-sorted by file_name length: 7 characters
  // against 15.
  EXPECT_EQ((*found)[0]["file_name"], "main.rs");
  // Lower-casing is Unicode-wide, not only ASCII.
  auto accented = search_workspace_files(state_, std::nullopt, "\xc3\xa9" "clair", std::nullopt);
  ASSERT_TRUE(accented);
  ASSERT_EQ(accented->size(), 1u);
  EXPECT_EQ((*accented)[0]["relative_path"], "src/\xc3\x89" "CLAIR.md");
  // An empty query matches everything not filtered out: .gitignore and the nested src/.env stay
  // in, .github is dropped, and the root entry itself has relative path "".
  auto all = search_workspace_files(state_, std::nullopt, "", std::nullopt);
  ASSERT_TRUE(all);
  auto all_rels = rels(*all);
  EXPECT_NE(std::find(all_rels.begin(), all_rels.end(), ".gitignore"), all_rels.end());
  EXPECT_NE(std::find(all_rels.begin(), all_rels.end(), "src/.env"), all_rels.end());
  EXPECT_NE(std::find(all_rels.begin(), all_rels.end(), ""), all_rels.end());
  for (auto& r : all_rels) EXPECT_EQ(r.find(".github"), std::string::npos);
  // A limit of 0 stops the walk at its first entry, so nothing is returned.
  EXPECT_EQ(search_workspace_files(state_, std::nullopt, "", 0)->size(), 0u);
  // The workspace folder's name matches only the root entry, whose name is that folder's name
  // while every other entry's relative path leaves it out.
  auto by_folder = search_workspace_files(state_, std::nullopt, ws_.path().filename().string(), std::nullopt);
  ASSERT_TRUE(by_folder);
  ASSERT_EQ(by_folder->size(), 1u);
  EXPECT_EQ((*by_folder)[0]["relative_path"], "");
  EXPECT_EQ((*by_folder)[0]["is_dir"], true);

  auto glob = [&](const std::string& p) {
    auto r = glob_search(state_, std::nullopt, p);
    EXPECT_TRUE(r);
    auto v = rels(*r);
    return std::set<std::string>(v.begin(), v.end());
  };
  // Without "**" only top-level files count, so only top.rs matches ".rs".
  EXPECT_EQ(glob("*.rs"), (std::set<std::string>{"top.rs"}));
  // target/x.rs is absent even with "**", because the walker leaves that folder out.
  EXPECT_EQ(glob("**/*.rs"), (std::set<std::string>{"top.rs", "src/main.rs", "src/domain_model.rs"}));
  // Only "**" and the suffix from the last dot count, so "src/main.rs" acts as a top-level ".rs"
  // match.
  EXPECT_EQ(glob("src/main.rs"), (std::set<std::string>{"top.rs"}));
  // The suffix comparison is case-sensitive.
  EXPECT_EQ(glob("*.RS"), (std::set<std::string>{}));
  EXPECT_EQ(glob("docs.old/**"), (std::set<std::string>{}));

  auto listed = list_directory_files(state_, std::nullopt, "src");
  ASSERT_TRUE(listed);
  auto lr = rels(*listed);
  // Listing gives paths relative to the listed folder, and hidden names such as .env are kept.
  EXPECT_EQ(std::set<std::string>(lr.begin(), lr.end()),
            (std::set<std::string>{"main.rs", "domain_model.rs", ".env", "\xc3\x89" "CLAIR.md"}));
  auto not_dir = list_directory_files(state_, std::nullopt, "top.rs");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "不是目录: " + root() + "/top.rs");
}

TEST_F(FsToolsTest, ReplaceTextCases) {
  write(ws_ / "t.txt", "x x x");
  // The empty old_text is refused even though the file does not exist, since that check comes
  // first.
  EXPECT_EQ(replace_text(state_, std::nullopt, "missing", "", "y", false), failure("old_text 不能为空"));
  // Three matches without replace_all are refused, and the file is left unchanged.
  EXPECT_EQ(replace_text(state_, std::nullopt, "t.txt", "x", "y", false),
            failure("old_text 出现 3 次；请提供更精确的上下文，或明确设置 replace_all=true"));
  EXPECT_EQ(slurp(ws_ / "t.txt"), "x x x");
  ::chmod((ws_ / "t.txt").c_str(), 0604);
  EXPECT_EQ(replace_text(state_, std::nullopt, "t.txt", "x", "y", true), fs_success(3));
  EXPECT_EQ(slurp(ws_ / "t.txt"), "y y y");
  struct stat st;
  ASSERT_EQ(::stat((ws_ / "t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // A file of exactly 8 MiB is accepted, while one byte more is refused with its size unchanged.
  write(ws_ / "edge.txt", std::string(8 * 1024 * 1024 - 1, 'a') + "b");
  EXPECT_EQ(replace_text(state_, std::nullopt, "edge.txt", "b", "c", false), fs_success(1));
  write(ws_ / "over.txt", std::string(8 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(replace_text(state_, std::nullopt, "over.txt", "a", "c", true), failure("文件超过 8 MiB 编辑上限"));
  EXPECT_EQ(fs::file_size(ws_ / "over.txt"), 8u * 1024 * 1024 + 1);
  EXPECT_TRUE(temp_files(ws_.path()).empty());
}

TEST_F(FsToolsTest, BinaryWriteCases) {
  // The well-known SHA-256 of "abc", which "YWJj" decodes to as the file contents show.
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  Json ok = commit_binary_file(state_, std::nullopt, "assets/img/new.png", "YWJj", false);
  EXPECT_EQ(ok, fs_success(Json{{"path", "assets/img/new.png"}, {"bytes", 3}, {"sha256", abc_sha},
                                {"fingerprint", "sha256:" + abc_sha}}));
  EXPECT_EQ(slurp(ws_ / "assets/img/new.png"), "abc");
  const std::string invalid = "二进制内容不是有效的标准base64，未写入文件";
  // Each input breaks one rule of canonical standard base64: a line break, missing padding, a
  // non-standard character, stray bits in the final group, excess padding, or padding in the
  // middle.
  for (const std::string& bad : {std::string("YW\nJj"), std::string("YWI"), std::string("YWI-"),
                                 std::string("YR=="), std::string("Y==="), std::string("ab=c")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(commit_binary_file(state_, std::nullopt, "bad.bin", bad, false), failure(invalid));
  }
  EXPECT_FALSE(fs::exists(ws_ / "bad.bin"));
  // Empty content is valid and writes a zero-byte file.
  EXPECT_EQ(commit_binary_file(state_, std::nullopt, "e.bin", "", false)["data"]["bytes"], 0);
  // create_only refuses an existing target and keeps its bytes, while a plain write then replaces
  // them.
  EXPECT_EQ(commit_binary_file(state_, std::nullopt, "assets/img/new.png", "eHl6", true),
            failure("生成目标已存在，不覆盖已有文件"));
  EXPECT_EQ(slurp(ws_ / "assets/img/new.png"), "abc");
  EXPECT_EQ(commit_binary_file(state_, std::nullopt, "assets/img/new.png", "eHl6", false)["success"], true);
  EXPECT_EQ(slurp(ws_ / "assets/img/new.png"), "xyz");
  EXPECT_EQ(commit_binary_file(state_, std::nullopt, "assets", "eHl6", false),
            failure("二进制写入目标必须是文件"));
  // One character over kMaxBinaryBase64Chars is refused before decoding.
  EXPECT_EQ(commit_binary_file(state_, std::nullopt, "x.bin", std::string(kMaxBinaryBase64Chars + 1, 'A'), false),
            failure("二进制内容过大，写入上限为32MiB"));
  // Exactly kMaxBinaryBase64Chars characters still decode to one byte past kMaxBinaryBytes, so the
  // size error comes from the second check.
  EXPECT_EQ(decode_binary_content(std::string(kMaxBinaryBase64Chars, 'A')).error(),
            "二进制内容过大，写入上限为32MiB");
  EXPECT_EQ(*decode_binary_content("YQ=="), "a");
  EXPECT_EQ(*decode_binary_content("YWI="), "ab");
  EXPECT_TRUE(temp_files(ws_ / "assets/img").empty());
  EXPECT_TRUE(temp_files(ws_.path()).empty());
}

}  // namespace
}  // namespace qv

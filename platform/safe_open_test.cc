/*
 * Runs one table of paths through both resolution engines and the public guarded opens, over a
 * fixed tree of files, folders, links and a FIFO beside an `outside/` folder that must never be
 * reached. Each case checks either the content read or written or the exact errno of the refusal.
 * One test compares the walk with openat2 over every three-part path built from a list of names. A
 * race test swaps a folder for a link to outside while opens run and checks that none of them
 * escape.
 */
#include "platform/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/safe_open_internal.h"
#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using safe_open_internal::Engine;

// The walk always runs; openat2 is added only where the kernel supports it, so on older kernels
// every table checks the walk alone.
std::vector<Engine> engines() {
  std::vector<Engine> out{Engine::kWalk};
  if (safe_open_internal::openat2_available()) out.push_back(Engine::kOpenat2);
  return out;
}

// Any engine other than kWalk is labelled "openat2"; only kWalk and kOpenat2 are passed here.
const char* engine_name(Engine e) { return e == Engine::kWalk ? "walk" : "openat2"; }

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

// A failed read turns into a text no case expects, so it shows up as a content mismatch instead of
// an unchecked error.
std::string read_fd(int fd) {
  auto r = read_all_fd(fd);
  return r ? *r : "<read failed>";
}

// root/ holds files, folders and links of every kind; `outside/` sits beside it.
class SafeOpenTree : public ::testing::Test {
 protected:
  // The links cover each rule: "up" and "updir" climb out relatively, "abs" and "absin" are
  // absolute (outside and inside), "loop" points at itself, "dang" dangles inside and "dangout"
  // dangles outside.
  void SetUp() override {
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    fs::create_directories(root_ / "d" / "e");
    fs::create_directories(outside_);
    put(root_ / "f", "F");
    put(root_ / "d" / "g", "G");
    put(outside_ / "secret", "OUT");
    fs::create_symlink("d/g", root_ / "in");
    fs::create_symlink("d", root_ / "dlink");
    fs::create_symlink("../f", root_ / "d" / "up_in");
    fs::create_symlink("../outside/secret", root_ / "up");
    fs::create_symlink("../outside", root_ / "updir");
    fs::create_symlink("/etc/passwd", root_ / "abs");
    fs::create_symlink((root_ / "f").string(), root_ / "absin");
    fs::create_symlink("loop", root_ / "loop");
    fs::create_symlink("nx", root_ / "dang");
    fs::create_symlink("../outside/nx", root_ / "dangout");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    auto r = open_root_dir(root_.string());
    ASSERT_TRUE(r.ok());
    root_fd_ = std::move(r.fd);
  }

  testing::ScratchDir dir_;
  fs::path root_, outside_;
  UniqueFd root_fd_;
};

TEST_F(SafeOpenTree, ReadsResolveOnlyBeneathTheRoot) {
  struct Case {
    const char* rel;
    const char* content;  // nullptr when refused
    int error;
  };
  // Each refused case gives the errno it expects: EXDEV for any escape, including an absolute link
  // whose target lies inside; ELOOP for the self-link; ENOENT for a missing name or a link
  // dangling inside.
  const Case cases[] = {
      {"f", "F", 0},
      {"d/g", "G", 0},
      {"in", "G", 0},
      {"d/../f", "F", 0},
      {"./d/./g", "G", 0},
      {"dlink/g", "G", 0},
      {"dlink/../f", "F", 0},  // ".." after a link returns to the link target's parent
      {"d/up_in", "F", 0},
      {"d//g", "G", 0},
      {"../root/f", nullptr, EXDEV},
      {"d/../../outside/secret", nullptr, EXDEV},
      {"up", nullptr, EXDEV},
      {"updir/secret", nullptr, EXDEV},
      {"abs", nullptr, EXDEV},
      {"absin", nullptr, EXDEV},  // absolute links are refused even when they point inside
      {"/etc/passwd", nullptr, EXDEV},
      {"loop", nullptr, ELOOP},
      {"dang", nullptr, ENOENT},
      {"dangout", nullptr, EXDEV},
      {"nx", nullptr, ENOENT},
      {"", nullptr, ENOENT},
      {"f/", nullptr, ENOTDIR},
      {"f/x", nullptr, ENOTDIR},
      {"d", nullptr, EISDIR},
      {"fifo", nullptr, EINVAL},  // never blocks waiting for a writer
  };
  for (Engine engine : engines()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(engine_name(engine)) + " " + c.rel);
      // O_NONBLOCK lets the FIFO open return without a writer; the fstat check below then maps a
      // folder to EISDIR and any other non-regular file to EINVAL, as open_file_for_read does.
      auto r = safe_open_internal::open_beneath_with(engine, root_fd_.get(), c.rel,
                                                     O_RDONLY | O_NONBLOCK, 0);
      if (r.ok()) {
        struct stat st {};
        ASSERT_EQ(::fstat(r.fd.get(), &st), 0);
        if (S_ISDIR(st.st_mode)) r = SafeOpenResult{UniqueFd(), EISDIR};
        else if (!S_ISREG(st.st_mode)) r = SafeOpenResult{UniqueFd(), EINVAL};
      }
      if (c.content) {
        ASSERT_TRUE(r.ok()) << r.error_text();
        EXPECT_EQ(read_fd(r.fd.get()), c.content);
      } else {
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error, c.error) << r.error_text();
      }
    }
  }
  // The public reader gives the same answers.
  EXPECT_EQ(open_file_for_read(root_fd_.get(), "fifo").error, EINVAL);
  EXPECT_EQ(open_file_for_read(root_fd_.get(), "d").error, EISDIR);
  EXPECT_EQ(open_file_for_read(root_fd_.get(), "up").error, EXDEV);
  EXPECT_EQ(read_fd(open_file_for_read(root_fd_.get(), "in").fd.get()), "G");
}

TEST_F(SafeOpenTree, BothEnginesAgreeOnNamesWithDotsLinksAndSlashes) {
  if (!safe_open_internal::openat2_available()) GTEST_SKIP() << "no openat2 here";
  // An empty part produces doubled, leading or trailing slashes, e.g. "" + "d" + "" gives "/d/",
  // which begins with "/" and is absolute.
  const char* parts[] = {"d", "..", ".", "dlink", "up", "in", "f", "e", "nx", "dang", "loop", ""};
  std::vector<std::string> rels;
  // 12 parts give 12³ = 1728 paths, and the four flag sets below give 6912 comparisons.
  for (const char* a : parts)
    for (const char* b : parts)
      for (const char* c : parts) rels.push_back(std::string(a) + "/" + b + "/" + c);
  for (const std::string& rel : rels) {
    for (int flags : {O_RDONLY | O_NONBLOCK, O_PATH, O_PATH | O_NOFOLLOW, O_RDONLY | O_DIRECTORY}) {
      auto walk = safe_open_internal::open_beneath_with(Engine::kWalk, root_fd_.get(), rel, flags, 0);
      auto kernel =
          safe_open_internal::open_beneath_with(Engine::kOpenat2, root_fd_.get(), rel, flags, 0);
      SCOPED_TRACE(rel + " flags " + std::to_string(flags));
      // Descriptor numbers differ between the two opens, so identity is compared by inode and
      // device, and errors by their errno.
      ASSERT_EQ(walk.ok(), kernel.ok()) << walk.error_text() << " / " << kernel.error_text();
      if (!walk.ok()) {
        EXPECT_EQ(walk.error, kernel.error);
        continue;
      }
      struct stat a {}, b {};
      ASSERT_EQ(::fstat(walk.fd.get(), &a), 0);
      ASSERT_EQ(::fstat(kernel.fd.get(), &b), 0);
      EXPECT_EQ(a.st_ino, b.st_ino);
      EXPECT_EQ(a.st_dev, b.st_dev);
    }
  }
}

TEST_F(SafeOpenTree, WritesStayBeneathTheRootAndNeverFollowALastLink) {
  struct Case {
    const char* rel;
    bool parents;
    int error;             // 0: written
    const char* where;     // the file that holds the text afterwards, relative to dir_
  };
  // A last component that is a link is refused even when it dangles ("dang") or points inside
  // ("in"); a link earlier in the path is followed only while it stays beneath the root
  // ("dlink/via_link").
  const Case cases[] = {
      {"new.txt", false, 0, "root/new.txt"},
      {"d/new", false, 0, "root/d/new"},
      {"a/b/c.txt", false, ENOENT, nullptr},
      {"a/b/c.txt", true, 0, "root/a/b/c.txt"},
      {"dlink/via_link", true, 0, "root/d/via_link"},
      {"f", false, 0, "root/f"},
      {"dang", false, ELOOP, nullptr},
      {"dangout", false, ELOOP, nullptr},
      {"in", false, ELOOP, nullptr},
      {"up/x", true, EXDEV, nullptr},
      {"updir/new", true, EXDEV, nullptr},
      {"updir/new", false, EXDEV, nullptr},
      {"../outside/new", true, EXDEV, nullptr},
      {"d", false, EISDIR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    WriteOpenOptions options;
    options.create_parents = c.parents;
    auto r = open_file_for_write(root_fd_.get(), c.rel, options);
    if (c.error) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error, c.error) << r.error_text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error_text();
    ASSERT_TRUE(write_all_fd(r.fd.get(), "W"));
    r.fd.reset();
    // `where` is relative to dir_, so a write that lands anywhere other than the expected file
    // fails this comparison.
    std::ifstream in(dir_ / c.where);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "W");
  }
  EXPECT_FALSE(fs::exists(outside_ / "nx"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  // `outside` must still be non-empty, because it keeps its own "secret".
  EXPECT_EQ(fs::directory_iterator(outside_) == fs::directory_iterator(), false);
  // Fields in declaration order: no parents, exclusive, truncate, mode 0644; the existing "f"
  // therefore gives EEXIST.
  auto exclusive = open_file_for_write(root_fd_.get(), "f", {false, true, true, 0644});
  EXPECT_EQ(exclusive.error, EEXIST);
}

TEST_F(SafeOpenTree, AtomicReplaceWritesInsideTheRootOnly) {
  ASSERT_TRUE(replace_file_beneath(root_fd_.get(), "d/r.txt", "one").ok());
  ASSERT_TRUE(replace_file_beneath(root_fd_.get(), "d/r.txt", "two").ok());
  EXPECT_EQ(read_file(root_ / "d/r.txt").value(), "two");
  ASSERT_TRUE(replace_file_beneath(root_fd_.get(), "n/m/r.txt", "x", 0644, true).ok());
  EXPECT_EQ(read_file(root_ / "n/m/r.txt").value(), "x");
  // A link in the last place is replaced itself; its target is never written.
  ASSERT_TRUE(replace_file_beneath(root_fd_.get(), "up", "mine").ok());
  EXPECT_EQ(read_file(outside_ / "secret").value(), "OUT");
  EXPECT_FALSE(fs::is_symlink(root_ / "up"));
  auto escaped = replace_file_beneath(root_fd_.get(), "updir/secret", "x");
  ASSERT_FALSE(escaped.ok());
  // rfind(prefix, 0) == 0 checks that the message begins with the path followed by the full-width
  // colon.
  EXPECT_EQ(escaped.error().rfind("updir/secret：", 0), 0u) << escaped.error();
  EXPECT_EQ(read_file(outside_ / "secret").value(), "OUT");
  // Without create_parents, a missing parent folder makes the replace fail.
  EXPECT_FALSE(replace_file_beneath(root_fd_.get(), "missing/r.txt", "x").ok());
  auto made = make_dirs_beneath(root_fd_.get(), "p/q/r");
  ASSERT_TRUE(made.ok()) << made.error_text();
  EXPECT_TRUE(fs::is_directory(root_ / "p/q/r"));
  EXPECT_EQ(make_dirs_beneath(root_fd_.get(), "updir/q").error, EXDEV);
}

// A folder on the path is swapped back and forth with a link to outside while opens run.
// Every open must give the inside file or fail; none may reach the outside one.
TEST(SafeOpenRace, SymlinkSwapNeverLeadsOutside) {
  // The test builds its own tree so that the swapping cannot disturb the fixture's links.
  testing::ScratchDir dir;
  fs::path root = dir / "root";
  fs::path outside = dir / "outside";
  fs::create_directories(root / "sw");
  fs::create_directories(outside);
  put(root / "sw" / "secret", "IN");
  put(outside / "secret", "OUT");
  fs::create_symlink(outside, root / "swap_link");
  auto root_fd = open_root_dir(root.string());
  ASSERT_TRUE(root_fd.ok());

  for (Engine engine : engines()) {
    SCOPED_TRACE(engine_name(engine));
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    // RENAME_EXCHANGE swaps the two names in one step, so at every instant "sw" is either the real
    // folder or the link to outside, and never missing.
    std::thread swapper([&] {
      while (!done.load()) {
        // Atomically exchange the folder and the link, then back.
        ::renameat2(AT_FDCWD, (root / "sw").c_str(), AT_FDCWD, (root / "swap_link").c_str(),
                    RENAME_EXCHANGE);
        swaps.fetch_add(1);
      }
    });
    int inside = 0, refused = 0;
    // Each read either yields "IN" or is refused; the ASSERT stops at the first open that reaches
    // "OUT".
    for (int i = 0; i < 20000; ++i) {
      auto r = safe_open_internal::open_beneath_with(engine, root_fd.fd.get(), "sw/secret",
                                                     O_RDONLY, 0);
      if (r.ok()) {
        ASSERT_EQ(read_fd(r.fd.get()), "IN");
        ++inside;
      } else {
        ++refused;
      }
      // Writes with create_parents race the same swap; each uses a fresh name so that exclusive
      // never trips on an earlier one, and their results matter only through the count of outside
      // entries checked below.
      WriteOpenOptions options;
      options.create_parents = true;
      options.exclusive = true;
      auto w = open_file_for_write(root_fd.fd.get(), "sw/n/new" + std::to_string(i), options);
      (void)w;
    }
    // The swapper loops until this flag is set, so it must be set before the join.
    done = true;
    swapper.join();
    // Both counts must be positive: some opens got through and the swap really ran, so the race
    // was exercised.
    EXPECT_GT(inside, 0);
    EXPECT_GT(swaps.load(), 0);
    // Nothing was created through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // Put the folder back where it started for the next engine.
    if (fs::is_symlink(root / "sw")) {
      ::renameat2(AT_FDCWD, (root / "sw").c_str(), AT_FDCWD, (root / "swap_link").c_str(),
                  RENAME_EXCHANGE);
    }
    (void)refused;
  }
}

}  // namespace
}  // namespace qv

/*
 * Tests the lease registry and its lock folder with GoogleTest. Tables of cases check the pure
 * functions: path keys, overlap, family roots, and reading and writing the registry text. The
 * Registry fixture drives admission and release against a scratch folder, and LockFolder plants
 * hand-made lock folders to check stale clearing and mutual exclusion across threads. Errors are
 * compared exactly with the constants below, so a changed message must be changed here too.
 * ended_pid gives a pid whose process has ended, as a crashed owner would leave one.
 */
#include "workspace/lease_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/files.h"
#include "platform/process_stat.h"
#include "platform/test_support.h"
#include "workspace/lease_lock.h"

namespace qv {
namespace {

// These must match the registry's and the lock's texts exactly.
constexpr const char* kConflict =
    "工作区已有冲突任务：相同或父子目录不能同时写入；请等待任务结束或使用隔离工作区";
constexpr const char* kSubTask = "子任务工作区准入无效：父任务已结束、范围不匹配或请求写权限";
constexpr const char* kBusy = "工作区锁注册表繁忙，请稍后重试";

// The test process itself keeps running during every test, so leases it owns are never pruned.
const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());

// A pid that named a process which has ended and been reaped.
std::uint32_t ended_pid() {
  // The child exits at once and waitpid reaps it, so on return the pid names no running process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

// An unreadable file yields its error in angle brackets instead of failing, so a failed comparison
// shows what went wrong.
std::string file_text(const std::filesystem::path& p) {
  auto text = read_file(p);
  return text ? *text : "<" + text.error() + ">";
}

TEST(LeasePathKey, NormalisesAbsolutePathsAndRefusesOthers) {
  struct Case {
    const char* in;
    const char* key;  // nullptr: refused
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"  /Work/Demo/  ", "/Work/Demo"},  // case is kept: names compare exactly here
      {"/", "/"},
      {"//srv/share", "/srv/share"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"/a//b///", "/a/b"},
      {"/a\\b", "/a\\b"},  // a backslash is an ordinary name character
      {"/工作区/项目", "/工作区/项目"},
      {"", ""},
      {" \t ", ""},
      {"work/demo", nullptr},
      {"work\\demo", nullptr},
      {"C:\\Work", nullptr},
      {"\\\\srv\\share", nullptr},
      {"./x", nullptr},
  };
  // Every refused input lacks a leading "/". Drive and share spellings are plain relative names on
  // Linux.
  for (const auto& c : cases) {
    auto key = lease_path_key(c.in);
    if (c.key) {
      ASSERT_TRUE(key.ok()) << c.in << ": " << key.error();
      EXPECT_EQ(*key, c.key) << c.in;
    } else {
      ASSERT_FALSE(key.ok()) << c.in;
      EXPECT_EQ(key.error(), "工作区准入需要绝对路径");
    }
  }
}

TEST(LeasePathKey, OverlapIsSameFolderOrNesting) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/work", "/work", true},      {"/work", "/work/sub", true}, {"/work/sub", "/work", true},
      {"/work", "/work2", false},    {"/work-old", "/work", false}, {"/Work", "/work", false},
      {"", "/x", true},              {"/x", "", true},              {"", "", true},
      {"/", "/x", true},             {"/x/y", "/", true},           {"/a/b", "/a/bc/d", false},
  };
  // "/work-old" shares the prefix "/work" but continues with "-", and "/Work" differs in case, so
  // neither pair overlaps.
  for (const auto& c : cases) EXPECT_EQ(lease_keys_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

LeaseRecord rec(std::string id, std::optional<std::string> parent = std::nullopt, std::string path = "/w") {
  LeaseRecord r;
  r.lease_id = std::move(id);
  r.pid = kSelf;
  r.path = std::move(path);
  r.read_only = true;
  r.parent_lease_id = std::move(parent);
  return r;
}

TEST(LeaseFamilyRoot, FollowsParentsAndStopsOnCycles) {
  std::vector<LeaseRecord> list = {rec("a"), rec("b", "a"), rec("c", "b"), rec("x", "gone"),
                                   rec("p", "q"), rec("q", "p")};
  EXPECT_EQ(lease_family_root(list, list[0]), "a");
  EXPECT_EQ(lease_family_root(list, list[1]), "a");
  EXPECT_EQ(lease_family_root(list, list[2]), "a");
  // "x" points at the missing "gone", so the walk returns that id.
  EXPECT_EQ(lease_family_root(list, list[3]), "gone");
  // A hand-made cycle ends instead of looping.
  auto root = lease_family_root(list, list[4]);
  EXPECT_TRUE(root == "p" || root == "q");
}

TEST(LeaseRegistryText, ReadsRecordsAndRefusesDamage) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    size_t count = 0;
  } cases[] = {
      {"", "", 0},
      {" \n\t ", "", 0},
      {R"({"leases":[]})", "", 0},
      {R"({"leases":[{"leaseId":"1","pid":7,"path":"/w","readOnly":false}]})", "", 1},
      {R"({"other":1,"leases":[{"leaseId":"1","pid":7,"path":"/w","readOnly":true,"parentLeaseId":null,"extra":[1]}]})",
       "", 1},
      {"{}", "工作区锁注册表损坏：missing field `leases`"},
      {"[]", "工作区锁注册表损坏：invalid type: expected an object with `leases`"},
      {R"({"leases":null})", "工作区锁注册表损坏：invalid type for `leases`: expected an array"},
      {R"({"leases":[],"leases":[]})", "工作区锁注册表损坏：duplicate field `leases`"},
      {R"({"leases":[{"leaseId":"1","pid":7,"pid":8,"path":"/w","readOnly":true}]})",
       "工作区锁注册表损坏：duplicate field `pid`"},
      {R"({"leases":[{"leaseId":"1","path":"/w","readOnly":true}]})",
       "工作区锁注册表损坏：leases[0]: missing field `pid`"},
      {R"({"leases":[{"leaseId":"1","pid":-1,"path":"/w","readOnly":true}]})",
       "工作区锁注册表损坏：leases[0]: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {R"({"leases":[{"leaseId":"1","pid":4294967296,"path":"/w","readOnly":true}]})",
       "工作区锁注册表损坏：leases[0]: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {R"({"leases":[{"leaseId":"1","pid":1.5,"path":"/w","readOnly":true}]})",
       "工作区锁注册表损坏：leases[0]: invalid value for `pid`: expected an unsigned 32-bit integer"},
      {R"({"leases":[{"leaseId":"1","pid":1,"path":"/w","readOnly":"yes"}]})",
       "工作区锁注册表损坏：leases[0]: invalid type for `readOnly`: expected a boolean"},
      {R"({"leases":[{"leaseId":"1","pid":1,"path":"/w","readOnly":true,"parentLeaseId":3}]})",
       "工作区锁注册表损坏：leases[0]: invalid type for `parentLeaseId`: expected a string or null"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lease_registry(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->size(), c.count) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  auto syntax = parse_lease_registry("{\n  \"leases\": [,]\n}");
  ASSERT_FALSE(syntax.ok());
  // Only the start of the message, with the line number, is checked.
  EXPECT_EQ(syntax.error().rfind("工作区锁注册表损坏：parse error at line 2, column", 0), 0u) << syntax.error();
}

TEST(LeaseRegistryText, WritesPrettyRecordsInDeclaredOrderAndReadsThemBack) {
  LeaseRecord a = rec("1-2-3-0", std::nullopt, "/w");
  a.read_only = false;
  a.pid_start_time = 12345;
  LeaseRecord b = rec("1-2-3-1", "1-2-3-0", "/w");
  b.pid = 9;
  // a gets its pid from rec, which uses this process. b has no start time, so parentLeaseId is its
  // last member and carries no trailing comma.
  auto text = serialize_lease_registry({a, b});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, std::string("{\n") +
                       "  \"leases\": [\n"
                       "    {\n"
                       "      \"leaseId\": \"1-2-3-0\",\n"
                       "      \"pid\": " + std::to_string(kSelf) + ",\n"
                       "      \"path\": \"/w\",\n"
                       "      \"readOnly\": false,\n"
                       "      \"parentLeaseId\": null,\n"
                       "      \"pidStartTime\": 12345\n"
                       "    },\n"
                       "    {\n"
                       "      \"leaseId\": \"1-2-3-1\",\n"
                       "      \"pid\": 9,\n"
                       "      \"path\": \"/w\",\n"
                       "      \"readOnly\": true,\n"
                       "      \"parentLeaseId\": \"1-2-3-0\"\n"
                       "    }\n"
                       "  ]\n"
                       "}");
  auto back = parse_lease_registry(*text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].pid_start_time, 12345u);
  EXPECT_EQ((*back)[1].parent_lease_id, "1-2-3-0");
  EXPECT_FALSE((*back)[1].pid_start_time.has_value());
  // No line end follows the closing brace, even for the empty registry.
  EXPECT_EQ(*serialize_lease_registry({}), "{\n  \"leases\": []\n}");
}

TEST(LeaseRegistryFile, MissingEmptyAndUnreadableFiles) {
  testing::ScratchDir dir;
  // A folder without registry.json reads as the empty registry.
  EXPECT_TRUE(read_lease_registry(dir.path())->empty());
  // These bytes are not valid UTF-8, so the read fails before any JSON parsing.
  ASSERT_TRUE(write_file_atomic(dir / "registry.json", "\xff\xfe{}").ok());
  EXPECT_EQ(read_lease_registry(dir.path()).error(), "工作区锁失败：stream did not contain valid UTF-8");
  std::filesystem::remove(dir / "registry.json");
  std::filesystem::create_directory(dir / "registry.json");
  auto as_dir = read_lease_registry(dir.path());
  ASSERT_FALSE(as_dir.ok());
  // Only the prefix is checked, because the system text depends on whether the open or the read
  // refuses the folder.
  EXPECT_EQ(as_dir.error().rfind("工作区锁失败：", 0), 0u) << as_dir.error();
}

class Registry : public ::testing::Test {
 protected:
  testing::ScratchDir scratch;
  // Admission's create_directories makes both levels of this path.
  std::filesystem::path dir = scratch / "data/workspace-locks";  // made by admission

  Result<std::string> admit(const std::string& path, bool write,
                            std::optional<std::string> parent = std::nullopt,
                            std::uint32_t owner = kSelf) {
    return admit_workspace_lease(dir, path, !write, parent, owner);
  }
  // Reads without taking the lock; the tests admit one lease at a time.
  std::vector<LeaseRecord> leases() { return read_lease_registry(dir).value(); }
};

TEST_F(Registry, ConflictsBetweenTwoFamilies) {
  struct Case {
    const char* first;
    bool first_write;
    const char* second;
    bool second_write;
    bool admitted;
  } cases[] = {
      {"/w", true, "/w/", true, false},       {"/w", true, "/w/sub", true, false},
      {"/w/sub", true, "/w", false, false},   {"/w", true, "/w2", true, true},
      {"/w", false, "/w", false, true},       {"/w", false, "/w", true, false},
      {"", true, "/anything", false, false},  {"/x", true, "  ", false, false},
      {"", false, "/x", false, true},         {"/W", true, "/w", true, true},
  };
  for (const auto& c : cases) {
    // Each case starts with no registry, so the first admission always succeeds.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(admit(c.first, c.first_write).ok()) << c.first;
    auto second = admit(c.second, c.second_write);
    EXPECT_EQ(second.ok(), c.admitted) << c.first << " then " << c.second;
    if (!second.ok()) {
      EXPECT_EQ(second.error(), kConflict);
    }
    // A refused admission writes nothing, so only the first lease is recorded.
    EXPECT_EQ(leases().size(), c.admitted ? 2u : 1u);
  }
}

TEST_F(Registry, RecordsTheKeyOwnerAndAnIdOfTheDocumentedForm) {
  auto a = admit("  /tmp/Ws/./  ", true);
  auto b = admit("/tmp/other", false, std::nullopt, 4242);
  ASSERT_TRUE(a.ok() && b.ok());
  std::smatch m;
  // The four groups are the owner pid, the admitting pid, the nanoseconds and the counter.
  const std::regex form(R"((\d+)-(\d+)-(\d+)-(\d+))");
  ASSERT_TRUE(std::regex_match(*a, m, form)) << *a;
  EXPECT_EQ(m[1], std::to_string(kSelf));
  EXPECT_EQ(m[2], std::to_string(::getpid()));
  const auto counter_a = std::stoull(m[4]);
  ASSERT_TRUE(std::regex_match(*b, m, form)) << *b;
  EXPECT_EQ(m[1], "4242");
  // Both ids come from this process one after the other, so the counter advances by exactly one.
  EXPECT_EQ(std::stoull(m[4]), counter_a + 1);
  // 4242 is no process here, so the next admission drops its record.
  auto list = leases();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/tmp/Ws");
  EXPECT_FALSE(list[0].read_only);
  EXPECT_EQ(list[0].pid_start_time, process_start_time(::getpid()));
  // A writer on "/tmp/other" overlaps 4242's reader. It is admitted exactly when 4242 does not
  // run, because only then is that record pruned first.
  EXPECT_EQ(admit("/tmp/other", true).ok(), !process_is_running(4242));
}

TEST_F(Registry, SubTaskLeasesShareTheirFamilysFolder) {
  auto parent = admit("/w", true);
  ASSERT_TRUE(parent.ok());
  // "/w/" keys to "/w", the parent's exact folder, so the trailing slash does not refuse the
  // child.
  auto child = admit("/w/", false, *parent);
  ASSERT_TRUE(child.ok()) << child.error();
  // The grandchild's parent is the child, but its family root is still the writing parent, so that
  // writer does not block it.
  auto grandchild = admit("/w", false, *child);
  ASSERT_TRUE(grandchild.ok()) << grandchild.error();
  struct Case {
    const char* path;
    bool write;
    std::string parent;
  } refused[] = {
      {"/w", true, *parent},          // a sub-task never writes
      {"/w/sub", false, *parent},     // nor works on another folder
      {"/w", false, "no-such-lease"},  // nor outlives its parent
  };
  for (const auto& c : refused) {
    auto r = admit(c.path, c.write, c.parent);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), kSubTask);
  }
  // Outside the family the writing parent still blocks.
  EXPECT_EQ(admit("/w", false).error(), kConflict);
  auto list = leases();
  ASSERT_EQ(list.size(), 3u);
  // The last record is the grandchild; the three refused requests added nothing.
  EXPECT_EQ(list[2].parent_lease_id, *child);
}

TEST_F(Registry, EndedOwnersArePrunedOnlyBySuccessfulAdmissions) {
  ASSERT_TRUE(admit("/seed", false).ok());
  auto records = leases();
  LeaseRecord dead = rec("dead-1", std::nullopt, "/w");
  // dead is a writer on "/w" whose owner has been reaped. reused is a writer on "/v" with this
  // process's pid but another start time, which the registry must count as ended.
  dead.pid = ended_pid();
  dead.read_only = false;
  LeaseRecord reused = rec("reused-1", std::nullopt, "/v");
  reused.read_only = false;
  reused.pid_start_time = *process_start_time(::getpid()) + 1;  // same pid, other process
  records.push_back(dead);
  records.push_back(reused);
  ASSERT_TRUE(write_lease_registry(dir, records).ok());
  const std::string before = file_text(dir / "registry.json");

  // A failed admission leaves the file as it was, dead records included.
  EXPECT_EQ(admit("relative", true).error(), "工作区准入需要绝对路径");
  EXPECT_EQ(admit("/seed", true).error(), kConflict);
  EXPECT_EQ(file_text(dir / "registry.json"), before);

  // These overlap the dead and reused writers and are admitted only because those records are
  // pruned first.
  ASSERT_TRUE(admit("/w/sub", true).ok());
  ASSERT_TRUE(admit("/v", true).ok());
  for (const auto& r : leases()) {
    EXPECT_NE(r.lease_id, "dead-1");
    EXPECT_NE(r.lease_id, "reused-1");
  }
  // Three remain: the seed reader and the two new writers.
  EXPECT_EQ(leases().size(), 3u);
}

TEST_F(Registry, ReleaseRemovesExactIdsOnly) {
  auto a = admit("/a", true);
  auto b = admit("/b", true);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(release_workspace_lease(dir, " " + *a).ok());  // not trimmed: no match
  EXPECT_EQ(leases().size(), 2u);
  const std::string before = file_text(dir / "registry.json");
  ASSERT_TRUE(release_workspace_lease(dir, "unknown").ok());
  // Same records, same text: releasing an unknown id leaves the file as it was.
  EXPECT_EQ(file_text(dir / "registry.json"), before);
  ASSERT_TRUE(release_workspace_lease(dir, *a).ok());
  ASSERT_EQ(leases().size(), 1u);
  EXPECT_EQ(leases()[0].lease_id, *b);

  // A blank id touches nothing, not even the folder.
  const auto other = scratch / "untouched";
  // The blank id returns before the folder would be made.
  ASSERT_TRUE(release_workspace_lease(other, "  ").ok());
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(Registry, CorruptRegistryFailsBothWaysAndLeavesTheLockFree) {
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "registry.json", "{}").ok());
  EXPECT_EQ(admit("/w", true).error(), "工作区锁注册表损坏：missing field `leases`");
  EXPECT_EQ(release_workspace_lease(dir, "x").error(), "工作区锁注册表损坏：missing field `leases`");
  // Both calls failed after taking the lock and released it as they returned, so no lock folder
  // remains.
  EXPECT_FALSE(std::filesystem::exists(dir / ".lockdir"));
  ASSERT_TRUE(write_file_atomic(dir / "registry.json", "   ").ok());
  // A blank registry is empty, so admission works again.
  EXPECT_TRUE(admit("/w", true).ok());
}

TEST_F(Registry, WriteFailureKeepsThePreviousFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_TRUE(admit("/a", true).ok());
  const std::string before = file_text(dir / "registry.json");
  ::chmod(dir.c_str(), 0500);
  auto r = admit("/b", true);
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("工作区锁失败：", 0), 0u) << r.error();
  EXPECT_EQ(file_text(dir / "registry.json"), before);
}

// ---- the lock folder ----

class LockFolder : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  std::filesystem::path lockdir = dir / ".lockdir";

  // Builds a lock folder by hand as a holder would leave it. The pid and started files are each
  // optional, so damaged and stale holders can be made.
  void plant(std::optional<std::string> pid, std::optional<std::string> started = std::nullopt) {
    std::filesystem::create_directory(lockdir);
    if (pid) std::ofstream(lockdir / "pid") << *pid;
    if (started) std::ofstream(lockdir / "started") << *started;
  }
};

TEST_F(LockFolder, HeldFolderNamesItsHolderAndGoesAwayOnRelease) {
  {
    auto lock = lock_lease_registry(dir.path());
    ASSERT_TRUE(lock.ok()) << lock.error();
    EXPECT_EQ(file_text(lockdir / "pid"), std::to_string(::getpid()));
    EXPECT_EQ(file_text(lockdir / "started"), std::to_string(*process_start_time(::getpid())));
    // The move marks the source as not held, so its destructor releases nothing and the folder
    // stays until the moved-to lock ends.
    auto moved = std::move(*lock);
    EXPECT_TRUE(std::filesystem::exists(lockdir));
  }
  EXPECT_FALSE(std::filesystem::exists(lockdir));
  // Nothing of the temporary or the removed folders stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(LockFolder, StaleFoldersAreClearedAndLiveOnesWaitedFor) {
  const auto self = std::to_string(::getpid());
  const auto started = std::to_string(*process_start_time(::getpid()));
  struct Case {
    const char* what;
    std::optional<std::string> pid;
    std::optional<std::string> started;
    bool taken;
  } cases[] = {
      {"ended holder", std::to_string(ended_pid()), std::nullopt, true},
      {"no pid file (cleared at the eighth read)", std::nullopt, std::nullopt, true},
      {"pid is not a number", "12ab", std::nullopt, true},
      {"pid number too large", "99999999999", std::nullopt, true},
      {"reused pid: another start time", self, "1", true},
      {"live holder with \"+\" and spaces", " +" + self + "\n", started, false},
  };
  for (const auto& c : cases) {
    // Each case sees only its own planted folder. The reused-pid case carries this process's pid
    // with another start time; the live case wraps the same pid in "+", spaces and a newline,
    // keeps the true start time, and waits the full two seconds before reporting busy.
    std::filesystem::remove_all(lockdir);
    plant(c.pid, c.started);
    auto lock = lock_lease_registry(dir.path());
    EXPECT_EQ(lock.ok(), c.taken) << c.what;
    if (!lock.ok()) {
      EXPECT_EQ(lock.error(), kBusy) << c.what;
    } else {
      EXPECT_EQ(file_text(lockdir / "pid"), self) << c.what;
    }
  }
}

// Many holders in turn, each doing a read-modify-write: no update may be lost, and the
// lock folder, whenever it is seen in place, holds its pid. They start against the folder
// of a crashed holder, which all of them find stale at once.
TEST_F(LockFolder, ExcludesConcurrentHoldersAndIsNeverSeenEmpty) {
  const auto counter = dir / "counter";
  std::ofstream(counter) << 0;
  // The stale folder of a crashed holder is in place before any worker starts.
  plant(std::to_string(ended_pid()));
  std::atomic<bool> stop{false};
  std::atomic<int> seen_empty{0};
  std::atomic<int> seen_held{0};
  std::thread watcher([&] {
    while (!stop) {
      // Opening the folder pins it, so the pid check and the inode comparison below refer to the
      // same folder.
      UniqueFd lfd(::open(lockdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!lfd) continue;
      UniqueFd pid(::openat(lfd.get(), "pid", O_RDONLY | O_CLOEXEC));
      if (pid) {
        ++seen_held;
        continue;
      }
      // Missing pid: fine only when the folder has meanwhile been taken away.
      struct stat mine {}, now {};
      ::fstat(lfd.get(), &mine);
      // Counted only when the path still names the folder just opened, that is, a folder in place
      // without its pid.
      if (::stat(lockdir.c_str(), &now) == 0 && now.st_ino == mine.st_ino) ++seen_empty;
    }
  });
  constexpr int kThreads = 5, kRounds = 30;
  std::atomic<int> failures{0};
  std::atomic<int> updates{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto lock = lock_lease_registry(dir.path());
        if (!lock) {
          ++failures;
          continue;
        }
        // Only the lock orders this read and write, so two holders at once would lose an increment
        // and leave the file below updates.
        int value = std::stoi(file_text(counter));
        std::ofstream(counter, std::ios::trunc) << value + 1;
        ++updates;
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  watcher.join();
  // A holder that waited two seconds in vain reports busy; every one that got in counts.
  EXPECT_EQ(failures + updates, kThreads * kRounds);
  EXPECT_GT(updates.load(), 0);
  // Equality shows that no increment was lost.
  EXPECT_EQ(std::stoi(file_text(counter)), updates.load());
  EXPECT_EQ(seen_empty.load(), 0);
  // After the last release, no lock folder remains, the planted stale one included.
  EXPECT_FALSE(std::filesystem::exists(lockdir));
}

}  // namespace
}  // namespace qv

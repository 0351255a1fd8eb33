/*
 * Tests the key-value store directly on scratch folders. It covers key validation and file naming,
 * exact value round trips, the size and UTF-8 limits, listing, and compare-exchange with its
 * marker. The lock tests hold the store's flock through a separate descriptor, as another process
 * would. They show each operation retrying until the 2-second timeout and then failing, and show
 * that threads of one process exclude each other. Each KvStoreTest gets a fresh store folder in
 * SetUp; the compare-exchange table builds one folder per row so state cannot leak between rows.
 */
#include "storage/kv_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/files.h"
#include "platform/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Turns a status into "ok" or its error text, so each table row compares a single string.
std::string text_of(const Status& s) { return s ? "ok" : s.error(); }

void put_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted because directory iteration order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class KvStoreTest : public ::testing::Test {
 protected:
  // Dereferences without checking; the scratch path is absolute, so creation is expected to
  // succeed.
  void SetUp() override { dir_ = *kv_store_dir(scratch_.path()); }
  testing::ScratchDir scratch_;
  fs::path dir_;
};

TEST(KvKey, Validation) {
  // 10 bytes of prefix plus 150 make exactly the 160-byte maximum; one more byte trips the length
  // check.
  const std::string longest = "quelvarin." + std::string(150, 'a');
  struct Case {
    std::string key;
    const char* want;
  } cases[] = {
      {"quelvarin.prefs.v1", "ok"},
      {"quelvarin.", "ok"},
      {"quelvarin.key", "ok"},
      {"quelvarin.key_", "ok"},
      {"quelvarin.a-b_c.D9", "ok"},
      {longest, "ok"},
      {longest + "a", "存储键无效"},
      {"", "存储键无效"},
      {"quelvarin", "只允许保存 Quelvarin 应用键"},
      {"Quelvarin.prefs", "只允许保存 Quelvarin 应用键"},
      {"other.prefs", "只允许保存 Quelvarin 应用键"},
      {"quelvarin.key.", "只允许保存 Quelvarin 应用键"},
      {"quelvarin.key.openai", "只允许保存 Quelvarin 应用键"},
      // Aliases of the legacy key files through "." -> "__".
      {"quelvarin.key__openai", "只允许保存 Quelvarin 应用键"},
      {"quelvarin.key_.openai", "只允许保存 Quelvarin 应用键"},
      {"quelvarin.key___", "只允许保存 Quelvarin 应用键"},
      {"quelvarin.a b", "存储键包含非法字符"},
      {"quelvarin.a/b", "存储键包含非法字符"},
      {"quelvarin.\xC3\xA9", "存储键包含非法字符"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(validate_kv_key(c.key)), c.want) << c.key;
}

TEST(KvKey, FileNamesAndMarkers) {
  EXPECT_EQ(kv_file_name("quelvarin.prefs.v1"), "quelvarin__prefs__v1.json");
  EXPECT_EQ(kv_file_name("quelvarin."), "quelvarin__.json");
  // The marker swaps "quelvarin." for "quelvarin.kv-migrated." and keeps the rest of the key.
  EXPECT_EQ(kv_marker_key("quelvarin.prefs.v1"), "quelvarin.kv-migrated.prefs.v1");
  EXPECT_TRUE(is_companion_kv_key("quelvarin.companion"));
  EXPECT_TRUE(is_companion_kv_key("quelvarin.companionx"));
  EXPECT_FALSE(is_companion_kv_key("quelvarin.companio"));
}

TEST(KvStoreDir, RootMustBeAbsoluteAndFolderIsRecreated) {
  EXPECT_EQ(kv_store_dir("relative/root").error(), "应用数据根目录必须为绝对路径");
  testing::ScratchDir scratch;
  auto dir = kv_store_dir(scratch / "a" / "b");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, scratch / "a" / "b" / "persistent-kv");
  EXPECT_EQ(kv_store_parent_dir(*dir), scratch / "a" / "b");
  // Deleting the folder and calling again shows kv_store_dir recreates it.
  fs::remove_all(*dir);
  ASSERT_TRUE(kv_store_dir(scratch / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(KvStoreTest, ValueFileHoldsExactlyTheText) {
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.prefs.v1", R"({"a":1})"));
  EXPECT_EQ(*read_file(dir_ / "quelvarin__prefs__v1.json"), R"({"a":1})");
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.empty", ""));
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.empty")->value(), "");
  EXPECT_FALSE(read_kv_value(dir_, "quelvarin.never")->has_value());
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.prefs.v1", "\xE4\xB8\xAD\n"));
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.prefs.v1")->value(), "\xE4\xB8\xAD\n");
  // The lock file sits beside the values because the first operation created it.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".transaction.lock", "quelvarin__empty.json",
                                                       "quelvarin__prefs__v1.json"}));
}

TEST_F(KvStoreTest, BadKeysFailBeforeTheStoreIsTouched) {
  EXPECT_EQ(write_kv_value(dir_, "quelvarin.key.x", "v").error(), "只允许保存 Quelvarin 应用键");
  EXPECT_EQ(read_kv_value(dir_, "nope").error(), "只允许保存 Quelvarin 应用键");
  EXPECT_EQ(remove_kv_value(dir_, "").error(), "存储键无效");
  // Not even the lock file exists: key validation returns before lock_kv_transaction opens it.
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(KvStoreTest, SizeLimitOnWriteAndRead) {
  const std::string exact(kKvValueMaxBytes, 'x');
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.big", exact));
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.big")->value().size(), kKvValueMaxBytes);
  // One byte over the limit is refused whether or not the key already has a file, and no file
  // appears for "quelvarin.other".
  EXPECT_EQ(write_kv_value(dir_, "quelvarin.big", exact + "y").error(),
            "存储内容超过 8 MiB 安全上限");
  EXPECT_EQ(write_kv_value(dir_, "quelvarin.other", exact + "y").error(),
            "存储内容超过 8 MiB 安全上限");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".transaction.lock", "quelvarin__big.json"}));

  // An oversized file is refused from its size alone: this one is sparse, 1 GiB long.
  {
    UniqueFd fd(::open((dir_ / "quelvarin__huge.json").c_str(), O_CREAT | O_WRONLY, 0600));
    // ftruncate makes a 1 GiB sparse file without writing data, so only the fstat size check
    // refuses it cheaply.
    ASSERT_EQ(::ftruncate(fd.get(), 1LL << 30), 0);
  }
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.huge").error(), "存储内容超过 8 MiB 安全上限");
  // One oversized file fails the whole listing rather than being skipped.
  EXPECT_EQ(list_kv_entries(dir_, false).error(), "存储内容超过 8 MiB 安全上限");
}

TEST_F(KvStoreTest, InvalidUtf8FailsReadAndList) {
  put_file(dir_ / "quelvarin__bad.json", "ok\xFF");
  // rfind at position 0 checks only the message prefix; the rest of the message carries the
  // detail.
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.bad").error().rfind("应用存储失败：", 0), 0u);
  EXPECT_EQ(list_kv_entries(dir_, false).error().rfind("应用存储失败：", 0), 0u);
}

TEST_F(KvStoreTest, RemoveIsIdempotent) {
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.x", "1"));
  EXPECT_TRUE(remove_kv_value(dir_, "quelvarin.x"));
  // The repeated removal and the removal of a never-stored key both succeed because ENOENT is
  // ignored.
  EXPECT_TRUE(remove_kv_value(dir_, "quelvarin.x"));
  EXPECT_TRUE(remove_kv_value(dir_, "quelvarin.never.stored"));
  EXPECT_FALSE(read_kv_value(dir_, "quelvarin.x")->has_value());
}

TEST_F(KvStoreTest, ListSortsKeysAndSkipsForeignFiles) {
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.b", "2"));
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.a.b", "1"));
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.a", "0"));
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.companion.pos", "c"));
  // Skipped below: the names lacking ".json", the legacy key file as a reserved alias, "other" as
  // outside the namespace, and the space as an illegal key character.
  put_file(dir_ / ".tmpAb12Cd", "leftover");
  put_file(dir_ / "quelvarin__key__openai.json", "sk-legacy");
  put_file(dir_ / "other__x.json", "foreign");
  put_file(dir_ / "quelvarin__sp ace.json", "bad key");
  put_file(dir_ / "notes.txt", "not a value");
  auto all = list_kv_entries(dir_, false);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> keys;
  for (const auto& e : *all) keys.push_back(e.key + "=" + e.value);
  EXPECT_EQ(keys, (std::vector<std::string>{"quelvarin.a=0", "quelvarin.a.b=1", "quelvarin.b=2",
                                            "quelvarin.companion.pos=c"}));
  // Only "quelvarin.companion.pos" starts with the companion prefix.
  auto companion = list_kv_entries(dir_, true);
  ASSERT_EQ(companion->size(), 1u);
  EXPECT_EQ(companion->front().key, "quelvarin.companion.pos");
}

TEST_F(KvStoreTest, DotAndDoubleUnderscoreNameOneFileListedWithDots) {
  // Both keys map to quelvarin__x__y.json, so the second write replaces the first, and the listing
  // reports the dotted form.
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.x__y", "first"));
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.x.y", "second"));
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.x__y")->value(), "second");
  auto all = list_kv_entries(dir_, false);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().key, "quelvarin.x.y");
}

TEST_F(KvStoreTest, CompareExchangeCases) {
  using O = std::optional<std::string>;
  // Each row gives the stored value before, expected and new value, then whether it swapped, what
  // is stored and reported afterwards, and the marker. The marker is written only on a swap:
  // "done" for a store, "removed" for a removal.
  struct Case {
    const char* name;
    O before;  // the stored value first (nullopt: absent)
    O expected;
    O value;
    bool swapped;
    O current;  // answered and stored afterwards
    O marker;
  } cases[] = {
      {"store on absent", {}, {}, "v", true, "v", "done"},
      {"empty is not absent", {}, "", "v", false, {}, {}},
      {"absent to absent", {}, {}, {}, true, {}, "removed"},
      {"match replaces", "a", "a", "b", true, "b", "done"},
      {"match removes", "a", "a", {}, true, {}, "removed"},
      {"mismatch keeps", "a", "x", "b", false, "a", {}},
      {"absent expected on present", "a", {}, "b", false, "a", {}},
      {"byte-exact", "a ", "a", "b", false, "a ", {}},
  };
  for (const auto& c : cases) {
    // A fresh folder per row keeps one row's value and marker from affecting the next.
    testing::ScratchDir scratch;
    fs::path dir = *kv_store_dir(scratch.path());
    if (c.before) {
      ASSERT_TRUE(write_kv_value(dir, "quelvarin.x", *c.before));
    }
    auto r = compare_exchange_kv_value(dir, "quelvarin.x", c.expected, c.value);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->swapped, c.swapped) << c.name;
    EXPECT_EQ(r->current_value, c.current) << c.name;
    EXPECT_EQ(*read_kv_value(dir, "quelvarin.x"), c.current) << c.name;
    EXPECT_EQ(*read_kv_value(dir, "quelvarin.kv-migrated.x"), c.marker) << c.name;
  }
}

TEST_F(KvStoreTest, CompareExchangeChecksMarkerKeyAndSize) {
  // 148 bytes is the longest key whose marker ("quelvarin.kv-migrated." plus 138 bytes) still fits
  // in 160; one more byte fails on the marker.
  const std::string k148 = "quelvarin." + std::string(138, 'k');
  EXPECT_TRUE(compare_exchange_kv_value(dir_, k148, std::nullopt, "v"));
  EXPECT_EQ(compare_exchange_kv_value(dir_, k148 + "k", std::nullopt, "v").error(), "存储键无效");
  EXPECT_EQ(
      compare_exchange_kv_value(dir_, "quelvarin.x", std::nullopt, std::string(kKvValueMaxBytes + 1, 'x'))
          .error(),
      "存储内容超过 8 MiB 安全上限");
  // The oversized call failed before locking, so no marker was written.
  EXPECT_FALSE(read_kv_value(dir_, "quelvarin.kv-migrated.x")->has_value());
}

// Holds the store's lock through a descriptor of its own, as another process would.
class ForeignLock {
 public:
  // A blocking LOCK_EX on a descriptor of its own; the store's descriptors then see EWOULDBLOCK
  // until release closes this one.
  explicit ForeignLock(const fs::path& dir)
      : fd_(::open((dir / kKvLockFileName).c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX), 0);
  }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

TEST_F(KvStoreTest, EveryOperationFailsWhileTheLockStaysTaken) {
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.x", "old"));
  ForeignLock held(dir_);
  const std::string busy = "应用存储正在被其他进程更新，请重试";
  // Each call retries for the full 2-second timeout before reporting busy, so these five calls
  // take about ten seconds.
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.x").error(), busy);
  EXPECT_EQ(write_kv_value(dir_, "quelvarin.x", "new").error(), busy);
  EXPECT_EQ(remove_kv_value(dir_, "quelvarin.x").error(), busy);
  EXPECT_EQ(list_kv_entries(dir_, false).error(), busy);
  EXPECT_EQ(compare_exchange_kv_value(dir_, "quelvarin.x", "old", "new").error(), busy);
  held.release();
  // The earlier value is intact, since none of the refused calls wrote.
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.x")->value(), "old");
}

TEST_F(KvStoreTest, AWaitingOperationCompletesOnceTheLockIsReleased) {
  auto held = std::make_unique<ForeignLock>(dir_);
  // The writer polls every 10 ms, so it succeeds once the main thread drops the lock, as long as
  // that happens within its 2-second deadline.
  std::thread writer([&] { EXPECT_TRUE(write_kv_value(dir_, "quelvarin.x", "after")); });
  held.reset();  // released within the 2 s the writer waits
  writer.join();
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.x")->value(), "after");
}

TEST_F(KvStoreTest, ThreadsOfOneProcessExcludeEachOther) {
  // 8 threads each count 40 successful swaps, so the final value must be 320; a lost update would
  // leave it lower.
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach;) {
        auto cur = read_kv_value(dir_, "quelvarin.count");
        // A failed read does not advance i; the loop simply tries again.
        if (!cur) continue;  // busy: try again
        int n = cur->has_value() ? std::stoi(**cur) : 0;
        // Passes the value just read as expected, so another thread's increment in between makes
        // this swap fail and the loop rereads.
        auto r = compare_exchange_kv_value(dir_, "quelvarin.count", *cur, std::to_string(n + 1));
        if (!r) {
          ++failures;
          continue;
        }
        if (r->swapped) ++i;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_kv_value(dir_, "quelvarin.count")->value(), std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace qv

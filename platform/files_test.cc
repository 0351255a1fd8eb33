/*
 * Tests the atomic write helpers: that a replace leaves no temporary files, that a writer killed
 * mid-write never tears the target, and that fingerprints are computed for both existing and
 * absent files.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/test_support.h"

namespace qv {
namespace {

TEST(AtomicFile, CreatesReplacesAndLeavesNoTemporaries) {
  testing::ScratchDir dir;
  auto target = dir / "value.json";
  ASSERT_TRUE(write_file_atomic(target, "one").ok());
  ASSERT_TRUE(write_file_atomic(target, "two").ok());
  EXPECT_EQ(read_file(target).value(), "two");
  // Exactly one entry after two writes shows that every temporary file was renamed away.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  auto missing_parent = write_file_atomic(dir / "no/such/file", "x");
  ASSERT_FALSE(missing_parent.ok());
  // The failure message joins the path and the system error with the full-width colon.
  EXPECT_NE(missing_parent.error().find("："), std::string::npos);
}

// A writer killed at any moment leaves the old or the new content, never a mix.
TEST(AtomicFile, KilledWriterLeavesOldOrNew) {
  testing::ScratchDir dir;
  auto target = dir / "value";
  // At 256 KiB each, the writes are large enough that a kill can land while the data is still
  // being written.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(write_file_atomic(target, a).ok());
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child alternates between writing b and a forever and is ended only by SIGKILL.
      for (int i = 0;; ++i) (void)write_file_atomic(target, (i % 2) ? a : b);
    }
    // The delay grows by 700 µs per round, from 500 µs at round 0 to 13800 µs at round 19, so the
    // kill lands at different points of the write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto content = read_file(target);
    ASSERT_TRUE(content.ok());
    EXPECT_TRUE(*content == a || *content == b) << "torn content at round " << round;
  }
}

TEST(Fingerprint, FileAndMissing) {
  testing::ScratchDir dir;
  EXPECT_EQ(file_fingerprint(dir / "absent").value(), "missing");
  ASSERT_TRUE(write_file_atomic(dir / "f", "abc").ok());
  EXPECT_EQ(file_fingerprint(dir / "f").value(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv

/*
 * Tests managed processes with real children in a scratch workspace: ids across both kinds,
 * clamped terminal sizes as seen by stty, the output cap, input limits and line ends, stop and
 * resize, start refusals, shutdown on drop, and the PATH name check. The fixture starts children
 * through spawn_managed_process and polls process_status until each has ended and its output
 * carries an end mark, because reader threads deliver output asynchronously.
 */
#include "tools/process/managed_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/test_support.h"
#include "tools/process/testing_workspace.h"

namespace qv {
namespace {

class ManagedProcesses : public ::testing::Test {
 protected:
  // dir_ is declared before ws_, so the directory exists before the workspace is built on it.
  ManagedProcesses() : ws_(dir_.path()) {}

  // cwd and workspacePath stay unset, so children run in the workspace itself.
  Result<OrderedJson> start(std::string cmd, std::vector<std::string> args, bool pty = false,
                            std::optional<int64_t> rows = std::nullopt, std::optional<int64_t> cols = std::nullopt) {
    StartProcessRequest r;
    r.cmd = std::move(cmd);
    r.args = std::move(args);
    r.pty = pty;
    r.rows = rows;
    r.cols = cols;
    return spawn_managed_process(state_, &ws_, resources_, r);
  }

  // Polls the status until the process has ended and its readers have delivered the
  // output's last mark (bounded; the commands end by themselves).
  OrderedJson finished(const std::string& id) {
    OrderedJson s;
    // 1,000 polls of 10 ms bound the wait at roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
      auto r = process_status(state_, id);
      EXPECT_TRUE(r.ok()) << r.error();
      if (!r.ok()) return s;
      s = *r;
      // A stopped child alone is not enough, because a reader may still be copying its last bytes.
      if (!s["running"].get<bool>() && out_complete_(s["stdout"]) && err_complete_(s["stderr"])) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << id << " never ended: " << s.dump();
    return s;
  }

  std::function<bool(const std::string&)> out_complete_ = [](const std::string& out) {
    return out.find("END") != std::string::npos;
  };
  // Standard error has its own reader, which may deliver after standard output's last mark.
  std::function<bool(const std::string&)> err_complete_ = [](const std::string&) { return true; };
  testing::ScratchDir dir_;
  testing::SingleRootWorkspace ws_;
  ProcessState state_;
  ResourceState resources_;
};

// Each test gets a fresh ProcessState, so the shared counter starts at 0.
TEST_F(ManagedProcesses, IdsCountAcrossBothKinds) {
  auto piped = start("sleep", {"100"});
  ASSERT_TRUE(piped.ok()) << piped.error();
  auto pty = start("sleep", {"100"}, true);
  ASSERT_TRUE(pty.ok()) << pty.error();
  EXPECT_EQ((*piped)["id"], "process-1");
  EXPECT_EQ((*pty)["id"], "pty-2");
  // The pipe start's literal status, keys in the order they were built.
  EXPECT_EQ(piped->dump(), R"({"id":"process-1","pid":)" + std::to_string((*piped)["pid"].get<int>()) +
                               R"(,"running":true,"exit_code":null,"stdout":"","stderr":"","pty":false,"rows":null,"cols":null})");
  EXPECT_EQ((*pty)["rows"], 24);
  EXPECT_EQ((*pty)["cols"], 120);
}

TEST_F(ManagedProcesses, TerminalSizesAreClampedAndSeenInside) {
  struct Case {
    std::optional<int64_t> rows, cols;
    std::string size;
  };
  // stty size prints rows then cols: (1, 5000) gives "2 1000", no size gives "24 120", and (900,
  // 3) gives "500 10".
  for (const Case& c : std::vector<Case>{{1, 5000, "2 1000"}, {std::nullopt, std::nullopt, "24 120"}, {900, 3, "500 10"}}) {
    auto p = start("sh", {"-c", "stty size; echo END"}, true, c.rows, c.cols);
    ASSERT_TRUE(p.ok()) << p.error();
    OrderedJson s = finished((*p)["id"]);
    // The terminal turns each line feed into "\r\n", and its stderr is always empty.
    EXPECT_EQ(s["stdout"], c.size + "\r\nEND\r\n");
    EXPECT_EQ(s["stderr"], "");
    EXPECT_EQ(s["exit_code"], 0);
  }
}

TEST_F(ManagedProcesses, OnlyTheNewestOutputIsKept) {
  // stderr has its own reader, so the wait continues until "oops" arrives.
  err_complete_ = [](const std::string& err) { return !err.empty(); };
  // Prints 1 MiB of 'a' and then END; the newest 524,288 bytes are 524,285 'a' followed by END.
  auto p = start("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; printf END; echo oops >&2"});
  ASSERT_TRUE(p.ok()) << p.error();
  OrderedJson s = finished((*p)["id"]);
  std::string out = s["stdout"];
  EXPECT_EQ(out.size(), kProcessOutputCap);
  EXPECT_EQ(out, std::string(kProcessOutputCap - 3, 'a') + "END");
  EXPECT_EQ(s["stderr"], "oops\n");
}

TEST_F(ManagedProcesses, InputLimitsAndLineEnds) {
  // od writes the line end as a backslash escape, which marks the output as complete.
  out_complete_ = [](const std::string& out) { return out.find("\\") != std::string::npos; };
  auto piped = start("sh", {"-c", "head -c 3 | od -An -c"});
  // The echo of "ready" tells the test when the terminal is already raw.
  auto pty = start("sh", {"-c", "stty raw -echo; echo ready; head -c 3 | od -An -c"}, true);
  ASSERT_TRUE(piped.ok() && pty.ok());
  std::string piped_id = (*piped)["id"], pty_id = (*pty)["id"];

  // 65,537 bytes is one over kMaxProcessInput.
  EXPECT_EQ(write_process_input(state_, piped_id, std::string(65537, 'x'), false).error(), "单次进程输入不能超过 64 KiB");
  EXPECT_EQ(write_process_input(state_, pty_id, std::string(65537, 'x'), false).error(), "单次进程输入不能超过 64 KiB");
  // The terminal must be raw before the input arrives, or the line discipline rewrites it.
  for (int i = 0; i < 1000 && process_status(state_, pty_id)->at("stdout").get<std::string>().find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(write_process_input(state_, piped_id, "ab", true).ok());
  ASSERT_TRUE(write_process_input(state_, pty_id, "ab", true).ok());
  std::string piped_out = finished(piped_id)["stdout"];
  std::string pty_out = finished(pty_id)["stdout"];
  EXPECT_NE(piped_out.find("a   b  \\n"), std::string::npos) << piped_out;
  EXPECT_NE(pty_out.find("a   b  \\r"), std::string::npos) << pty_out;

  // Both children have ended by now, so each kind gives its own exited message.
  EXPECT_EQ(write_process_input(state_, piped_id, "late", true).error(), "托管进程已经退出");
  EXPECT_EQ(write_process_input(state_, pty_id, "late", true).error(), "PTY 进程已经退出");
  EXPECT_EQ(write_process_input(state_, "process-99", "x", false).error(), "找不到该托管进程");

  auto cat = start("cat", {});
  ASSERT_TRUE(cat.ok());
  // Exactly 65,536 bytes is accepted; cat keeps reading, so the write completes.
  auto full = write_process_input(state_, (*cat)["id"], std::string(65536, 'y'), false);
  EXPECT_TRUE(full.ok()) << full.error();
}

TEST_F(ManagedProcesses, StopKeepsTheEntryAndResizeIsForTerminalsOnly) {
  // The background sleep shares the process group, so stopping must end both children.
  auto p = start("sh", {"-c", "sleep 1000 & sleep 1000"});
  ASSERT_TRUE(p.ok());
  std::string id = (*p)["id"];
  EXPECT_EQ(resize_process(state_, id, 30, 100).error(), "该进程不是可调整尺寸的 PTY 会话");
  auto stopped = stop_managed_process(state_, id);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ((*stopped)["running"], false);
  // The test expects 137 as the exit code of the killed shell.
  EXPECT_EQ((*stopped)["exit_code"], 137);
  auto later = process_status(state_, id);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)["running"], false);
  EXPECT_EQ(stop_managed_process(state_, "pty-42").error(), "找不到该托管进程");

  auto t = start("sleep", {"1000"}, true);
  ASSERT_TRUE(t.ok());
  // Rows 1 and cols 5000 are clamped to 2 and 1000.
  auto resized = resize_process(state_, (*t)["id"], 1, 5000);
  ASSERT_TRUE(resized.ok()) << resized.error();
  EXPECT_EQ((*resized)["rows"], 2);
  EXPECT_EQ((*resized)["cols"], 1000);
}

TEST_F(ManagedProcesses, StartRefusals) {
  // A regular file inside the workspace, used as an invalid cwd.
  std::ofstream(dir_.path() / "file") << "x";
  struct Case {
    std::string cmd;
    std::optional<std::string> cwd;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"ec\nho", std::nullopt, "程序名不能为空或包含换行"},
           {"   ", std::nullopt, "程序名不能为空或包含换行"},
           {"echo", "file", "进程工作目录必须是工作区内的目录"},
           {"qv-no-such-program", std::nullopt, "无法启动命令：No such file or directory"},
       }) {
    StartProcessRequest r;
    r.cmd = c.cmd;
    r.cwd = c.cwd;
    auto out = spawn_managed_process(state_, &ws_, resources_, r);
    ASSERT_FALSE(out.ok()) << c.cmd;
    EXPECT_EQ(out.error(), c.error);
  }
  StartProcessRequest r;
  r.cmd = "qv-no-such-program";
  r.pty = true;
  EXPECT_EQ(spawn_managed_process(state_, &ws_, resources_, r).error(),
            "无法在 PTY 中启动进程: No such file or directory");
  // The name is trimmed, but "hi END" stays a single argument.
  auto trimmed = start("  echo  ", {"hi END"});
  ASSERT_TRUE(trimmed.ok()) << trimmed.error();
  EXPECT_EQ(finished((*trimmed)["id"])["stdout"], "hi END\n");
}

TEST_F(ManagedProcesses, DroppingTheStateEndsEverything) {
  pid_t pid;
  {
    // The local state is destroyed at the end of the block; kill(pid, 0) failing afterwards shows
    // the child was ended and reaped.
    ProcessState local;
    StartProcessRequest r;
    r.cmd = "sleep";
    r.args = {"1000"};
    auto p = spawn_managed_process(local, &ws_, resources_, r);
    ASSERT_TRUE(p.ok());
    pid = (*p)["pid"];
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(CommandExists, NamesOnPath) {
  struct Case {
    const char* cmd;
    bool exists;
  };
  // Trimming lets "  sh\t" pass; ";" and "/" fail the character check, and ".." is not an
  // executable file.
  for (const Case& c : std::vector<Case>{{"sh", true},
                                         {"  sh\t", true},
                                         {"qv-no-such-command", false},
                                         {"sh;ls", false},
                                         {"/bin/sh", false},
                                         {"", false},
                                         {"..", false}}) {
    EXPECT_EQ(find_command_on_path(c.cmd), c.exists) << c.cmd;
  }
}

}  // namespace
}  // namespace qv

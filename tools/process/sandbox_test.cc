/*
 * Checks the command sandbox through run_shell_command with the sandbox flag set. It covers which
 * writes are refused, the exact texts for a silent failure, a time-out and truncated output, stop
 * requests, two concurrent runs taking turns, and the switch's JSON answers. The fixture skips,
 * naming the probe's reason, wherever confinement is unavailable, and runs each script in a sub
 * folder of a scratch workspace.
 */
#include "tools/process/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/test_support.h"
#include "tools/process/testing_workspace.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class SandboxedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    SandboxProbe probe = probe_command_sandbox();
    // Never a silent pass: a machine that cannot confine is named with its reason.
    if (!probe.available) GTEST_SKIP() << "command sandbox unavailable here: " << probe.reason;
    // ws/sub is the command folder and ws is its parent, so `..` reaches a folder the sandbox must
    // refuse.
    fs::create_directories(dir_.path() / "ws" / "sub");
    ws_ = std::make_unique<testing::SingleRootWorkspace>(dir_.path() / "ws");
  }

  // cwd "sub" is resolved inside the workspace. When no flag is given, a fresh unset one is used,
  // so every run has a flag to poll.
  Result<CommandOutput> run(const std::string& script, uint64_t timeout = 30, CancelFlag cancel = nullptr) {
    ShellCommandRequest req;
    req.cmd = script;
    req.cwd = "sub";
    req.timeout_secs = timeout;
    req.sandbox = true;
    ShellRunContext ctx;
    ctx.workspace = ws_.get();
    ctx.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    return run_shell_command(req, ctx);
  }

  fs::path ws() const { return dir_.path() / "ws"; }

  testing::ScratchDir dir_;
  std::unique_ptr<testing::SingleRootWorkspace> ws_;
};

TEST_F(SandboxedRun, WritesOnlyBeneathTheCommandFolder) {
  // A path in the home folder, outside the workspace; the process id keeps concurrent test
  // processes from sharing it.
  std::string home_probe = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") +
                           "/qv-sandbox-home-" + std::to_string(::getpid());
  struct Case {
    std::string script;
    bool success;
    fs::path created;  // must exist exactly when the run succeeds
  };
  // The /tmp case checks only that the write is refused, since its file name comes from shell
  // expansion. The TMPDIR case shows that the private temporary folder is writable and readable.
  std::vector<Case> cases = {
      {"touch inside", true, ws() / "sub" / "inside"},
      {"mkdir -p deep/er && echo x > deep/er/f && mv deep/er/f moved", true, ws() / "sub" / "moved"},
      {"touch ../outside", false, ws() / "outside"},
      {"touch '" + home_probe + "'", false, home_probe},
      {"echo x > /tmp/qv-sandbox-shared-$PPID", false, ""},
      {"echo x > \"$TMPDIR/private\" && cat \"$TMPDIR/private\" >/dev/null", true, ""},
      {"ln -s inside ../link-out", false, ws() / "link-out"},
  };
  for (const Case& c : cases) {
    auto out = run(c.script);
    ASSERT_TRUE(out.ok()) << c.script << ": " << out.error();
    EXPECT_EQ(out->success, c.success) << c.script << "\n" << out->stderr_text;
    if (!c.created.empty()) {
      // symlink_status counts a dangling link as existing; link-out would point at a missing
      // "inside" in ws.
      EXPECT_EQ(fs::exists(fs::symlink_status(c.created)), c.success) << c.script;
    }
    if (!c.success) {
      // Every refused write must surface the system's permission error in stderr.
      EXPECT_NE(out->stderr_text.find("Permission denied"), std::string::npos) << out->stderr_text;
    }
  }
}

TEST_F(SandboxedRun, OutcomesBecomeTheStatedTexts) {
  auto silent = run("exit 5");
  ASSERT_TRUE(silent.ok()) << silent.error();
  // `exit 5` with no output gets the host diagnostic, and exit_code stays 5.
  EXPECT_EQ(command_result_json(*silent).dump(),
            R"({"success":false,"cancelled":false,"stdout":"","stderr":"[Quelvarin 宿主诊断] 受限进程退出码 5，未产生标准输出或错误输出；原因未确定，未自动改为普通权限执行。","exit_code":5})");

  auto talkative = run("echo why >&2; exit 5");
  ASSERT_TRUE(talkative.ok());
  // A command that writes its own stderr gets it passed through unchanged, with no diagnostic
  // added.
  EXPECT_EQ(talkative->stderr_text, "why\n");

  auto slow = run("sleep 30", 1);
  ASSERT_TRUE(slow.ok());
  EXPECT_FALSE(slow->success);
  EXPECT_FALSE(slow->cancelled);
  // A 1 s limit shows as 1000 ms in the note, which replaces the empty stderr; cancelled stays
  // false.
  EXPECT_EQ(slow->stderr_text, "命令超过 1000 ms 未结束，已请求终止");

  auto big = run("head -c 2097152 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->success);
  // 2097152 bytes: the pump keeps 1048576 of them, and text() cuts that to 262144 characters plus
  // the note. Truncation alone does not turn success off.
  EXPECT_EQ(big->stdout_text, std::string(kSandboxOutputCap, 'a') + "\n…（输出已截断）");
}

TEST_F(SandboxedRun, AStopRequestEndsTheRun) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  fs::path marker = ws() / "sub" / "started";
  std::thread stopper([&] {
    // The stopper waits up to 1000 × 10 ms for the marker, then sets the flag even if the marker
    // never appeared.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->store(true);
  });
  auto out = run("touch started; echo partial >&2; sleep 30", 60, cancel);
  stopper.join();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->success);
  // The stop note comes first, then the command's partial stderr. The absence of diagnostics shows
  // that both pumps ended within the drain.
  EXPECT_EQ(out->stderr_text, "命令已按停止请求终止。\npartial\n");
}

TEST_F(SandboxedRun, ConfinedRunsTakeTurns) {
  // Each run holds a lock folder for a while; overlapping runs would find it taken.
  const std::string script = "mkdir held || exit 9; sleep 0.3; rmdir held";
  // Both results start as failures, so one that is never assigned fails the assertion.
  Result<CommandOutput> a = fail(""), b = fail("");
  // If the two runs overlapped, the second mkdir would find the folder taken and that run would
  // exit 9.
  std::thread t([&] { a = run(script); });
  b = run(script);
  t.join();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->success) << a->stderr_text;
  EXPECT_TRUE(b->success) << b->stderr_text;
}

TEST(CommandSandboxSwitch, StatusAndSetEnabled) {
  testing::ScratchDir dir;
  testing::SingleRootWorkspace ws(dir.path());
  CommandSandboxState state;
  SandboxProbe probe = probe_command_sandbox();

  OrderedJson status = command_sandbox_status(state);
  std::vector<std::string> keys;
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  // The keys must come in this fixed order, not only be present.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "reason", "enabled", "capability_note", "failure_policy"}));
  EXPECT_EQ(status["available"], probe.available);
  EXPECT_EQ(status["reason"], probe.reason);
  EXPECT_EQ(status["capability_note"], kSandboxCapabilityNote);
  EXPECT_EQ(status["failure_policy"], "refuse");

  // A null workspace is refused before any probe, so this answer is the same on every machine.
  EXPECT_EQ(command_sandbox_set_enabled(state, nullptr, true).dump(),
            R"({"enabled":false,"applied":false,"reason":"无法解析当前工作区：未授权任务工作区"})");
  EXPECT_FALSE(state.enabled.load());
  if (probe.available) {
    EXPECT_EQ(command_sandbox_set_enabled(state, &ws, true).dump(), R"({"enabled":true,"applied":true,"reason":null})");
    EXPECT_TRUE(state.enabled.load());
  } else {
    EXPECT_EQ(command_sandbox_set_enabled(state, &ws, true)["reason"],
              "命令沙箱不可用，已拒绝执行：" + probe.reason);
    EXPECT_FALSE(state.enabled.load());
  }
  // Turning the switch off always applies, whatever the machine.
  EXPECT_EQ(command_sandbox_set_enabled(state, &ws, false).dump(), R"({"enabled":false,"applied":true,"reason":null})");
  EXPECT_FALSE(state.enabled.load());

  std::ostringstream err;
  // The default follows the probe and overrides the off state set just before.
  apply_command_sandbox_default(state, err);
  EXPECT_EQ(err.str(), std::string("[quelvarin] 命令沙箱默认状态：") + (probe.available ? "已开启" : "不可用，已关闭") + "\n");
  EXPECT_EQ(state.enabled.load(), probe.available);
}

}  // namespace
}  // namespace qv

/*
 * Exercises run_shell_command end to end inside a scratch workspace, along with the rule helpers
 * it depends on: timeout clamping, the env-name check and scan diffing. The fixture builds a fresh
 * ShellRunContext for each call over a SingleRootWorkspace rooted at the scratch folder. It reuses
 * one ResourceState across calls, so a memory limit set on it reaches later commands. Process
 * tests watch the spawned tree from outside: commands write pids or marker files into the
 * workspace, and process_gone checks afterwards that the runner ended them. Stop requests come
 * from a second thread that sets the shared cancel flag.
 */
#include "tools/process/shell_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/test_support.h"
#include "tools/process/testing_workspace.h"

namespace qv {
namespace {

// Signal 0 sends nothing and only probes the pid; a failure with ESRCH means no process with that
// pid exists any more.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ShellRunner : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  testing::SingleRootWorkspace ws{dir.path()};
  ResourceState resources;

  // A null cancel argument is replaced by a new flag set to false, so the runner always gets a
  // non-null flag.
  Result<CommandOutput> run(ShellCommandRequest req, CancelFlag cancel = nullptr) {
    ShellRunContext ctx;
    ctx.workspace = &ws;
    ctx.resources = &resources;
    ctx.cancel = cancel ? cancel : std::make_shared<std::atomic<bool>>(false);
    return run_shell_command(req, ctx);
  }
  // Shell-line form: with no args the text goes to /bin/sh -c, and a null timeout leaves the
  // 120-second default in force.
  Result<CommandOutput> sh(const std::string& line, std::optional<uint64_t> timeout = std::nullopt) {
    ShellCommandRequest req;
    req.cmd = line;
    req.timeout_secs = timeout;
    return run(req);
  }
};

// The flag is already set and the request is empty, so cancellation is checked before the
// blank-command check. exit_code is null because no process ran, and workspace_changes is absent
// because tracking was off.
TEST_F(ShellRunner, CancelledBeforeStartEvenWithoutCommand) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto out = run(ShellCommandRequest{}, flag);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(command_result_json(*out).dump(),
            R"({"success":false,"cancelled":true,"stdout":"","stderr":"命令已取消，尚未启动。","exit_code":null})");
}

// Each case fails before launch with its own error. Whitespace-only text, including an ideographic
// space plus a tab, counts as blank. A cwd naming a file, or one resolving above the root, is
// refused by the workspace guard.
TEST_F(ShellRunner, RefusesBlankCommandsAndBadFolders) {
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  struct Case {
    std::string cmd;
    std::optional<std::string> cwd;
    std::string error;
  } cases[] = {
      {"   ", std::nullopt, "命令不能为空"},
      {"\u3000\t", std::nullopt, "命令不能为空"},
      {"true", std::string("file.txt"), "命令工作目录必须是当前工作区内的目录"},
      {"true", std::string("../"), "拒绝访问工作区外的路径"},
  };
  for (const Case& c : cases) {
    ShellCommandRequest req;
    req.cmd = c.cmd;
    req.cwd = c.cwd;
    auto out = run(req);
    ASSERT_FALSE(out.ok()) << c.cmd;
    EXPECT_EQ(out.error(), c.error);
  }
  // A valid relative cwd is resolved against the workspace root, as pwd shows.
  ShellCommandRequest in_sub;
  in_sub.cmd = "pwd";
  in_sub.cwd = "sub";
  auto out = run(in_sub);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, (dir / "sub").string() + "\n");
}

// The shell line sets its own exit code, so 5 is reported and success is false even though output
// was produced.
TEST_F(ShellRunner, ShellLineAndArgumentForms) {
  auto line = sh("  echo hi; echo err >&2; exit 5  ");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->stdout_text, "hi\n");
  EXPECT_EQ(line->stderr_text, "err\n");
  EXPECT_EQ(line->exit_code, 5);
  EXPECT_FALSE(line->success);

  // In argument form each argument reaches printf untouched: the space, the $HOME text and the
  // separator with rm appear literally, with no shell involved.
  ShellCommandRequest args;
  args.cmd = "printf";
  args.args = {"%s|", "a b", "$HOME", "; rm -rf x"};
  auto out = run(args);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "a b|$HOME|; rm -rf x|");
  EXPECT_TRUE(out->success);

  // With arguments, the bare name is looked up in PATH. When nothing is found, the launch itself
  // fails, giving an error result instead of an output with an exit code.
  ShellCommandRequest missing;
  missing.cmd = "no-such-program-here";
  missing.args = {"x"};
  auto failed = run(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "无法启动命令：No such file or directory");
}

// The one-second timeout fires during sleep 5. Output gathered so far is kept, the timeout note
// goes to stderr, and 137 is reported, which is 128 plus SIGKILL's number 9. The 4-second bound
// shows the run did not wait for sleep to finish.
TEST_F(ShellRunner, TimeOutKillsTheCommand) {
  auto start = std::chrono::steady_clock::now();
  auto out = sh("echo before; sleep 5", 1);
  ASSERT_TRUE(out.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(out->success);
  EXPECT_FALSE(out->cancelled);
  EXPECT_EQ(out->stdout_text, "before\n");
  EXPECT_EQ(out->stderr_text, "命令超过 1 秒，已终止。\n");
  EXPECT_EQ(out->exit_code, 137);
}

TEST_F(ShellRunner, StopRequestEndsTheWholeTree) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path marker = dir / "started";
  // Polls every 10 ms for up to about 10 s for the marker, which is written only after the
  // background sleep has started and its pid has been saved.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag->store(true);
  });
  ShellCommandRequest req;
  req.cmd = "sleep 60 & echo $! > pid; echo x > started; echo oops >&2; wait";
  auto out = run(req, flag);
  stopper.join();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->success);
  // The stop note comes first, then the command's own stderr, which was written before the stop.
  EXPECT_EQ(out->stderr_text, "命令已按停止请求终止。\noops\n");
  std::ifstream pid_file(dir / "pid");
  pid_t background = 0;
  pid_file >> background;
  ASSERT_GT(background, 0);
  // The background sleep held no stop of its own, so its absence shows the stop reached the whole
  // tree, not only the shell.
  EXPECT_TRUE(process_gone(background));
}

// The shell exits 0 at once while sleep lives on. The setsid case has left the shell's process
// group and session, yet it must also be gone when the run returns.
TEST_F(ShellRunner, BackgroundChildrenDieWhenTheCommandEnds) {
  struct Case {
    const char* line;
  } cases[] = {{"sleep 100 & echo $!"}, {"setsid sleep 100 & echo $!"}};
  for (const Case& c : cases) {
    auto out = sh(c.line);
    ASSERT_TRUE(out.ok());
    pid_t background = std::stoi(out->stdout_text);
    EXPECT_TRUE(process_gone(background)) << c.line;
    EXPECT_EQ(out->exit_code, 0);
  }
}

TEST_F(ShellRunner, DescendantsThatLeftTheGroupAreEndedAndThePipeCloses) {
  // Each level leaves the group of the one above and holds stdout open; the command
  // ends once the deepest one has written its pid.
  auto out = sh("setsid sh -c 'setsid sleep 100 & echo $! > deep; sleep 100' & "
                "while [ ! -s deep ]; do sleep 0.01; done; echo started",
                10);
  // The outer shell exits after printing, while two detached sleeps still hold stdout open.
  // Success within the 10-second timeout means the runner ended them instead of waiting for the
  // pipe to reach end of file.
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success) << out->stdout_text << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "started\n");
  pid_t deepest = 0;
  std::ifstream(dir / "deep") >> deepest;
  ASSERT_GT(deepest, 0);
  EXPECT_TRUE(process_gone(deepest));
}

// 3145728 bytes is 3 MiB of 'a'. Only the first 1048576 are kept, followed by the truncation note.
// The command still succeeds because the remaining 2 MiB were read and dropped, so tr never blocks
// on a full pipe. stderr is capped separately and keeps its tail line.
TEST_F(ShellRunner, OutputIsCappedWhileThePipeIsDrained) {
  auto out = sh("head -c 3145728 /dev/zero | tr '\\0' a; echo tail >&2");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_text,
            std::string(kCommandOutputCap, 'a') +
                "\n[Quelvarin：输出超过 1 MiB，后续内容已截断，但管道已持续排空]\n");
  EXPECT_EQ(out->stderr_text, "tail\n");
}

TEST_F(ShellRunner, InvalidUtf8IsRepaired) {
  auto out = sh("printf 'a\\377b'");
  ASSERT_TRUE(out.ok());
  // Byte 0xFF (octal 377) is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The
  // literal is split so that "b" is not read as part of the hex escape.
  EXPECT_EQ(out->stdout_text, "a\xEF\xBF\xBD" "b");
}

// A variable set in this test process must not appear in the child. Of the requested pairs, only
// GOOD_NAME_1 and the 64-character name pass is_valid_env_name. The lowercase, hyphenated and
// 65-character names are dropped, so no "=no" line appears.
TEST_F(ShellRunner, EnvironmentOfTheChild) {
  ::setenv("QUELVARIN_API_KEY_X", "secret", 1);
  ShellCommandRequest req;
  req.cmd = "printenv";
  req.env = {{"GOOD_NAME_1", "yes"}, {"lower", "no"}, {"WITH-HYPHEN", "no"},
             {std::string(65, 'A'), "no"}, {std::string(64, 'B'), "yes"}};
  auto out = run(req);
  ::unsetenv("QUELVARIN_API_KEY_X");
  ASSERT_TRUE(out.ok());
  const std::string& env = out->stdout_text;
  EXPECT_EQ(env.find("secret"), std::string::npos);
  EXPECT_NE(env.find("\nGOOD_NAME_1=yes\n"), std::string::npos);
  EXPECT_NE(env.find(std::string(64, 'B') + "=yes"), std::string::npos);
  EXPECT_EQ(env.find("=no\n"), std::string::npos);
}

// 512 MiB is 536870912 bytes, and ulimit -v reports KiB, hence 524288. Lowering the job to 256 MiB
// shows up as 262144 on the next command, so each launch reads the job's current limit.
TEST_F(ShellRunner, AgentMemoryLimitReachesTheCommand) {
  resources.agent_memory_limit = 512ull << 20;
  resources.cgroup_parent = dir.path();  // no controller here: the per-child limit applies
  auto out = sh("ulimit -v");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "524288\n");
  auto job = apply_job_memory_limit(resources);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ((*job)->mode(), AgentJob::Mode::kRlimit);
  ASSERT_TRUE(set_job_memory_limit(**job, 256ull << 20).ok());
  out = sh("ulimit -v");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->stdout_text, "262144\n");
  // One agent job for every launch.
  EXPECT_EQ(apply_job_memory_limit(resources).value(), *job);
}

// Traces the header's rule: absent gives 120, zero is raised to 1, 600 stays, and any larger value
// is cut to 600.
TEST(ShellRunnerRules, EffectiveTimeout) {
  EXPECT_EQ(effective_timeout_secs(std::nullopt), 120u);
  EXPECT_EQ(effective_timeout_secs(0), 1u);
  EXPECT_EQ(effective_timeout_secs(600), 600u);
  EXPECT_EQ(effective_timeout_secs(100000), 600u);
}

// A leading digit and a lone underscore pass. Lowercase, hyphen, space, "=", non-ASCII and empty
// names fail. 64 and 65 characters are the length bounds.
TEST(ShellRunnerRules, EnvNames) {
  for (const char* ok : {"A", "PATH", "X_1", "1ABC", "_"}) EXPECT_TRUE(is_valid_env_name(ok)) << ok;
  for (const char* bad : {"", "lower", "A-B", "A B", "A=B", "É"}) EXPECT_FALSE(is_valid_env_name(bad)) << bad;
  EXPECT_TRUE(is_valid_env_name(std::string(64, 'A')));
  EXPECT_FALSE(is_valid_env_name(std::string(65, 'A')));
}

// a is unchanged; b changed fingerprint, gone vanished and new appeared, so three paths come back
// in sorted order.
TEST(ShellRunnerRules, WorkspaceChangesBetweenScans) {
  WorkspaceScan before{{{"a", "1"}, {"b", "1"}, {"gone", "1"}}, std::nullopt};
  WorkspaceScan after{{{"a", "1"}, {"b", "2"}, {"new", "1"}}, std::nullopt};
  auto c = finish_workspace_changes(before, after);
  EXPECT_EQ(c.paths, (std::vector<std::string>{"b", "gone", "new"}));
  EXPECT_EQ(c.total, 3u);
  EXPECT_TRUE(c.complete);

  // An incomplete after-scan: a path it did not see is not counted as removed.
  after.reason = "工作区文件检测达到读取量上限";
  c = finish_workspace_changes(before, after);
  EXPECT_EQ(c.paths, (std::vector<std::string>{"b", "new"}));
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.reason, after.reason);

  // 70 new files f100 to f169. Every name has three digits, so string order matches numeric order.
  // The first 64 are kept while total counts all 70.
  WorkspaceScan many;
  for (int i = 0; i < 70; ++i) many.files["f" + std::to_string(100 + i)] = "x";
  c = finish_workspace_changes(WorkspaceScan{}, many);
  EXPECT_EQ(c.paths.size(), 64u);
  EXPECT_EQ(c.total, 70u);
  EXPECT_EQ(c.paths.front(), "f100");
}

// The scanner maps each top-level entry name to its size. Before the run only keep.txt exists and
// afterwards made.txt also does, so made.txt is the one change. reason is omitted because the scan
// was complete.
TEST_F(ShellRunner, TracksChangesWithTheScanner) {
  std::ofstream(dir / "keep.txt") << "k";
  ShellCommandRequest req;
  req.cmd = "echo new > made.txt";
  req.track_workspace_changes = true;
  ShellRunContext ctx;
  ctx.workspace = &ws;
  ctx.resources = &resources;
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.scanner = [](const std::filesystem::path& root, const CancelFlag&) {
    WorkspaceScan scan;
    for (const auto& e : std::filesystem::directory_iterator(root))
      scan.files[e.path().filename().string()] = std::to_string(e.file_size());
    return scan;
  };
  auto out = run_shell_command(req, ctx);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(command_result_json(*out)["workspace_changes"].dump(),
            R"({"paths":["made.txt"],"total":1,"complete":true})");
}

}  // namespace
}  // namespace qv

/*
 * Builds a scratch workspace "ws" holding AGENTS.md and a "demo" skill, plus an unauthorized
 * sibling "other". It registers the commands and a WorkspaceState rooted at ws, then runs a table
 * of calls in order against that one state. Each result is compared as compact JSON, or as the
 * error text prefixed with "ERR:". Later cases depend on earlier ones, and a bare context checks
 * the missing-state failure.
 */
#include "workspace/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/test_support.h"
#include "workspace/workspace_state.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceCommands, DecodeArgumentsAndReachTheState) {
  testing::ScratchDir dir;
  const std::string root = (dir / "ws").string(), other = (dir / "other").string();
  fs::create_directories(root + "/.quelvarin/skills/demo");
  fs::create_directories(other);
  std::ofstream(root + "/AGENTS.md") << "a";
  std::ofstream(root + "/.quelvarin/skills/demo/SKILL.md") << "doc";
  CommandRegistry registry;
  register_workspace_commands(registry);
  StateRegistry states;
  states.add(std::make_shared<WorkspaceState>(new_workspace_state(root)));
  CommandContext ctx;
  ctx.states = &states;
  auto call = [&](const char* name, const Json& args, const CommandContext& c) {
    auto r = registry.call(name, args, c);
    return r ? to_compact(*r) : "ERR:" + r.error();
  };

  struct Case {
    const char* command;
    Json args;
    std::string expected;
  };
  // Order matters: reading from "other" fails until authorize_workspace succeeds, and then gives
  // [] since "other" has no instruction files. A null workspacePath falls back to ws and finds
  // AGENTS.md. set_workspace_root comes last, so the final info names "other".
  const std::vector<Case> cases = {
      {"get_workspace_info", Json::object(),
       R"({"branch":null,"has_git":false,"name":"ws","path":")" + root + R"("})"},
      {"authorize_workspace", Json::object(), "ERR:缺少参数 path"},
      {"authorize_workspace", {{"path", 3}}, "ERR:参数 path 必须是字符串"},
      {"read_project_instructions", {{"workspacePath", other}}, "ERR:任务工作区尚未由用户授权"},
      {"authorize_workspace", {{"path", other}},
       R"({"branch":null,"has_git":false,"name":"other","path":")" + other + R"("})"},
      {"read_project_instructions", {{"workspacePath", other}}, "[]"},
      {"read_project_instructions", {{"workspacePath", nullptr}}, R"([{"content":"a","path":"AGENTS.md"}])"},
      {"read_project_instructions", {{"workspacePath", false}}, "ERR:参数 workspacePath 必须是字符串"},
      {"read_scoped_project_instructions", Json::object(), "ERR:缺少参数 targetPath"},
      {"read_scoped_project_instructions", {{"targetPath", "src/x.ts"}}, "[]"},
      {"list_project_skills", Json::object(),
       R"([{"allowed_tools":[],"description":"doc","name":"demo","resources":[],"source":".quelvarin/skills","version":""}])"},
      {"read_project_skill", {{"name", "demo"}}, R"("doc")"},
      {"read_skill_resource", {{"name", "demo"}}, "ERR:缺少参数 resource"},
      {"read_skill_resource", {{"name", "demo"}, {"resource", "../x"}},
       "ERR:资源路径必须是技能目录内的相对路径"},
      {"create_project_workspace", {{"name", "aux"}}, "ERR:项目名称不能使用 Windows 保留名"},
      {"set_workspace_root", {{"path", other}},
       R"({"branch":null,"has_git":false,"name":"other","path":")" + other + R"("})"},
      {"get_workspace_info", Json::object(),
       R"({"branch":null,"has_git":false,"name":"other","path":")" + other + R"("})"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the command and its arguments.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(call(c.command, c.args, ctx), c.expected);
  }
  CommandContext bare;
  EXPECT_EQ(call("get_workspace_info", Json::object(), bare), "ERR:工作区状态不可用");
  // Read-only flags follow the third argument given to add.
  EXPECT_TRUE(registry.find("list_project_skills")->read_only);
  EXPECT_FALSE(registry.find("set_workspace_root")->read_only);
}

}  // namespace
}  // namespace qv

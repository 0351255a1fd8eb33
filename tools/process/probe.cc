// qv-probe process --ws DIR: the desktop's process commands over the workspace folder DIR
// with the application's state objects (a fresh set per call). Standard input holds one
// request per line, `[name, args]`, answered in order as {"value":…} or {"error":…}.
// Two lines of the probe's own:
//   ["until", {"processId", "stdoutIncludes"?, "exited"?}]: polls process_status (at most
//     10 s) until the output holds the text and/or the process has ended; answers the last
//     status, or an error naming what never came.
//   ["sandbox_default", {}]: the desktop start's sandbox default (its line goes to stderr).
// After the last line the state is dropped, which stops every managed process.
#include <chrono>
#include <iostream>
#include <thread>

#include "common/command_registry.h"
#include "tests/probe/probe.h"
#include "tools/process/commands.h"
#include "tools/process/managed_process.h"
#include "tools/process/sandbox.h"
#include "tools/process/testing_workspace.h"

namespace {

using qv::Json;
using qv::Result;

Json reply_of(const Result<Json>& r) {
  if (!r.ok()) return Json{{"error", r.error()}};
  return Json{{"value", *r}};
}

Result<Json> until(const qv::CommandRegistry& registry, const qv::CommandContext& ctx, const Json& args) {
  std::string text = args.value("stdoutIncludes", "");
  bool exited = args.value("exited", false);
  Json status;
  for (int i = 0; i < 1000; ++i) {
    auto r = registry.call("process_status", Json{{"processId", args.value("processId", "")}}, ctx);
    if (!r.ok()) return r;
    status = *r;
    bool has_text = text.empty() || status["stdout"].get<std::string>().find(text) != std::string::npos;
    if (has_text && (!exited || !status["running"].get<bool>())) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return qv::fail("never came: " + args.dump() + " last: " + status.dump());
}

Result<Json> run_process_area(const qv::probe::Args& in) {
  qv::probe::Args args = in;
  auto ws_dir = qv::probe::take_option(args, "--ws");
  if (!ws_dir) return qv::fail("usage: process --ws DIR");
  qv::CommandRegistry registry;
  qv::register_process_commands(registry);
  Json out = Json::array();
  {
    qv::StateRegistry states;
    states.add<qv::TaskWorkspace>(std::make_shared<qv::testing::SingleRootWorkspace>(*ws_dir));
    states.emplace<qv::ProcessState>();
    states.emplace<qv::CommandState>();
    states.emplace<qv::ResourceState>();
    auto& sandbox = states.emplace<qv::CommandSandboxState>();
    qv::CommandContext ctx;
    ctx.caller = qv::CallerKind::kDesktop;
    ctx.states = &states;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto req = qv::parse_json(line);
      if (!req || !req->is_array() || req->size() != 2 || !(*req)[0].is_string())
        return qv::fail("bad request line: " + line);
      std::string name = (*req)[0].get<std::string>();
      if (name == "until") {
        out.push_back(reply_of(until(registry, ctx, (*req)[1])));
      } else if (name == "sandbox_default") {
        qv::apply_command_sandbox_default(sandbox, std::cerr);
        out.push_back(Json{{"value", sandbox.enabled.load()}});
      } else {
        out.push_back(reply_of(registry.call(name, (*req)[1], ctx)));
      }
    }
  }
  return out;
}

QV_PROBE_AREA("process", run_process_area);

}  // namespace

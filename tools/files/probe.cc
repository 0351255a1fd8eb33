// Probe area "desktop-files --ws DIR": the file and attachment commands as the desktop
// dispatcher calls them, with a WorkspaceState whose root DIR is authorised. Reads one
// [name, args] line at a time from standard input; answers the array of replies, each
// {"value": …} or {"error": …}.
#include <iostream>

#include "common/command_registry.h"
#include "common/state_registry.h"
#include "tests/probe/probe.h"
#include "tools/files/commands.h"
#include "workspace/workspace_state.h"

namespace {

using qv::Json;
using qv::Result;

Result<Json> run_desktop_files_area(const qv::probe::Args& in) {
  qv::probe::Args args = in;
  auto ws_dir = qv::probe::take_option(args, "--ws");
  if (!ws_dir) return qv::fail("usage: desktop-files --ws DIR");
  qv::CommandRegistry registry;
  qv::register_file_commands(registry);
  qv::StateRegistry states;
  auto& state = states.emplace<qv::WorkspaceState>(*ws_dir);
  if (auto authorized = state.authorize(*ws_dir); !authorized) return qv::fail(authorized.error());
  qv::CommandContext ctx;
  ctx.caller = qv::CallerKind::kDesktop;
  ctx.states = &states;
  Json out = Json::array();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = qv::parse_json(line);
    if (!req || !req->is_array() || req->size() != 2 || !(*req)[0].is_string())
      return qv::fail("bad request line: " + line);
    auto reply = registry.call((*req)[0].get<std::string>(), (*req)[1], ctx);
    out.push_back(reply ? Json{{"value", *reply}} : Json{{"error", reply.error()}});
  }
  return out;
}

QV_PROBE_AREA("desktop-files", run_desktop_files_area);

}  // namespace

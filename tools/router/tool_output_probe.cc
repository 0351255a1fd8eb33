// Probe area "tool-output": reaches the store through the program's own command
// catalogue, the way the router and the desktop dispatcher do.
//   qv-probe tool-output persist ID      (content on standard input)
//   qv-probe tool-output read ID [--offset N]
#include <unistd.h>

#include "app/command_catalog.h"
#include "platform/files.h"
#include "tests/probe/probe.h"

namespace {

using qv::Json;
using qv::Result;

QV_PROBE_AREA("tool-output", ([](const qv::probe::Args& in) -> Result<Json> {
  qv::probe::Args args = in;
  auto offset = qv::probe::take_option(args, "--offset");
  if (args.size() != 2) return qv::fail("usage: tool-output persist|read ID [--offset N]");
  qv::CommandRegistry registry;
  qv::register_all_commands(registry);
  qv::CommandContext ctx;
  Json request = {{"id", args[1]}};
  if (args[0] == "persist") {
    auto content = qv::read_all_fd(STDIN_FILENO);
    if (!content) return qv::fail(content.error());
    request["content"] = *content;
    return registry.call("persist_tool_output", request, ctx);
  }
  if (args[0] != "read") return qv::fail("unknown verb " + args[0]);
  if (offset) {
    auto parsed = qv::parse_json(*offset);
    if (!parsed) return qv::fail("--offset must be JSON");
    request["offset"] = *parsed;
  }
  return registry.call("read_tool_output", request, ctx);
}));

}  // namespace

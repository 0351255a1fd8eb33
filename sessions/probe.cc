// Probe area "session-files": one session-file command through the program's own command
// catalogue, called as the desktop page calls it (or as a script run with --script).
//   qv-probe session-files COMMAND [--script]   (the JSON arguments on standard input)
#include <unistd.h>

#include "app/command_catalog.h"
#include "platform/files.h"
#include "tests/probe/probe.h"

namespace {

using qv::Json;
using qv::Result;

QV_PROBE_AREA("session-files", ([](const qv::probe::Args& in) -> Result<Json> {
  qv::probe::Args args = in;
  bool script = qv::probe::take_flag(args, "--script");
  if (args.size() != 1) return qv::fail("usage: session-files COMMAND [--script] < ARGS");
  auto input = qv::read_all_fd(STDIN_FILENO);
  if (!input) return qv::fail(input.error());
  auto request = qv::parse_json(*input);
  if (!request) return qv::fail("standard input must hold one JSON object");
  qv::CommandRegistry registry;
  qv::register_all_commands(registry);
  qv::CommandContext ctx;
  ctx.caller = script ? qv::CallerKind::kScript : qv::CallerKind::kDesktop;
  if (!script) ctx.window = "main";
  return registry.call(args[0], *request, ctx);
}));

}  // namespace

// qv-probe script FILE [--timeout S] [--grace] [--cancelled] [--ws DIR]
// Runs FILE as the driver script of a headless run and prints its result JSON. Events go
// to standard error, one per line; an event of type "probe-cancel" sets the run's
// cancellation flag, as Ctrl+C would, so tests can cancel at an exact point.
#include <cstdlib>

#include "app/headless_services.h"
#include "platform/console.h"
#include "platform/data_dir.h"
#include "platform/files.h"
#include "script_host/script_run.h"
#include "tests/probe/probe.h"
#include "workspace/workspace_state.h"

namespace {

using qv::Json;
using qv::Result;

QV_PROBE_AREA("script", [](const qv::probe::Args& given) -> Result<Json> {
  qv::probe::Args args = given;
  auto timeout = qv::probe::take_option(args, "--timeout");
  auto ws = qv::probe::take_option(args, "--ws");
  bool grace = qv::probe::take_flag(args, "--grace");
  bool cancelled = qv::probe::take_flag(args, "--cancelled");
  if (args.size() != 1)
    return qv::fail("usage: qv-probe script FILE [--timeout S] [--grace] [--cancelled] [--ws DIR]");
  auto source = qv::read_file(args[0]);
  if (!source) return qv::fail(source.error());

  auto services = qv::headless_script_services();

  qv::ScriptRunRequest request;
  request.driver_script = *source;
  if (timeout) request.timeout = std::chrono::seconds(std::strtoll(timeout->c_str(), nullptr, 10));
  request.task_workspace = ws;
  auto data = qv::cli_data_dir();
  if (!data) return qv::fail(data.error());
  request.app_data_root = *data;
  request.cancel_flag = std::make_shared<std::atomic<bool>>(cancelled);
  request.cancel_grace = grace;
  auto flag = request.cancel_flag;
  request.event_sink = [flag](const std::string& event) -> qv::Status {
    qv::write_console(2, "EVENT:" + event + "\n");
    auto parsed = qv::parse_json(event);
    if (parsed && qv::json_string(*parsed, "type") == "probe-cancel") flag->store(true);
    return {};
  };
  request.services = services;
  return qv::run_script_task(std::move(request));
});

}  // namespace

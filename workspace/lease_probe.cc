// qv-probe area "lease": the registry of the command line's data folder, driven as one
// more process of the user would drive it.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/command_registry.h"
#include "platform/console.h"
#include "platform/data_dir.h"
#include "tests/probe/probe.h"
#include "workspace/lease_commands.h"
#include "workspace/lease_registry.h"
#include "workspace/workspace_lock_state.h"

namespace {

using qv::Json;
using qv::Result;

Result<std::filesystem::path> registry_dir() {
  auto data = qv::cli_data_dir();
  if (!data) return std::move(data).take_error();
  return qv::lease_lock_dir(*data);
}

Json record_json(const qv::LeaseRecord& r) {
  Json j = {{"leaseId", r.lease_id},
            {"pid", r.pid},
            {"path", r.path},
            {"readOnly", r.read_only},
            {"parentLeaseId", r.parent_lease_id ? Json(*r.parent_lease_id) : Json(nullptr)}};
  if (r.pid_start_time) j["pidStartTime"] = *r.pid_start_time;
  return j;
}

// lease admit PATH [--write] [--parent ID] [--owner PID]
// lease hold PATH [--write] [--parent ID] --seconds N   (prints the id, holds, releases)
// lease release ID
// lease list
// lease command NAME JSON [--window LABEL]   (a lease command as the desktop calls it)
Result<Json> lease_area(const qv::probe::Args& in) {
  qv::probe::Args args = in;
  if (args.empty()) return qv::fail("usage: lease admit|hold|release|list ...");
  const std::string verb = args.front();
  args.erase(args.begin());
  auto dir = registry_dir();
  if (!dir) return std::move(dir).take_error();

  if (verb == "list") {
    auto leases = qv::read_lease_registry(*dir);
    if (!leases) return std::move(leases).take_error();
    Json out = Json::array();
    for (const auto& r : *leases) out.push_back(record_json(r));
    return out;
  }
  if (verb == "command") {
    const auto window = qv::probe::take_option(args, "--window");
    if (args.size() != 2) return qv::fail("usage: lease command NAME JSON [--window LABEL]");
    auto json = qv::parse_json(args[1]);
    if (!json) return qv::fail("arguments are not JSON");
    qv::CommandRegistry registry;
    qv::register_lease_commands(registry);
    qv::StateRegistry states;
    states.emplace<qv::WorkspaceLockState>();
    qv::CommandContext ctx;
    ctx.caller = qv::CallerKind::kDesktop;
    ctx.states = &states;
    ctx.window = window.value_or("main");
    return registry.call(args[0], *json, ctx);
  }
  if (verb == "release") {
    if (args.size() != 1) return qv::fail("usage: lease release ID");
    QV_TRY(qv::release_workspace_lease(*dir, args[0]));
    return Json(nullptr);
  }
  if (verb != "admit" && verb != "hold") return qv::fail("unknown lease verb " + verb);

  const bool write = qv::probe::take_flag(args, "--write");
  const auto parent = qv::probe::take_option(args, "--parent");
  const auto owner = qv::probe::take_option(args, "--owner");
  const auto seconds = qv::probe::take_option(args, "--seconds");
  if (args.size() != 1) return qv::fail("usage: lease " + verb + " PATH [--write] ...");
  if (verb == "hold" && !seconds) return qv::fail("lease hold needs --seconds N");
  const std::uint32_t owner_pid =
      owner ? static_cast<std::uint32_t>(std::stoul(*owner)) : static_cast<std::uint32_t>(::getpid());
  auto id = qv::admit_workspace_lease(*dir, args[0], !write, parent, owner_pid);
  if (!id) return std::move(id).take_error();
  if (verb == "admit") return Json(*id);

  // The first line tells a waiting test that the lease is in the registry.
  qv::write_console(1, qv::to_compact(Json(*id)) + "\n");
  std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(*seconds)));
  QV_TRY(qv::release_workspace_lease(*dir, *id));
  return Json{{"released", *id}};
}

QV_PROBE_AREA("lease", lease_area);

}  // namespace

// qv-route: a test-only driver that opens one script-run context of the native-command
// router (the program's full command catalogue, the run gate, a task workspace when
// --ws is given) and answers lines of [name, args] from standard input, one reply line
// ({"value":…} or {"error":…}) each, exactly as a script's `invoke` would receive it.
// Options: --ws DIR (task workspace), --write (write permission), --cleanup (clean-up
// admission), --cancelled (the run was interrupted), --expired (past its deadline).
// A line whose args member is a string passes that text unparsed, so broken argument
// texts can be sent too.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_catalog.h"
#include "common/json.h"
#include "tools/router/router.h"
#include "workspace/workspace_state.h"

using namespace qv;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> ws;
  bool write = false, cleanup = false, cancelled = false, expired = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ws" && i + 1 < args.size()) ws = args[++i];
    else if (args[i] == "--write") write = true;
    else if (args[i] == "--cleanup") cleanup = true;
    else if (args[i] == "--cancelled") cancelled = true;
    else if (args[i] == "--expired") expired = true;
    else {
      std::cerr << "qv-route: unknown option " << args[i] << "\n";
      return 2;
    }
  }
  CommandRegistry registry;
  register_all_commands(registry);
  auto states = std::make_shared<StateRegistry>();
  if (ws) {
    auto root = open_workspace_dir(*ws);
    if (!root) {
      std::cerr << "qv-route: " << root.error() << "\n";
      return 2;
    }
    auto state = std::make_shared<WorkspaceState>(*root);
    if (!state->authorize(*root)) return 2;
    states->add(state);
  }
  NativeCommandContext ctx;
  ctx.deadline = expired ? std::chrono::steady_clock::now()
                         : std::chrono::steady_clock::now() + std::chrono::hours(1);
  ctx.stop_flag = std::make_shared<std::atomic<bool>>(false);
  ctx.cancel_flag = std::make_shared<std::atomic<bool>>(cancelled);
  ctx.inflight = std::make_shared<InflightCounter>();
  ctx.admit_cleanup = cleanup;
  ctx.allow_write = write;
  ctx.commands = &registry;
  ctx.run_states = states;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string()) {
      std::cerr << "qv-route: expected [name, args]\n";
      return 2;
    }
    std::string name = (*parsed)[0];
    const Json& a = (*parsed)[1];
    std::string text = a.is_string() ? a.get<std::string>() : to_compact(a);
    // The same two gates as the script host: before scheduling and on the worker.
    bool verdict = is_cleanup_command(name, text, ctx.admit_cleanup);
    Result<Json> result = fail(kRunStoppedMessage);
    if (run_gate_admits(ctx, verdict)) {
      ctx.inflight->increment();
      std::thread worker([&] { result = route_native_command(name, text, ctx, verdict); });
      worker.join();
    }
    Json reply = Json::object();
    if (result) reply["value"] = *result;
    else reply["error"] = result.error();
    std::cout << to_compact(reply) << std::endl;
  }
  return 0;
}

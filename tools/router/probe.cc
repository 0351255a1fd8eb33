// qv-probe host --ws DIR [--write] [--sandbox]: one script run's command host over the
// folder DIR. Standard input holds one request per line, `[name, args]`, answered in
// order; a line `["&", name, args]` starts its request in the background (answered in
// its place once it ends); the next line waits until it holds its `commandId` or
// `requestId`. The answer is the array of replies ({"value":…}|{"error":…}).
// After the last line the host is stopped, as at the end of a run, which cancels the
// background requests still running.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "tests/probe/probe.h"
#include "tools/process/testing_workspace.h"
#include "tools/router/command_host.h"

namespace {

using qv::Json;
using qv::Result;

Json reply_of(const Result<qv::OrderedJson>& r) {
  if (!r.ok()) return Json{{"error", r.error()}};
  return Json{{"value", Json::parse(r->dump())}};
}

bool registered(qv::CommandHostState& host, const std::string& id) {
  std::lock_guard<std::mutex> lock(host.commands->mu);
  auto it = host.commands->entries.find(id);
  return it != host.commands->entries.end() && it->second.in_use;
}

Result<Json> run_host(const qv::probe::Args& in) {
  qv::probe::Args args = in;
  auto ws_dir = qv::probe::take_option(args, "--ws");
  bool write = qv::probe::take_flag(args, "--write");
  bool sandbox = qv::probe::take_flag(args, "--sandbox");
  std::unique_ptr<qv::testing::SingleRootWorkspace> ws;
  if (ws_dir) ws = std::make_unique<qv::testing::SingleRootWorkspace>(*ws_dir);
  qv::ScriptCommandHost host;
  host.state().write_permission = write;
  host.state().sandbox_enforcement = sandbox;

  std::vector<Json> replies;
  std::vector<std::thread> background;
  std::vector<std::shared_ptr<Json>> slots;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = qv::parse_json(line);
    if (!req || !req->is_array() || req->empty()) return qv::fail("bad request line: " + line);
    bool bg = (*req)[0] == "&";
    size_t at = bg ? 1 : 0;
    if (req->size() < at + 2 || !(*req)[at].is_string())
      return qv::fail("bad request line: " + line);
    std::string name = (*req)[at].get<std::string>();
    Json call_args = (*req)[at + 1];
    auto slot = std::make_shared<Json>();
    slots.push_back(slot);
    auto run = [&host, &ws, name, call_args, slot] {
      *slot = reply_of(qv::handle_host_command(host.state(), ws.get(), name, call_args));
    };
    if (bg) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      background.emplace_back([run, done] {
        run();
        done->store(true);
      });
      // The next line is read once the request holds its id (or has already answered),
      // so a later cancel or the final stop finds it running.
      std::string id = call_args.is_object() ? call_args.value("commandId", call_args.value("requestId", ""))
                                             : "";
      for (int i = 0; i < 500 && !done->load(); ++i) {
        if (!id.empty() && registered(host.state(), id)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      run();
    }
  }
  // The run ends: what is still running is cancelled, as the script host does.
  auto stopped = qv::stop_native_commands(host.state());
  for (auto& t : background) t.join();
  if (!stopped.ok()) return qv::fail(stopped.error());
  Json out = Json::array();
  for (auto& s : slots) out.push_back(*s);
  return out;
}

QV_PROBE_AREA("host", run_host);

}  // namespace

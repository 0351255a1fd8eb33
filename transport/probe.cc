// Probe area "transport": calls one command of the program's own catalogue the way the
// desktop dispatcher does, with the desktop's transport and command states and a page
// channel that records what the command streams.
//   qv-probe transport call NAME      (the JSON arguments on standard input; a channel
//                                      argument `onChunk` may be any value)
// Prints {"value": answer, "messages": [streamed messages in order]}.
#include <unistd.h>

#include <mutex>

#include "app/command_catalog.h"
#include "platform/files.h"
#include "tests/probe/probe.h"
#include "tools/process/command_state.h"
#include "transport/curl_provider.h"

namespace {

using qv::Json;
using qv::Result;

class RecordedChannel : public qv::CallChannel {
 public:
  bool send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto parsed = qv::parse_json(text);
    messages_.push_back(parsed ? *parsed : Json(text));
    return true;
  }
  Json messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  Json messages_ = Json::array();
};

QV_PROBE_AREA("transport", ([](const qv::probe::Args& args) -> Result<Json> {
  if (args.size() != 2 || args[0] != "call") return qv::fail("usage: transport call NAME < args.json");
  auto text = qv::read_all_fd(STDIN_FILENO);
  if (!text) return qv::fail(text.error());
  auto parsed = qv::parse_json(*text);
  if (!parsed) return qv::fail("arguments must be JSON");
  qv::CommandRegistry registry;
  qv::register_all_commands(registry);
  qv::StateRegistry states;
  states.emplace<qv::CurlRequestState>();
  states.emplace<qv::CommandState>();
  auto channel = std::make_shared<RecordedChannel>();
  qv::CommandContext ctx;
  ctx.caller = qv::CallerKind::kDesktop;
  ctx.window = "main";
  ctx.states = &states;
  ctx.open_channel = [&](const Json&) -> std::shared_ptr<qv::CallChannel> { return channel; };
  auto answer = registry.call(args[1], *parsed, ctx);
  if (!answer.ok()) return std::move(answer).take_error();
  return Json{{"value", *answer}, {"messages", channel->messages()}};
}));

}  // namespace

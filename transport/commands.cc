#include "transport/commands.h"

#include "transport/web_fetch.h"

namespace qv {

void register_transport_commands(CommandRegistry& registry) {
  registry.add("web_fetch", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    auto url = args.is_object() ? json_string(args, "url") : std::nullopt;
    if (!url) return fail("url 必须是字符串");
    auto request_id = json_string(args, "requestId");
    if (!request_id) return fail("requestId 必须是字符串");
    auto commands = ctx.states ? ctx.states->shared<CommandState>() : nullptr;
    if (!commands) return fail("Command state unavailable");
    auto registration = register_command(commands, *request_id);
    if (!registration.ok()) return std::move(registration).take_error();
    auto fetched = fetch_web_text(*url, &*registration);
    if (!fetched.ok()) return std::move(fetched).take_error();
    return Json::parse(serialize_web_fetch_result(*fetched).dump());
  }, true);
}

}  // namespace qv

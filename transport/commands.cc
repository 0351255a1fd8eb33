/*
 * Registers the transport commands, each a lambda that checks its JSON arguments, takes the shared
 * state it needs from the context, calls the web fetch, curl provider or model discovery code, and
 * turns the typed result back into Json. Both curl request commands go through one helper that
 * differs only in whether a chunk channel is opened. Abort works on the same shared
 * CurlRequestState, so it can reach a transfer that another command call started. Results built as
 * ordered JSON are dumped and parsed again into Json.
 */
#include "transport/commands.h"

#include "transport/curl_provider.h"
#include "transport/model_discovery.h"
#include "transport/web_fetch.h"

namespace qv {

namespace {

constexpr char kStateUnavailable[] = "CURL_TRANSPORT: request state is unavailable";

// Shared body of the fetch and stream commands: `request` must be present, parse into a
// CurlProviderRequest and find a CurlRequestState; errors from reading the request are passed on
// as they are.
Result<Json> curl_request_command(const Json& args, const CommandContext& ctx,
                                  std::string_view name, bool stream) {
  if (!args.is_object() || !args.contains("request"))
    return fail("invalid args `request` for command `" + std::string(name) + "`: missing");
  auto request = read_curl_provider_request(args["request"], name);
  if (!request.ok()) return std::move(request).take_error();
  // A context without a states container and a container without this state both fail with the
  // same message.
  auto state = ctx.states ? ctx.states->shared<CurlRequestState>() : nullptr;
  if (!state) return fail(kStateUnavailable);
  // Both branches below assign it, so this initial failure is never returned.
  Result<CurlProviderResponse> response = fail("");
  if (stream) {
    // A channel exists only when the context can open one and `onChunk` was given; in every other
    // case it stays null and the command fails next.
    auto channel = ctx.open_channel && args.contains("onChunk") ? ctx.open_channel(args["onChunk"])
                                                                 : nullptr;
    if (!channel)
      return fail("invalid args `onChunk` for command `" + std::string(name) + "`: not a channel");
    response = curl_provider_stream(*request, *state, *channel);
  } else {
    response = curl_provider_fetch(*request, *state);
  }
  if (!response.ok()) return std::move(response).take_error();
  // The response is built as OrderedJson with status, statusText and body in that order; dumping
  // and parsing it yields the Json the command returns.
  return Json::parse(serialize_curl_provider_response(*response).dump());
}

// Shared by both discovery commands: arguments that do not read as a discovery request fail before
// any lookup runs.
Result<std::vector<DiscoveredModel>> discover(const Json& args, std::string_view name) {
  auto request = read_model_discovery_request(args, name);
  if (!request.ok()) return std::move(request).take_error();
  return discover_model_catalog(*request);
}

}  // namespace

void register_transport_commands(CommandRegistry& registry) {
  registry.add("web_fetch", [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    // Arguments that are not an object fail in the same way as a missing url.
    auto url = args.is_object() ? json_string(args, "url") : std::nullopt;
    if (!url) return fail("url 必须是字符串");
    auto request_id = json_string(args, "requestId");
    if (!request_id) return fail("requestId 必须是字符串");
    auto commands = ctx.states ? ctx.states->shared<CommandState>() : nullptr;
    if (!commands) return fail("Command state unavailable");
    // The request id is registered on the shared CommandState before any fetch starts, and a
    // failed registration ends the command; the fetch gets a pointer to the registration, which
    // lives until this lambda returns.
    auto registration = register_command(commands, *request_id);
    if (!registration.ok()) return std::move(registration).take_error();
    auto fetched = fetch_web_text(*url, &*registration);
    if (!fetched.ok()) return std::move(fetched).take_error();
    return Json::parse(serialize_web_fetch_result(*fetched).dump());
  }, true);

  registry.add("curl_provider_fetch", [](const Json& args, const CommandContext& ctx) {
    return curl_request_command(args, ctx, "curl_provider_fetch", false);
  });
  registry.add("curl_provider_stream", [](const Json& args, const CommandContext& ctx) {
    return curl_request_command(args, ctx, "curl_provider_stream", true);
  });
  registry.add("abort_curl_provider_fetch",
               [](const Json& args, const CommandContext& ctx) -> Result<Json> {
    auto id = args.is_object() ? json_string(args, "requestId") : std::nullopt;
    if (!id)
      return fail("invalid args `requestId` for command `abort_curl_provider_fetch`: not a string");
    auto state = ctx.states ? ctx.states->shared<CurlRequestState>() : nullptr;
    if (!state) return fail(kStateUnavailable);
    QV_TRY(abort_curl_provider_fetch(*id, *state));
    // Success answers null, even when no transfer with this id is running yet, because the state
    // then records the abort for later.
    return Json(nullptr);
  });

  registry.add("discover_model_catalog", [](const Json& args, const CommandContext&) -> Result<Json> {
    auto models = discover(args, "discover_model_catalog");
    if (!models.ok()) return std::move(models).take_error();
    Json list = Json::array();
    // Each model is serialized in full, while `discover_models` below keeps only the id of each.
    for (const DiscoveredModel& m : *models) list.push_back(serialize_discovered_model(m));
    return list;
  }, true);
  registry.add("discover_models", [](const Json& args, const CommandContext&) -> Result<Json> {
    auto models = discover(args, "discover_models");
    if (!models.ok()) return std::move(models).take_error();
    Json list = Json::array();
    for (const DiscoveredModel& m : *models) list.push_back(m.id);
    return list;
  }, true);
}

}  // namespace qv

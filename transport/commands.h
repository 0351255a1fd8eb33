// The transport commands of the native command surface:
//   `web_fetch` {url, requestId} on the context's CommandState;
//   `curl_provider_fetch` {request}, `curl_provider_stream` {request, onChunk} and
//   `abort_curl_provider_fetch` {requestId} on the context's CurlRequestState (the stream
//   opens its chunk channel through the context's `open_channel`);
//   `discover_model_catalog` and `discover_models` {providerId, apiKey, baseUrl?, headers?}.
#pragma once

#include "common/command_registry.h"

namespace qv {

void register_transport_commands(CommandRegistry& registry);

}  // namespace qv

// Model catalogue discovery: asks a provider's OpenAI-style model-list endpoint ("/models"
// under its API base) which models it offers, through the curl program with the key on
// curl's standard input, and turns the answer into a clean, de-duplicated list with what
// each model can do. Nothing is stored or cached.
// Thread-safe: every call is independent and blocks its thread (curl bounds it to 20 s).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace qv {

struct ModelDiscoveryRequest {
  std::string provider_id;
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::vector<std::string>> headers;
};

struct DiscoveredModel {
  std::string id;
  std::optional<uint64_t> context_tokens;
  std::optional<bool> tools;
  std::optional<bool> vision;
};

// Decodes the command arguments (camelCase keys; `baseUrl` and `headers` may be null or
// absent).
Result<ModelDiscoveryRequest> read_model_discovery_request(const Json& args,
                                                           std::string_view command);

// {"id", "capabilities": {sorted members}}.
Json serialize_discovered_model(const DiscoveredModel& model);

// The models URL for the request (the base URL rules, else the built-in presets).
Result<std::string> model_catalog_url(const ModelDiscoveryRequest& request);

// The curl config text: the URL, the provider's authentication header, the extra headers.
Result<std::string> build_model_discovery_config(const ModelDiscoveryRequest& request,
                                                 const std::string& models_url);

// The model list of a parsed answer.
Result<std::vector<DiscoveredModel>> read_model_list(const Json& answer);

struct ModelDiscoveryOptions {
  // Found by the ordinary program search; only tests name another.
  std::string curl_program = "curl";
};

Result<std::vector<DiscoveredModel>> discover_model_catalog(
    const ModelDiscoveryRequest& request,
    const ModelDiscoveryOptions& options = ModelDiscoveryOptions());

}  // namespace qv

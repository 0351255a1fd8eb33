/*
 * Turns a discovery request into a model-list URL, builds a curl config holding that URL, the
 * authentication header and any extra headers, feeds the config to a spawned curl on standard
 * input, and parses curl's output into de-duplicated models with optional capabilities.
 * model_catalog_url must succeed before build_model_discovery_config receives its URL, and
 * discover_model_catalog runs these two in that order, then the child process, then
 * read_model_list. Each step trims the key on its own, so both steps see the same value. Failures
 * come back as Result errors carrying fixed user-facing messages or curl's own error text.
 */
#include "transport/model_discovery.h"

#include <thread>

#include "common/sys_error.h"
#include "common/utf8.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "transport/curl_child.h"

namespace qv {

namespace {

// User-facing failure texts. The tests compare them byte for byte, so changing one means changing
// the expected strings in the tests as well.
constexpr char kEmptyKey[] = "API Key 不能为空";
constexpr char kUnsafeBase[] = "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关";
constexpr char kAnthropicCompat[] =
    "百炼 Anthropic 兼容接口不提供模型目录，请使用 OpenAI 兼容地址或手动添加模型";
constexpr char kWorkspaceKey[] = "请填写与 API Key 配套的业务空间 Base URL，不能根据前缀推断套餐地址";
constexpr char kPlanKeyElsewhere[] = "百炼密钥需要配置配套的 Base URL";
constexpr char kNoPreset[] = "该厂商没有内置模型目录地址，请填写 Base URL";
constexpr char kLineBreaks[] = "请求地址或请求头不能包含换行符";
constexpr char kCannotRun[] = "无法执行模型目录请求：";
constexpr char kCannotWrite[] = "无法写入模型目录请求";
constexpr char kCannotRead[] = "无法读取模型目录响应：";
constexpr char kBadFormat[] = "模型目录返回格式错误：";
constexpr char kNoModels[] = "模型目录未返回可用模型";

// The provider's key prefixes, as the provider settings know them.
constexpr char kQwenCodingPlanKeyPrefix[] = "sk-sp-";
// Both prefixes are matched against the lowercased key, and only when the key is longer than five
// characters, so SK-SP-abc counts as a plan key.
constexpr char kQwenWorkspaceKeyPrefix[] = "sk-ws-";

// The built-in model-list endpoints of the providers that publish one.
constexpr char kQwenCodingPlanModels[] = "https://coding.dashscope.aliyuncs.com/v1/models";
// Chosen when the key is not a plan key and no base URL is given.
constexpr char kQwenCompatibleModels[] =
    "https://dashscope.aliyuncs.com/compatible-mode/v1/models";
// Pairs an exact, case-sensitive provider id with its built-in catalogue URL. An id that differs
// only in case does not match.
struct Preset {
  const char* provider;
  const char* url;
};
// Searched in order by model_catalog_url, only after the base-URL and plan-key checks. A provider
// id missing from this table fails with kNoPreset.
constexpr Preset kPresets[] = {
    {"kimi", "https://api.moonshot.cn/v1/models"},
    {"zhipu", "https://open.bigmodel.cn/api/paas/v4/models"},
    {"openai", "https://api.openai.com/v1/models"},
    {"deepseek", "https://api.deepseek.com/models"},
    {"anthropic", "https://api.anthropic.com/v1/models"},
    {"openrouter", "https://openrouter.ai/api/v1/models"},
};

// Upper bound for any context size taken from an answer. 9007199254740992 is one above it and is
// dropped.
constexpr uint64_t kMaxContextTokens = 9007199254740991ULL;

std::string trim(std::string_view s) { return std::string(trim_white_space(s)); }

// substr clamps to the string's length, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Plain HTTP only to this machine's own gateway, where the key never crosses a network.
bool is_loopback_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (authority == host) return true;
    // Only the bare host, or the host followed by a port colon, matches. localhost.evil.example
    // fails both tests because the character after localhost is a dot.
    if (starts_with(authority, std::string(host) + ":")) return true;
  }
  return false;
}

Error bad_argument(std::string_view command, const std::string& detail) {
  return fail("invalid args for command `" + std::string(command) + "`: " + detail);
}

// Returns the first listed name that holds a JSON boolean. A name holding a string such as "yes"
// is skipped, not converted.
std::optional<bool> first_bool(const Json& place, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = place.find(name);
    if (it != place.end() && it->is_boolean()) return it->get<bool>();
  }
  return std::nullopt;
}

// Accepts positive integers and whole-valued floats within bounds. For example, 200000.0 gives
// 200000, while 1.5 and -4 give nothing.
std::optional<uint64_t> context_value(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(n)) : std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 1 && d <= static_cast<double>(kMaxContextTokens) && d == static_cast<double>(static_cast<uint64_t>(d)))
      return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

// Tries the names in a fixed order and returns the first usable value. An unusable value does not
// stop the search.
std::optional<uint64_t> first_context(const Json& place) {
  for (const char* name : {"contextTokens", "context_tokens", "context_length", "context_window"}) {
    auto it = place.find(name);
    if (it == place.end()) continue;
    auto v = context_value(*it);
    // Unsigned values are range-checked only here, so an unsigned 0 in context_length falls
    // through to context_window.
    if (v && *v >= 1 && *v <= kMaxContextTokens) return v;
  }
  return std::nullopt;
}

// The system's text of a spawn failure, without the spawner's own prefix.
std::string system_part(const std::string& message) {
  // Splits at the first full-width colon. A message without one is returned whole.
  size_t sep = message.find("：");
  return sep == std::string::npos ? message : message.substr(sep + std::string("：").size());
}

}  // namespace

// Requires providerId and apiKey as strings. baseUrl and headers stay unset when absent or null,
// and unknown members are ignored. The command name only shapes the error text.
Result<ModelDiscoveryRequest> read_model_discovery_request(const Json& args,
                                                           std::string_view command) {
  if (!args.is_object()) return bad_argument(command, "expected an object");
  ModelDiscoveryRequest out;
  for (auto [key, into] : {std::pair<const char*, std::string*>{"providerId", &out.provider_id},
                           {"apiKey", &out.api_key}}) {
    auto it = args.find(key);
    if (it == args.end()) return bad_argument(command, std::string("missing field `") + key + "`");
    if (!it->is_string()) return bad_argument(command, std::string("`") + key + "` must be a string");
    *into = it->get<std::string>();
  }
  if (auto it = args.find("baseUrl"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return bad_argument(command, "`baseUrl` must be a string");
    out.base_url = it->get<std::string>();
  }
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return bad_argument(command, "`headers` must be a list of strings");
    std::vector<std::string> headers;
    for (const Json& h : *it) {
      if (!h.is_string()) return bad_argument(command, "`headers` must be a list of strings");
      headers.push_back(h.get<std::string>());
    }
    out.headers = std::move(headers);
  }
  return out;
}

// Unset capabilities are left out rather than written as null, so a model with nothing known
// serialises with an empty capabilities object.
Json serialize_discovered_model(const DiscoveredModel& model) {
  Json capabilities = Json::object();
  if (model.context_tokens) capabilities["contextTokens"] = *model.context_tokens;
  if (model.tools) capabilities["tools"] = *model.tools;
  if (model.vision) capabilities["vision"] = *model.vision;
  return Json{{"id", model.id}, {"capabilities", capabilities}};
}

// Resolution order: an empty key fails first, then a non-empty base URL wins over any preset, and
// only without one do the key prefix and provider id choose a built-in address.
Result<std::string> model_catalog_url(const ModelDiscoveryRequest& request) {
  const std::string key = trim(request.api_key);
  if (key.empty()) return fail(kEmptyKey);
  // A base URL made only of spaces counts as absent and falls through to the presets.
  std::string base = request.base_url ? trim(*request.base_url) : "";
  if (!base.empty()) {
    const std::string lowered = ascii_lower(base);
    if (!starts_with(lowered, "https://")) {
      if (!starts_with(lowered, "http://")) return fail(kUnsafeBase);
      std::string_view rest = std::string_view(base).substr(7);
      if (!is_loopback_authority(rest.substr(0, rest.find('/')))) return fail(kUnsafeBase);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (ends_with(base, "/apps/anthropic") || ends_with(base, "/apps/anthropic/v1"))
      return fail(kAnthropicCompat);
    return base + "/models";
  }
  const std::string lowered_key = ascii_lower(key);
  // A plan-prefixed key used with any other provider is refused rather than sent to an unrelated
  // preset.
  const bool plan_key = key.size() > 5 && starts_with(lowered_key, kQwenCodingPlanKeyPrefix);
  if (request.provider_id == "qwen") {
    // Workspace keys have no built-in address and must come with a base URL.
    if (key.size() > 5 && starts_with(lowered_key, kQwenWorkspaceKeyPrefix)) return fail(kWorkspaceKey);
    return std::string(plan_key ? kQwenCodingPlanModels : kQwenCompatibleModels);
  }
  if (plan_key) return fail(kPlanKeyElsewhere);
  for (const Preset& p : kPresets)
    if (request.provider_id == p.provider) return std::string(p.url);
  return fail(kNoPreset);
}

Result<std::string> build_model_discovery_config(const ModelDiscoveryRequest& request,
                                                 const std::string& models_url) {
  // Trimmed again here so the header carries the same key the URL step checked.
  const std::string key = trim(request.api_key);
  // add quotes and escapes each value, as the expected text in the tests shows, and refuses values
  // containing line breaks. add_line takes an already finished line.
  CurlConfigText config(kLineBreaks);
  QV_TRY(config.add("url", models_url));
  if (request.provider_id == "anthropic") {
    QV_TRY(config.add("header", "x-api-key: " + key));
    config.add_line("header = \"anthropic-version: 2023-06-01\"");
  } else {
    QV_TRY(config.add("header", "Authorization: Bearer " + key));
  }
  if (request.headers) {
    for (const std::string& entry : *request.headers) {
      // Extra headers without a colon are skipped silently. The rest are trimmed, so "  X-Org: 1 "
      // becomes "X-Org: 1".
      if (entry.find(':') == std::string::npos) continue;
      QV_TRY(config.add("header", trim(entry)));
    }
  }
  // The base URL is one address, never a pattern of several.
  config.add_line("globoff");
  return config.text();
}

// Accepts an object with a data array, else a models array, or a bare array. A data member that is
// not an array falls through to models.
Result<std::vector<DiscoveredModel>> read_model_list(const Json& answer) {
  const Json* list = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("data"); it != answer.end() && it->is_array()) list = &*it;
    else if (auto m = answer.find("models"); m != answer.end() && m->is_array()) list = &*m;
  } else if (answer.is_array()) {
    list = &answer;
  }
  if (!list) return fail(kNoModels);
  std::vector<DiscoveredModel> models;
  for (const Json& element : *list) {
    std::string id;
    if (element.is_string()) {
      id = element.get<std::string>();
    } else if (element.is_object()) {
      auto named = element.find("id");
      // id wins over name only when id is a string, so {"id":7,"name":"n"} yields n.
      if (named == element.end() || !named->is_string()) named = element.find("name");
      if (named == element.end() || !named->is_string()) continue;
      id = named->get<std::string>();
    } else {
      continue;
    }
    id = trim(id);
    if (id.empty()) continue;
    // Duplicates are found by a linear scan after trimming, so " m1 " and "m1" collapse into the
    // first entry seen.
    bool taken = false;
    for (const DiscoveredModel& m : models) taken = taken || m.id == id;
    if (taken) continue;
    DiscoveredModel model;
    model.id = id;
    if (element.is_object()) {
      // The nested capabilities object is searched before the element itself, and each field keeps
      // the first value found, so a nested vision false beats a top-level vision true.
      std::vector<const Json*> places;
      if (auto c = element.find("capabilities"); c != element.end() && c->is_object()) places.push_back(&*c);
      places.push_back(&element);
      for (const Json* place : places) {
        if (!model.vision) model.vision = first_bool(*place, {"vision", "supports_vision"});
        if (!model.tools)
          model.tools = first_bool(*place, {"tools", "supports_tools", "supports_function_calling"});
        if (!model.context_tokens) model.context_tokens = first_context(*place);
      }
    }
    models.push_back(std::move(model));
  }
  // An answer whose entries are all skipped fails the same way as one with no list at all.
  if (models.empty()) return fail(kNoModels);
  return models;
}

Result<std::vector<DiscoveredModel>> discover_model_catalog(const ModelDiscoveryRequest& request,
                                                            const ModelDiscoveryOptions& options) {
  auto url = model_catalog_url(request);
  if (!url.ok()) return std::move(url).take_error();
  auto config = build_model_discovery_config(request, *url);
  if (!config.ok()) return std::move(config).take_error();

  SpawnOptions spawn;
  // The config, key included, reaches curl through "--config -" on standard input. --fail turns
  // HTTP error statuses into a nonzero exit, and --max-time bounds the whole request to 20
  // seconds.
  spawn.argv = {options.curl_program, "--config", "-", "--silent", "--show-error", "--fail",
                "--max-time", "20"};
  spawn.stdin_mode = StdioMode::kPipe;
  spawn.stdout_mode = StdioMode::kPipe;
  spawn.stderr_mode = StdioMode::kPipe;
  auto child = spawn_child(spawn);
  if (!child.ok()) return fail(kCannotRun + system_part(child.error()));
  UniqueFd in = std::move(child->stdin_pipe());
  UniqueFd out = std::move(child->stdout_pipe());
  UniqueFd err = std::move(child->stderr_pipe());
  if (!in) return fail(kCannotWrite);
  if (int e = write_pipe_fully(in.get(), *config); e != 0)
    return fail(std::string(kCannotWrite) + "：" + system_error_text(e));
  // Closing the write end gives curl end of input, so it stops reading config and starts the
  // request.
  in.reset();

  // Both streams are drained at once so that neither can fill up and stall curl.
  Result<std::string> errors = std::string();
  // The lambda writes errors by reference, so the thread must be joined before errors is read, and
  // err must outlive the thread.
  std::thread drain([&] { errors = read_all_fd(err.get()); });
  auto output = read_all_fd(out.get());
  drain.join();
  // Waits only after both pipes have reached end of file.
  auto code = child->wait();
  if (!output.ok()) return fail(kCannotRead + output.error());
  if (!errors.ok()) return fail(kCannotRead + errors.error());
  if (!code.ok()) return fail(kCannotRead + code.error());
  // A nonzero exit reports curl's standard error text. For example, a 401 under --fail gives a
  // message starting with curl: (22).
  if (*code != 0) {
    std::string message = trim(utf8_repair(*errors));
    // curl explains every failure it reports; a curl that died without a word still
    // fails visibly.
    if (message.empty()) message = "模型目录请求失败：curl 退出码 " + std::to_string(*code);
    return fail(message);
  }
  Json answer;
  try {
    answer = Json::parse(*output);
  } catch (const Json::exception& e) {
    return fail(std::string(kBadFormat) + e.what());
  }
  // Past this point the JSON is valid, so any remaining failure concerns the model list itself.
  return read_model_list(answer);
}

}  // namespace qv

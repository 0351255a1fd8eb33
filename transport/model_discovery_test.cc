/*
 * Tests URL resolution, config text and answer parsing directly from tables of cases, then drives
 * the whole path through the registered transport commands against a local test server over plain
 * HTTP and HTTPS. The server-backed tests count the requests the server received, so calls meant
 * to stop before curl runs are checked by that count staying unchanged. The HTTPS test points curl
 * at the server's certificate through CURL_CA_BUNDLE, and the fixture's TearDown removes it again.
 */
#include "transport/model_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/command_registry.h"
#include "transport/commands.h"
#include "transport/test_https_server.h"

namespace qv {
namespace {

using testing::http_response;
using testing::HttpsTestServer;
using testing::TestHttpRequest;

// Builds a request with no extra headers. Omitting base leaves base_url unset, which takes a
// different path from a base made only of spaces only in that the latter is trimmed first.
ModelDiscoveryRequest discovery(const std::string& provider, const std::string& key,
                                std::optional<std::string> base = std::nullopt) {
  ModelDiscoveryRequest r;
  r.provider_id = provider;
  r.api_key = key;
  r.base_url = std::move(base);
  return r;
}

TEST(ModelCatalogUrl, BaseUrlRulesAndPresets) {
  // Exactly one of url and error is set in each case, and the loop picks its branch by whether
  // error is null.
  struct Case {
    ModelDiscoveryRequest request;
    const char* url;    // expected URL, or
    const char* error;  // expected failure
  };
  // Covers the rejection order (an empty key is refused before a bad base URL), case-preserving
  // URLs, loopback hosts with and without ports, the refused user-info and look-alike hosts, the
  // key-prefix rules and the exact-match preset lookup.
  const std::vector<Case> cases = {
      {discovery("openai", "   ", "https://x.example/v1"), nullptr, "API Key 不能为空"},
      {discovery("openai", "k", "  HTTPS://Gw.Example/V1//  "), "HTTPS://Gw.Example/V1/models", nullptr},
      {discovery("openai", "k", "http://localhost:8080/v1/"), "http://localhost:8080/v1/models", nullptr},
      {discovery("openai", "k", "http://127.0.0.1/v1"), "http://127.0.0.1/v1/models", nullptr},
      {discovery("openai", "k", "HTTP://[::1]:9/v1"), "HTTP://[::1]:9/v1/models", nullptr},
      {discovery("openai", "k", "http://localhost"), "http://localhost/models", nullptr},
      {discovery("openai", "k", "http://user@localhost:8080/v1"), nullptr,
       "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关"},
      {discovery("openai", "k", "http://192.168.1.1/v1"), nullptr,
       "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关"},
      {discovery("openai", "k", "http://localhost.evil.example/v1"), nullptr,
       "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关"},
      {discovery("openai", "k", "ftp://x.example"), nullptr,
       "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关"},
      {discovery("qwen", "k", "https://dashscope.aliyuncs.com/apps/anthropic/v1/"), nullptr,
       "百炼 Anthropic 兼容接口不提供模型目录，请使用 OpenAI 兼容地址或手动添加模型"},
      {discovery("qwen", "k", "https://dashscope.aliyuncs.com/apps/anthropic"), nullptr,
       "百炼 Anthropic 兼容接口不提供模型目录，请使用 OpenAI 兼容地址或手动添加模型"},
      {discovery("qwen", "SK-SP-abc"), "https://coding.dashscope.aliyuncs.com/v1/models", nullptr},
      {discovery("qwen", "sk-ws-abc"), nullptr,
       "请填写与 API Key 配套的业务空间 Base URL，不能根据前缀推断套餐地址"},
      {discovery("qwen", "sk-plain"), "https://dashscope.aliyuncs.com/compatible-mode/v1/models", nullptr},
      {discovery("openai", " sk-sp-123 "), nullptr, "百炼密钥需要配置配套的 Base URL"},
      {discovery("kimi", "k"), "https://api.moonshot.cn/v1/models", nullptr},
      {discovery("zhipu", "k"), "https://open.bigmodel.cn/api/paas/v4/models", nullptr},
      {discovery("openai", "k", "   "), "https://api.openai.com/v1/models", nullptr},
      {discovery("deepseek", "k"), "https://api.deepseek.com/models", nullptr},
      {discovery("anthropic", "k"), "https://api.anthropic.com/v1/models", nullptr},
      {discovery("openrouter", "k"), "https://openrouter.ai/api/v1/models", nullptr},
      {discovery("Kimi", "k"), nullptr, "该厂商没有内置模型目录地址，请填写 Base URL"},
      {discovery("minimax", "k"), nullptr, "该厂商没有内置模型目录地址，请填写 Base URL"},
  };
  for (const Case& c : cases) {
    auto url = model_catalog_url(c.request);
    // The label identifies the failing case, since the loop continues past EXPECT failures.
    const std::string label = c.request.provider_id + " " + c.request.api_key + " " +
                              c.request.base_url.value_or("-");
    if (c.error) {
      ASSERT_FALSE(url.ok()) << label;
      EXPECT_EQ(url.error(), c.error) << label;
    } else {
      ASSERT_TRUE(url.ok()) << label << ": " << url.error();
      EXPECT_EQ(*url, c.url) << label;
    }
  }
}

TEST(ModelCatalogUrl, ConfigCarriesTheKeyAndHeaders) {
  // The key holds a quote and a backslash between spaces, so one config checks both trimming and
  // escaping.
  auto r = discovery("anthropic", "  sk-ant\"\\x  ");
  // Of these three headers, the one without a colon is dropped and the other two are trimmed.
  r.headers = std::vector<std::string>{"  X-Org: 1 ", "no colon here", "X-B:2"};
  auto config = build_model_discovery_config(r, "https://api.anthropic.com/v1/models");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config,
            "url = \"https://api.anthropic.com/v1/models\"\n"
            "header = \"x-api-key: sk-ant\\\"\\\\x\"\n"
            "header = \"anthropic-version: 2023-06-01\"\n"
            "header = \"X-Org: 1\"\n"
            "header = \"X-B:2\"\n"
            "globoff\n");
  auto plain = build_model_discovery_config(discovery("openai", "k"), "https://a/models");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "url = \"https://a/models\"\nheader = \"Authorization: Bearer k\"\ngloboff\n");
  // A line break in either the key or an extra header must refuse the whole config, not just drop
  // that header.
  for (auto bad : {discovery("openai", "k\nx"), [] {
         auto h = discovery("openai", "k");
         h.headers = std::vector<std::string>{"X-A: 1\r\nX-B: 2"};
         return h;
       }()}) {
    auto refused = build_model_discovery_config(bad, "https://a/models");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "请求地址或请求头不能包含换行符");
  }
}

TEST(ModelList, ReadingTheAnswer) {
  // Each row is a raw answer with either its expected serialised list or its failure. The rows
  // check trimming and de-duplication, nested capabilities taking precedence, skipping of
  // non-boolean and out-of-range values, the data-then-models fallback, and three answers that
  // yield no usable model.
  struct Case {
    const char* answer;
    const char* expected;  // serialised list, or
    const char* error;
  } cases[] = {
      {R"({"data":[{"id":" m1 "},{"id":"m1"},{"name":"m2","supports_vision":true},"m3",{"id":""}]})",
       R"([{"capabilities":{},"id":"m1"},{"capabilities":{"vision":true},"id":"m2"},{"capabilities":{},"id":"m3"}])",
       nullptr},
      {R"({"models":[{"id":"x","capabilities":{"vision":false},"vision":true}]})",
       R"([{"capabilities":{"vision":false},"id":"x"}])", nullptr},
      {R"([{"id":"y","context_length":0,"context_window":128000,"supports_function_calling":true,"tools":"yes"}])",
       R"([{"capabilities":{"contextTokens":128000,"tools":true},"id":"y"}])", nullptr},
      {R"([{"id":"z","contextTokens":1.5,"context_tokens":-4,"context_length":9007199254740992,"context_window":200000.0}])",
       R"([{"capabilities":{"contextTokens":200000},"id":"z"}])", nullptr},
      {R"({"data":{"id":"a"},"models":[{"id":7,"name":"n"}]})", R"([{"capabilities":{},"id":"n"}])", nullptr},
      {R"({"data":[1,null,{"id":"  "}]})", nullptr, "模型目录未返回可用模型"},
      {R"({"object":"list"})", nullptr, "模型目录未返回可用模型"},
      {R"("m1")", nullptr, "模型目录未返回可用模型"},
  };
  for (const Case& c : cases) {
    auto models = read_model_list(Json::parse(c.answer));
    if (c.error) {
      ASSERT_FALSE(models.ok()) << c.answer;
      EXPECT_EQ(models.error(), c.error);
      continue;
    }
    ASSERT_TRUE(models.ok()) << c.answer << ": " << models.error();
    Json list = Json::array();
    for (const auto& m : *models) list.push_back(serialize_discovered_model(m));
    // The expected strings list capabilities before id, matching the key order that dump produces.
    EXPECT_EQ(list.dump(), c.expected) << c.answer;
  }
}

// Registers the transport commands before each test, so calls go through the same argument
// decoding as real callers.
class DiscoveryAgainstServer : public ::testing::Test {
 protected:
  // Unsets CURL_CA_BUNDLE, which the HTTPS test sets, so it does not reach later tests.
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }
  CommandRegistry registry;
  CommandContext ctx;
  void SetUp() override { register_transport_commands(registry); }
};

TEST_F(DiscoveryAgainstServer, LoopbackGatewayOverPlainHttp) {
  HttpsTestServer server(
      [](const TestHttpRequest& r) {
        // /{a,b}/models is served, so the brace base URL succeeds only if curl requests that path
        // literally.
        if (r.path == "/v1/models" || r.path == "/{a,b}/models")
          return http_response(200, "Content-Type: application/json\r\n",
                               R"({"data":[{"id":" m1 "},{"id":"m1"},{"name":"m2","supports_vision":true},"m3",{"id":""}]})");
        if (r.path == "/denied/models") return http_response(401, "", R"({"error":"bad key"})");
        if (r.path == "/html/models") return http_response(200, "", "<html>");
        return http_response(404, "", "");
      },
      HttpsTestServer::Scheme::kHttp);
  const std::string base = server.url("/v1");
  // The key carries spaces that must be trimmed, and the junk header has no colon, so it must
  // never reach the server.
  Json args = {{"providerId", "openai"}, {"apiKey", " sk-local "}, {"baseUrl", base},
               {"headers", Json::array({"X-Org: team", "junk"})}};
  auto catalog = registry.call("discover_model_catalog", args, ctx);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  EXPECT_EQ(*catalog, Json::parse(R"([{"id":"m1","capabilities":{}},{"id":"m2","capabilities":{"vision":true}},{"id":"m3","capabilities":{}}])"));
  auto ids = registry.call("discover_models", args, ctx);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, Json::parse(R"(["m1","m2","m3"])"));
  args["baseUrl"] = server.url("/{a,b}");
  auto braces = registry.call("discover_models", args, ctx);
  ASSERT_TRUE(braces.ok()) << braces.error();
  EXPECT_EQ(*braces, Json::parse(R"(["m1","m2","m3"])"));
  args["baseUrl"] = base;
  auto got = server.received();
  // Three requests so far: the catalogue call, the id call, and the brace path as the third.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].path, "/{a,b}/models");
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-local");
  EXPECT_EQ(got[0].header("x-org"), "team");

  // A 401 under --fail makes curl exit nonzero, so the error is curl's own text, starting with its
  // exit-code tag.
  args["baseUrl"] = server.url("/denied");
  auto denied = registry.call("discover_models", args, ctx);
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().find("401"), std::string::npos) << denied.error();
  EXPECT_EQ(denied.error().find("curl: (22)"), 0u) << denied.error();

  // A 200 whose body is not JSON reaches the parser and fails with the format prefix.
  args["baseUrl"] = server.url("/html");
  auto html = registry.call("discover_models", args, ctx);
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().rfind("模型目录返回格式错误：", 0), 0u) << html.error();

  // Rows with an error must fail before any request is sent. The row with a null error only checks
  // that null members and an unknown member decode.
  struct Refusal {
    Json args;
    const char* error;
  } refusals[] = {
      {{{"providerId", "openai"}, {"apiKey", "   "}, {"baseUrl", "http://192.168.1.1/v1"}}, "API Key 不能为空"},
      {{{"providerId", "openai"}, {"apiKey", "k"}, {"baseUrl", "http://192.168.1.1/v1"}},
       "Base URL 仅支持 HTTPS，或 localhost / 127.0.0.1 / [::1] 本机网关"},
      {{{"providerId", "openai"}, {"apiKey", "k"}, {"baseUrl", nullptr}, {"headers", nullptr}, {"x", 1}},
       nullptr},
      {{{"providerId", "openai"}}, "invalid args for command `discover_models`: missing field `apiKey`"},
      {{{"providerId", "openai"}, {"apiKey", "k"}, {"headers", "X: 1"}},
       "invalid args for command `discover_models`: `headers` must be a list of strings"},
  };
  for (const Refusal& r : refusals) {
    if (!r.error) continue;  // the null members decode; the call would reach the real preset
    auto answer = registry.call("discover_models", r.args, ctx);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), r.error);
  }
  auto decoded = read_model_discovery_request(refusals[2].args, "discover_models");
  ASSERT_TRUE(decoded.ok());
  EXPECT_FALSE(decoded->base_url);
  EXPECT_FALSE(decoded->headers);
  // Five requests in all: the three successes plus the denied and html calls. The refusals added
  // none.
  EXPECT_EQ(server.received().size(), 5u);
}

TEST_F(DiscoveryAgainstServer, AnthropicHeadersOverHttps) {
  HttpsTestServer server([](const TestHttpRequest&) {
    return http_response(200, "", R"(["claude-x"])");
  });
  ::setenv("CURL_CA_BUNDLE", server.ca_file().c_str(), 1);
  // Called directly rather than through the registry, with a trailing slash on the base URL.
  auto models = discover_model_catalog(
      discovery("anthropic", "sk-ant", server.url("/v1/")));
  ASSERT_TRUE(models.ok()) << models.error();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->at(0).id, "claude-x");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/models");
  EXPECT_EQ(got[0].header("x-api-key"), "sk-ant");
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  // No Bearer header is sent when x-api-key carries the key.
  EXPECT_FALSE(got[0].header("authorization"));

  // A program name that cannot be found makes the spawn fail. The expected text is the fixed
  // prefix plus the system's message, with the spawner's own prefix removed.
  ModelDiscoveryOptions missing;
  missing.curl_program = "no-such-curl-program";
  auto unavailable = discover_model_catalog(discovery("openai", "k", server.url("/v1")), missing);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "无法执行模型目录请求：No such file or directory");
}

}  // namespace
}  // namespace qv

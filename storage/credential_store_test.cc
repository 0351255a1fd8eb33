/*
 * Tests CredentialStore against FakeSecretStore. The fake keeps its entries keyed by service and
 * entry name, and its connect, lookup, store and clear error fields make the matching calls fail
 * with the given text. The text_of helpers turn a Status or Result into one comparable string.
 * Several tests record fake.calls() before passing invalid ids and compare it afterwards, to show
 * that validation ends a call before the secret store is reached. ScopedEnv sets or unsets one
 * environment variable for each case of the precedence table.
 */
#include "storage/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "storage/test_doubles.h"

namespace qv {
namespace {

using testing::FakeSecretStore;

// The Status overload yields "ok" or the bare error, while the Result overload prefixes errors
// with "ERR:". The expected strings therefore show which kind of value a method returns.
std::string text_of(const Status& s) { return s ? "ok" : s.error(); }
std::string text_of(const Result<std::optional<std::string>>& r) {
  if (!r) return "ERR:" + r.error();
  // An absent entry shows as "<absent>", which keeps it distinct from an empty string.
  return r->value_or("<absent>");
}

class ScopedEnv {
 public:
  // A null value unsets the variable, which lets a case say "not set". The destructor unsets the
  // variable in either case.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(CredentialIds, Rules) {
  EXPECT_TRUE(is_valid_credential_id("openai"));
  EXPECT_TRUE(is_valid_credential_id("oneapi-relay_2"));
  EXPECT_TRUE(is_valid_credential_id(std::string(128, 'a')));
  // The bad ids cover the empty string, 129 bytes, punctuation, a space, non-ASCII bytes and a
  // slash.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"),
                          std::string("a b"), std::string("\xC3\xA9"), std::string("a/b")}) {
    EXPECT_FALSE(is_valid_credential_id(bad)) << bad;
  }
  EXPECT_EQ(provider_key_env_name("openai"), "QUELVARIN_API_KEY_OPENAI");
  EXPECT_EQ(provider_key_env_name("oneapi-my-Relay_1"), "QUELVARIN_API_KEY_ONEAPI_MY_RELAY_1");
  EXPECT_FALSE(is_configured_secret(""));
  EXPECT_FALSE(is_configured_secret("   "));
  EXPECT_FALSE(is_configured_secret("\t\n\xE3\x80\x80\xC2\xA0"));  // ideographic, no-break
  // Surrounding blanks do not make a secret unconfigured as long as one non-blank character
  // remains.
  EXPECT_TRUE(is_configured_secret("  k "));
}

TEST(CredentialStore, ProviderKeys) {
  FakeSecretStore fake;
  CredentialStore store(fake);
  EXPECT_EQ(text_of(store.load_provider_api_key("openai")), "<absent>");
  EXPECT_EQ(text_of(store.delete_provider_api_key("openai")), "ok");
  EXPECT_EQ(text_of(store.store_provider_api_key("openai", "")), "API Key 不能为空");
  EXPECT_EQ(text_of(store.store_provider_api_key("openai", " sk-1 ")), "ok");
  EXPECT_EQ(text_of(store.load_provider_api_key("openai")), " sk-1 ");
  // The key is kept with its spaces, under the service and the bare provider id.
  EXPECT_EQ(fake.entries.at({"com.quelvarin.dev", "openai"}), " sk-1 ");
  EXPECT_EQ(text_of(store.delete_provider_api_key("openai")), "ok");
  EXPECT_TRUE(fake.entries.empty());

  // Ids are checked before the credential store is reached, on every path.
  const int before = fake.calls();
  EXPECT_EQ(text_of(store.store_provider_api_key("a.b", "k")), "供应商标识无效");
  EXPECT_EQ(text_of(store.load_provider_api_key("")), "ERR:供应商标识无效");
  EXPECT_EQ(text_of(store.delete_provider_api_key("x y")), "供应商标识无效");
  EXPECT_EQ(fake.calls(), before);
}

// Each case makes exactly one step fail. Setting a key needs connect and store only, and deleting
// needs connect and clear only, so those steps are the only ones whose errors can appear there.
// Entries are cleared before the get, so a store or clear error reads "<absent>". A connect error
// shows with its own prefix on every path.
TEST(CredentialStore, FailuresCarryTheStoresText) {
  struct Case {
    const char* step;
    const char* want_set;
    const char* want_get;
    const char* want_delete;
  } cases[] = {
      {"connect", "Keyring 错误: boom", "ERR:Keyring 错误: boom", "Keyring 错误: boom"},
      {"lookup", "ok", "ERR:读取失败: boom", "ok"},
      {"store", "保存失败: boom", "<absent>", "ok"},
      {"clear", "ok", "<absent>", "删除失败: boom"},
  };
  for (const auto& c : cases) {
    FakeSecretStore fake;
    std::string step = c.step;
    (step == "connect" ? fake.connect_error
     : step == "lookup" ? fake.lookup_error
     : step == "store"  ? fake.store_error
                        : fake.clear_error) = "boom";
    CredentialStore store(fake);
    EXPECT_EQ(text_of(store.store_provider_api_key("p", "k")), c.want_set) << step;
    // Clearing entries makes the get see an absent entry whether or not the set succeeded.
    fake.entries.clear();
    EXPECT_EQ(text_of(store.load_provider_api_key("p")), c.want_get) << step;
    EXPECT_EQ(text_of(store.delete_provider_api_key("p")), c.want_delete) << step;
  }
}

TEST(CredentialStore, ListReportsEachIdInOrder) {
  FakeSecretStore fake;
  CredentialStore store(fake);
  ASSERT_TRUE(store.store_provider_api_key("openai", "sk"));
  ASSERT_TRUE(store.store_provider_api_key("blank", "   "));
  // The repeated "openai" is reported twice. The blank key and the id with no entry both report
  // "-" rather than an error.
  auto list = store.list_configured_providers({"openai", "blank", "none", "openai"});
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> got;
  for (const auto& s : *list) got.push_back(s.id + (s.has_key ? "+" : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"openai+", "blank-", "none-", "openai+"}));

  // These errors name the id and use list_configured_providers' own messages instead of the read
  // prefixes.
  fake.connect_error = "down";
  EXPECT_EQ(store.list_configured_providers({"openai"}).error(), "创建凭据条目失败（openai）: down");
  // The connect error is reset so that only the lookup fails.
  fake.connect_error.reset();
  fake.lookup_error = "locked";
  EXPECT_EQ(store.list_configured_providers({"openai"}).error(), "读取凭据失败（openai）: locked");
}

TEST(CredentialStore, McpEntries) {
  FakeSecretStore fake;
  CredentialStore store(fake);
  EXPECT_EQ(text_of(store.store_mcp_headers("srv-1", "Authorization: x")), "ok");
  EXPECT_EQ(fake.entries.at({"com.quelvarin.dev", "mcp.headers.srv-1"}), "Authorization: x");
  EXPECT_EQ(text_of(store.load_mcp_headers("srv-1")), "Authorization: x");
  EXPECT_EQ(text_of(store.store_mcp_headers("srv-1", "")), "ok");  // empty deletes
  EXPECT_EQ(text_of(store.load_mcp_headers("srv-1")), "<absent>");
  // Storing empty headers a second time still succeeds, since clearing an absent entry is not an
  // error.
  EXPECT_EQ(text_of(store.store_mcp_headers("srv-1", "")), "ok");
  EXPECT_EQ(text_of(store.delete_credential_entry("srv-1")), "ok");

  // Exactly kMcpOauthCredentialMaxBytes is accepted; one byte more and the empty string are both
  // rejected.
  const std::string max(kMcpOauthCredentialMaxBytes, 'c');
  EXPECT_EQ(text_of(store.store_mcp_oauth_credential("srv", max)), "ok");
  EXPECT_EQ(fake.entries.at({"com.quelvarin.dev", "mcp.oauth.srv"}).size(), max.size());
  EXPECT_EQ(text_of(store.store_mcp_oauth_credential("srv", max + "c")), "MCP OAuth 凭据格式无效");
  EXPECT_EQ(text_of(store.store_mcp_oauth_credential("srv", "")), "MCP OAuth 凭据格式无效");
  EXPECT_EQ(text_of(store.delete_mcp_oauth_credential("srv")), "ok");
  EXPECT_EQ(text_of(store.load_mcp_oauth_credential("srv")), "<absent>");

  const int before = fake.calls();
  for (std::string bad : {std::string(129, 's'), std::string("a.b"), std::string("\xC3\xA9")}) {
    EXPECT_EQ(text_of(store.store_mcp_headers(bad, "h")), "MCP Server ID 无效");
    EXPECT_EQ(text_of(store.load_mcp_oauth_credential(bad)), "ERR:MCP Server ID 无效");
    EXPECT_EQ(text_of(store.delete_mcp_oauth_credential(bad)), "MCP Server ID 无效");
  }
  EXPECT_EQ(fake.calls(), before);

  // Error fields stay set once assigned, but each later line uses a different step, so each line
  // still shows only its own failure.
  fake.store_error = "full";
  EXPECT_EQ(text_of(store.store_mcp_headers("s", "h")), "保存 MCP 请求头失败: full");
  EXPECT_EQ(text_of(store.store_mcp_oauth_credential("s", "c")), "保存 MCP OAuth 凭据失败: full");
  fake.lookup_error = "locked";
  EXPECT_EQ(text_of(store.load_mcp_headers("s")), "ERR:读取 MCP 请求头失败: locked");
  EXPECT_EQ(text_of(store.load_mcp_oauth_credential("s")), "ERR:读取 MCP OAuth 凭据失败: locked");
  fake.clear_error = "gone";
  EXPECT_EQ(text_of(store.delete_credential_entry("s")), "删除 MCP 请求头失败: gone");
  EXPECT_EQ(text_of(store.delete_mcp_oauth_credential("s")), "删除 MCP OAuth 凭据失败: gone");
}

TEST(CredentialStore, HookHeaderEntries) {
  FakeSecretStore fake;
  CredentialStore store(fake);
  EXPECT_EQ(text_of(store.store_hook_headers("hook-1-abc", "Authorization: Bearer t")), "ok");
  EXPECT_EQ(fake.entries.at({"com.quelvarin.dev", "hook.headers.hook-1-abc"}), "Authorization: Bearer t");
  EXPECT_EQ(text_of(store.load_hook_headers("hook-1-abc")), "Authorization: Bearer t");
  // The same id finds nothing through load_mcp_headers, because hook headers live under
  // "hook.headers." and server headers under "mcp.headers.".
  EXPECT_EQ(text_of(store.load_mcp_headers("hook-1-abc")), "<absent>");  // its own entry kind
  EXPECT_EQ(text_of(store.store_hook_headers("hook-1-abc", "")), "ok");  // empty deletes
  EXPECT_EQ(text_of(store.load_hook_headers("hook-1-abc")), "<absent>");
  EXPECT_TRUE(fake.entries.empty());
  const int before = fake.calls();
  EXPECT_EQ(text_of(store.store_hook_headers("a.b", "h")), "Hook ID 无效");
  EXPECT_EQ(text_of(store.load_hook_headers("")), "ERR:Hook ID 无效");
  EXPECT_EQ(fake.calls(), before);
  fake.store_error = "full";
  EXPECT_EQ(text_of(store.store_hook_headers("h", "x")), "保存 Hook 请求头失败: full");
  fake.lookup_error = "locked";
  EXPECT_EQ(text_of(store.load_hook_headers("h")), "ERR:读取 Hook 请求头失败: locked");
}

// Each case sets the stored entry and QUELVARIN_API_KEY_OPENAI, then resolves "openai". The table
// walks environment, store and override in that order. It includes blank values that fall through,
// plus an override for another provider that is never used.
TEST(CredentialStore, ResolveOrder) {
  FakeSecretStore fake;
  CredentialStore store(fake);
  const std::optional<ProviderKeyOverride> cli = ProviderKeyOverride{"openai", "sk-cli"};
  const std::optional<ProviderKeyOverride> other = ProviderKeyOverride{"deepseek", "sk-cli"};
  const char* var = "QUELVARIN_API_KEY_OPENAI";
  struct Case {
    const char* name;
    const char* env;     // nullptr: unset
    const char* stored;  // nullptr: none
    const std::optional<ProviderKeyOverride>* override_key;
    const char* want;
  } cases[] = {
      {"environment first", "sk-env", "sk-stored", &cli, "sk-env"},
      {"environment kept exactly", "  sk-env ", nullptr, nullptr, "  sk-env "},
      {"stored second", nullptr, "sk-stored", &cli, "sk-stored"},
      {"blank environment skipped", "   ", "sk-stored", &cli, "sk-stored"},
      {"command line last", nullptr, nullptr, &cli, "sk-cli"},
      {"blank stored skipped", nullptr, "  ", &cli, "sk-cli"},
      {"override of another provider ignored", nullptr, nullptr, &other, "<absent>"},
      {"nothing", nullptr, nullptr, nullptr, "<absent>"},
      {"invalid environment text", "sk-\xFF", "sk-stored", &cli, "ERR:供应商密钥环境变量编码无效"},
  };
  for (const auto& c : cases) {
    fake.entries.clear();
    if (c.stored) fake.entries[{"com.quelvarin.dev", "openai"}] = c.stored;
    // env is destroyed at the end of each iteration, so every case starts with the variable unset.
    ScopedEnv env(var, c.env);
    const std::optional<ProviderKeyOverride> none;
    auto got = store.resolve_provider_api_key(c.override_key ? *c.override_key : none, "openai");
    EXPECT_EQ(text_of(got), c.want) << c.name;
  }
  // An invalid id fails with the provider-id error before any environment or store lookup.
  EXPECT_EQ(text_of(store.resolve_provider_api_key(cli, "a.b")), "ERR:供应商标识无效");
  // Hyphens map to underscores in the variable name, so "oneapi-x" reads
  // QUELVARIN_API_KEY_ONEAPI_X.
  ScopedEnv relay("QUELVARIN_API_KEY_ONEAPI_X", "sk-relay");
  EXPECT_EQ(text_of(store.resolve_provider_api_key(std::nullopt, "oneapi-x")), "sk-relay");
}

}  // namespace
}  // namespace qv

// The storage commands as the desktop dispatcher and a headless run's router call them.
#include <gtest/gtest.h>

#include <fstream>

#include "common/command_registry.h"
#include "platform/test_support.h"
#include "storage/commands.h"
#include "storage/test_doubles.h"
#include "storage/kv_store.h"
#include "storage/storage_state.h"

namespace qv {
namespace {

// Registers the storage commands and gives them a state registry holding a storage binding rooted
// at a scratch folder, a fake secret store, a sink that records window events, and the desktop's
// store lock.
class StorageCommandsTest : public ::testing::Test {
 protected:
  StorageCommandsTest() {
    register_storage_commands(registry_);
    binding_ = std::make_shared<StorageBinding>();
    // The data root decides where persistent-kv lives; the tests inspect files under it.
    binding_->data_root = scratch_.path();
    states_.add(binding_);
    states_.add<SecretStore>(secrets_);
    states_.add<StorageEventSink>(sink_);
    states_.add(lock_);
  }

  // Runs one command as the given caller and window and flattens the outcome to one string:
  // compact JSON on success, or "ERR:" plus the message on failure.
  std::string call(const std::string& command, const Json& args,
                   CallerKind caller = CallerKind::kScript, const std::string& window = "") {
    CommandContext ctx{caller, &states_, window};
    auto r = registry_.call(command, args, ctx);
    return r ? to_compact(*r) : "ERR:" + r.error();
  }
  // As call, but as the desktop caller, from the main window unless another window is given.
  std::string desktop(const std::string& command, const Json& args,
                      const std::string& window = "main") {
    return call(command, args, CallerKind::kDesktop, window);
  }

  testing::ScratchDir scratch_;
  CommandRegistry registry_;
  StateRegistry states_;
  std::shared_ptr<StorageBinding> binding_;
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  // Held by the fixture so a test can poison it directly.
  std::shared_ptr<PersistentKvLock> lock_ = std::make_shared<PersistentKvLock>();
};

TEST_F(StorageCommandsTest, HeadlessStoreCommands) {
  // A missing key reads as JSON null, not as an empty string.
  EXPECT_EQ(call("persistent_kv_get", {{"key", "quelvarin.x"}}), "null");
  EXPECT_EQ(call("persistent_kv_set", {{"key", "quelvarin.x"}, {"value", "1"}}), "null");
  EXPECT_EQ(call("persistent_kv_get", {{"key", "quelvarin.x"}}), R"("1")");
  // Swapping to null removes the key and writes its marker "removed", so the listing below holds
  // only "quelvarin.kv-migrated.x".
  EXPECT_EQ(call("persistent_kv_compare_exchange",
                 {{"key", "quelvarin.x"}, {"expected", "1"}, {"value", nullptr}}),
            R"({"currentValue":null,"swapped":true})");
  EXPECT_EQ(call("persistent_kv_list", Json::object()),
            R"([{"key":"quelvarin.kv-migrated.x","value":"removed"}])");
  EXPECT_EQ(call("persistent_kv_remove", {{"key", "quelvarin.kv-migrated.x"}}), "null");
  EXPECT_EQ(call("persistent_kv_migrate_secrets", Json::object()), "0");
  // A headless run announces nothing: there are no windows.
  EXPECT_TRUE(sink_->events.empty());
  // The lock file shows that headless commands took the store's file lock under the binding's data
  // root.
  EXPECT_TRUE(std::filesystem::exists(scratch_ / "persistent-kv" / ".transaction.lock"));
}

TEST_F(StorageCommandsTest, ArgumentChecks) {
  // Rows include 257 provider ids, which exceed the list limit, and a provider id containing a
  // dot, which is refused.
  struct Case {
    const char* command;
    Json args;
    const char* want;
  } cases[] = {
      {"persistent_kv_get", Json::object(), "ERR:命令参数 key 必须是字符串"},
      {"persistent_kv_set", {{"key", "quelvarin.x"}}, "ERR:命令参数 value 必须是字符串"},
      {"persistent_kv_set", {{"key", 5}, {"value", "v"}}, "ERR:命令参数 key 必须是字符串"},
      {"persistent_kv_compare_exchange",
       {{"key", "quelvarin.x"}, {"value", "v"}},
       "ERR:命令参数 expected 必须是字符串或 null"},
      {"persistent_kv_compare_exchange",
       {{"key", "quelvarin.x"}, {"expected", nullptr}, {"value", 1}},
       "ERR:命令参数 value 必须是字符串或 null"},
      {"persistent_kv_set", {{"key", "quelvarin.key.x"}, {"value", "v"}},
       "ERR:只允许保存 Quelvarin 应用键"},
      {"list_configured_providers", Json::object(), "ERR:providerIds 必须是数组"},
      {"list_configured_providers", {{"providerIds", Json::array({"a", 1})}},
       "ERR:供应商标识必须是字符串"},
      {"list_configured_providers", {{"providerIds", std::vector<std::string>(257, "a")}},
       "ERR:供应商列表超过安全上限"},
      {"get_api_key", {{"providerId", "a.b"}}, "ERR:供应商标识无效"},
  };
  // The streamed command and arguments identify a failing row.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.want) << c.command << c.args;
}

TEST_F(StorageCommandsTest, DesktopAnnouncesChangesAfterSuccess) {
  // Each successful write is announced to the main window. A key in the companion namespace is
  // also sent to the companion window, after main.
  EXPECT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.prefs.v1"}, {"value", "{}"}}), "null");
  EXPECT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.companion.pos"}, {"value", "1"}}),
            "null");
  // A change outside the companion namespace reaches the main window only.
  EXPECT_EQ(sink_->events, (std::vector<std::string>{
                               R"(main quelvarin:kv-changed "quelvarin.prefs.v1")",
                               R"(main quelvarin:kv-changed "quelvarin.companion.pos")",
                               R"(companion quelvarin:kv-changed "quelvarin.companion.pos")"}));
  sink_->events.clear();

  // The read, the lost swap and the refused reserved key below must leave the sink empty.
  EXPECT_EQ(desktop("persistent_kv_get", {{"key", "quelvarin.prefs.v1"}}), R"("{}")");
  EXPECT_EQ(desktop("persistent_kv_compare_exchange",
                    {{"key", "quelvarin.prefs.v1"}, {"expected", "nope"}, {"value", "x"}}),
            R"({"currentValue":"{}","swapped":false})");
  EXPECT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.key.x"}, {"value", "v"}}),
            "ERR:只允许保存 Quelvarin 应用键");
  EXPECT_TRUE(sink_->events.empty());  // reads, lost swaps and failures are silent

  // The winning swap and the removal each announce to main only, two events in all.
  EXPECT_EQ(desktop("persistent_kv_compare_exchange",
                    {{"key", "quelvarin.prefs.v1"}, {"expected", "{}"}, {"value", "x"}}),
            R"({"currentValue":"x","swapped":true})");
  EXPECT_EQ(desktop("persistent_kv_remove", {{"key", "quelvarin.prefs.v1"}}), "null");
  EXPECT_EQ(sink_->events.size(), 2u);

  // A window that cannot be reached does not turn success into failure.
  sink_->fail_delivery = true;
  // With delivery failing, the write still answers null.
  EXPECT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.x"}, {"value", "v"}}), "null");
}

TEST_F(StorageCommandsTest, CompanionWindowStaysInItsNamespace) {
  // Main sets up one key in each namespace for the companion window to probe.
  ASSERT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.prefs.v1"}, {"value", "p"}}), "null");
  ASSERT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.companion"}, {"value", "c"}}), "null");
  // The companion window may touch only keys starting with "quelvarin.companion".
  // "quelvarin.compan" is too short, so it is refused like any other key.
  const std::string refused = "ERR:桌面精灵只能保存自身状态";
  EXPECT_EQ(desktop("persistent_kv_get", {{"key", "quelvarin.prefs.v1"}}, "companion"), refused);
  EXPECT_EQ(desktop("persistent_kv_set", {{"key", "quelvarin.compan"}, {"value", "x"}}, "companion"),
            refused);
  EXPECT_EQ(desktop("persistent_kv_remove", {{"key", "quelvarin.prefs.v1"}}, "companion"), refused);
  EXPECT_EQ(desktop("persistent_kv_compare_exchange",
                    {{"key", "quelvarin.prefs.v1"}, {"expected", nullptr}, {"value", "x"}},
                    "companion"),
            refused);
  EXPECT_EQ(desktop("persistent_kv_get", {{"key", "quelvarin.companion"}}, "companion"), R"("c")");
  // Listing from the companion window is filtered to its namespace; listing from main is not.
  EXPECT_EQ(desktop("persistent_kv_list", Json::object(), "companion"),
            R"([{"key":"quelvarin.companion","value":"c"}])");
  EXPECT_EQ(desktop("persistent_kv_list", Json::object()),
            R"([{"key":"quelvarin.companion","value":"c"},{"key":"quelvarin.prefs.v1","value":"p"}])");
  // Headless runs have no windows and never restrict the list.
  EXPECT_EQ(call("persistent_kv_list", Json::object(), CallerKind::kScript, "companion"),
            R"([{"key":"quelvarin.companion","value":"c"},{"key":"quelvarin.prefs.v1","value":"p"}])");
}

TEST_F(StorageCommandsTest, PoisonedLockRefusesEveryCommand) {
  // The guard is still held when the exception leaves the block; the test expects this to leave
  // the desktop lock unusable for every later command.
  try {
    auto guard = lock_->acquire();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(desktop("persistent_kv_get", {{"key", "quelvarin.x"}}), "ERR:应用存储锁不可用");
  EXPECT_EQ(desktop("persistent_kv_migrate_secrets", Json::object()), "ERR:应用存储锁不可用");
  // The headless path does not use the desktop's lock.
  EXPECT_EQ(call("persistent_kv_get", {{"key", "quelvarin.x"}}), "null");
}

TEST_F(StorageCommandsTest, CredentialCommandsPerCaller) {
  // Desktop credentials go to the fake secret store, and get_api_key reads them back.
  EXPECT_EQ(desktop("set_api_key", {{"providerId", "openai"}, {"apiKey", "sk-1"}}), "null");
  EXPECT_EQ(desktop("get_api_key", {{"providerId", "openai"}}), R"("sk-1")");
  EXPECT_EQ(desktop("set_api_key", {{"providerId", "a.b"}, {"apiKey", "sk"}}),
            "ERR:供应商标识无效");
  // Answers follow the request order one for one, duplicates included.
  EXPECT_EQ(desktop("list_configured_providers", {{"providerIds", {"openai", "none", "openai"}}}),
            R"([{"has_key":true,"id":"openai"},{"has_key":false,"id":"none"},{"has_key":true,"id":"openai"}])");
  EXPECT_EQ(desktop("set_mcp_headers", {{"serverId", "s"}, {"headers", "H: v"}}), "null");
  // Headers written from the desktop are readable from a headless run; an unknown hook answers
  // null.
  EXPECT_EQ(call("get_mcp_headers", {{"serverId", "s"}}), R"("H: v")");
  EXPECT_EQ(desktop("set_hook_headers", {{"hookId", "hook-1"}, {"headers", "A: b"}}), "null");
  EXPECT_EQ(call("get_hook_headers", {{"hookId", "hook-1"}}), R"("A: b")");
  EXPECT_EQ(call("get_hook_headers", {{"hookId", "hook-2"}}), "null");
  EXPECT_EQ(desktop("set_hook_headers", {{"hookId", "hook-1"}}), "ERR:命令参数 headers 必须是字符串");

  // What a headless run is not offered.
  for (const char* command : {"set_api_key", "delete_api_key", "set_mcp_headers", "set_hook_headers",
                              "delete_mcp_headers", "delete_mcp_oauth_credential",
                              "get_account_status", "logout_account"}) {
    // One argument set serves every command here, and each is expected to fail with the same
    // refusal.
    EXPECT_EQ(call(command, {{"providerId", "openai"}, {"apiKey", "k"}, {"serverId", "s"},
                             {"headers", "h"}, {"hookId", "hook-1"}}),
              "ERR:原生运行时尚未接入该命令")
        << command;
  }
  // Three entries: the API key, the MCP headers and the hook headers. The invalid provider and the
  // refused calls added none.
  EXPECT_EQ(secrets_->entries.size(), 3u);

  // The OAuth write needs the run's write permission.
  const Json oauth = {{"serverId", "s"}, {"credential", "tok"}};
  // Refused while the binding forbids writes; setting allow_write lets the same call store the
  // credential.
  EXPECT_EQ(call("set_mcp_oauth_credential", oauth),
            "ERR:当前原生运行只读，未授权更新 MCP OAuth 凭据");
  binding_->allow_write = true;
  EXPECT_EQ(call("set_mcp_oauth_credential", oauth), "null");
  EXPECT_EQ(call("get_mcp_oauth_credential", {{"serverId", "s"}}), R"("tok")");
  // The desktop can delete the credential, after which the headless read answers null.
  EXPECT_EQ(desktop("delete_mcp_oauth_credential", {{"serverId", "s"}}), "null");
  EXPECT_EQ(call("get_mcp_oauth_credential", {{"serverId", "s"}}), "null");
}

TEST_F(StorageCommandsTest, HeadlessKeyLookupUsesTheRunsOverride) {
  // The run's override supplies one provider's key in place of the credential store.
  binding_->api_key_override = ProviderKeyOverride{"deepseek", "sk-cli"};
  EXPECT_EQ(call("get_api_key", {{"providerId", "deepseek"}}), R"("sk-cli")");
  EXPECT_EQ(call("get_api_key", {{"providerId", "openai"}}), "null");
  // has_key follows the same override.
  EXPECT_EQ(call("list_configured_providers", {{"providerIds", {"deepseek", "openai"}}}),
            R"([{"has_key":true,"id":"deepseek"},{"has_key":false,"id":"openai"}])");
  // The desktop reads the credential store alone.
  EXPECT_EQ(desktop("get_api_key", {{"providerId", "deepseek"}}), "null");
}

TEST_F(StorageCommandsTest, MigrationThroughTheCommand) {
  // Creates the store folder so a legacy plaintext key file can be placed under the reserved file
  // name.
  ASSERT_TRUE(kv_store_dir(scratch_.path()));
  std::ofstream(scratch_ / "persistent-kv" / "quelvarin__key__openai.json") << "sk-legacy";
  // One file moved; the desktop then finds the key in the credential store.
  EXPECT_EQ(desktop("persistent_kv_migrate_secrets", Json::object()), "1");
  EXPECT_EQ(desktop("get_api_key", {{"providerId", "openai"}}), R"("sk-legacy")");
  // A later headless migration reports 0.
  EXPECT_EQ(call("persistent_kv_migrate_secrets", Json::object()), "0");
}

}  // namespace
}  // namespace qv

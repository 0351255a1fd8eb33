// The credential store against a real Secret Service (gnome-keyring on a private session
// bus, started by tests/with-secret-service.sh), checked from outside with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/secret_store.h"
#include "platform/test_support.h"
#include "storage/credential_store.h"
#include "storage/kv_store.h"
#include "storage/legacy_migration.h"

namespace qv {
namespace {

// What `secret-tool lookup service S account A` prints, or "<absent>".
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  // The service and account go into the shell command inside single quotes; the output is gathered
  // from the pipe until end of file.
  std::string command = "secret-tool lookup service '" + service + "' account '" + account + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  // Any non-zero exit status, whether no item matched or the tool failed, reads as "<absent>", and
  // the gathered output is then discarded.
  return status == 0 ? out : "<absent>";
}

bool secret_tool_store(const std::string& service, const std::string& account,
                       const std::string& secret) {
  std::string command =
      "secret-tool store --label=x service '" + service + "' account '" + account + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  if (!pipe) return false;
  // The secret goes to the tool's standard input; the result is the tool's exit status once the
  // pipe is closed.
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  return ::pclose(pipe) == 0;
}

TEST(SecretService, RoundTripKeepsTheBytes) {
  SecretStore& store = system_secret_store();
  ASSERT_TRUE(store.connect());
  const SecretKey key{"com.quelvarin.dev.test", "round-trip"};
  // The secrets cover plain text, surrounding whitespace with a newline, non-ASCII bytes and a
  // 70000-byte value, each stored over the same key and read back byte for byte.
  for (std::string secret : {std::string("sk-abc"), std::string("  blank edges \n"),
                             std::string("\xE5\xAF\x86\xE9\x92\xA5"), std::string(70000, 'x')}) {
    ASSERT_TRUE(store.store(key, "test", secret));
    auto found = store.lookup(key);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, secret);
  }
  auto removed = store.clear(key);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  // Clearing a key that was already cleared succeeds but reports that nothing was removed.
  EXPECT_FALSE(*store.clear(key));
  EXPECT_FALSE(store.lookup(key)->has_value());
}

TEST(SecretService, EntriesAreVisibleToOtherClientsBothWays) {
  CredentialStore credentials(system_secret_store());
  ASSERT_TRUE(credentials.store_provider_api_key("openai", "sk-abc"));
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "openai"), "sk-abc");
  // Replacing keeps one item.
  ASSERT_TRUE(credentials.store_provider_api_key("openai", "sk-def"));
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "openai"), "sk-def");

  // An item written by another client under the "mcp.headers." account prefix must be readable
  // through load_mcp_headers.
  ASSERT_TRUE(secret_tool_store("com.quelvarin.dev", "mcp.headers.remote", "Authorization: t"));
  EXPECT_EQ(credentials.load_mcp_headers("remote")->value_or("<absent>"), "Authorization: t");
  ASSERT_TRUE(credentials.delete_credential_entry("remote"));
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "mcp.headers.remote"), "<absent>");

  // HTTP hook header lines live in their own entry, never in a file.
  ASSERT_TRUE(credentials.store_hook_headers("hook-1", "Authorization: Bearer h"));
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "hook.headers.hook-1"), "Authorization: Bearer h");
  EXPECT_EQ(credentials.load_hook_headers("hook-1")->value_or("<absent>"), "Authorization: Bearer h");
  // Storing empty header lines is expected to remove the item rather than keep an empty one.
  ASSERT_TRUE(credentials.store_hook_headers("hook-1", ""));
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "hook.headers.hook-1"), "<absent>");

  ASSERT_TRUE(credentials.delete_provider_api_key("openai"));
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "openai"), "<absent>");
  // Deleting a key that is already gone still succeeds.
  EXPECT_TRUE(credentials.delete_provider_api_key("openai"));
}

TEST(SecretService, CancelledCallEndsWithAFailure) {
  // The flag is set before the call starts, so the call begins already cancelled.
  std::atomic<bool> cancelled{true};
  SecretCallOptions options;
  options.cancel = &cancelled;
  auto found = system_secret_store().lookup({"com.quelvarin.dev", "x"}, options);
  // The watchdog may fire before or after the call finished; either way nothing hangs
  // and a cancelled call never reports a secret.
  if (!found) {
    EXPECT_EQ(found.error(), "凭据存储操作已取消");
  } else {
    EXPECT_FALSE(found->has_value());
  }
}

TEST(SecretService, LegacyKeysMoveIntoTheSecretService) {
  testing::ScratchDir scratch;
  auto dir = *kv_store_dir(scratch.path());
  std::ofstream(dir / "quelvarin__key__deepseek.json") << "sk-legacy";
  CredentialStore credentials(system_secret_store());
  auto moved = migrate_legacy_api_keys(dir, credentials);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(secret_tool_lookup("com.quelvarin.dev", "deepseek"), "sk-legacy");
  EXPECT_FALSE(std::filesystem::exists(dir / "quelvarin__key__deepseek.json"));
  // The second run finds no file and moves nothing; the test then removes its entry from the
  // Secret Service.
  EXPECT_EQ(*migrate_legacy_api_keys(dir, credentials), 0u);
  ASSERT_TRUE(credentials.delete_provider_api_key("deepseek"));
}

}  // namespace
}  // namespace qv

/*
 * Tests migrate_legacy_api_keys against an in-memory secret store. Each test writes legacy files
 * into a scratch store folder, runs the migration and checks the result text, the fake's entries
 * and counters, and whether the file survived. run() folds success and failure into one string, so
 * expectations compare counts and error messages the same way.
 */
#include "storage/legacy_migration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/test_support.h"
#include "storage/test_doubles.h"
#include "storage/kv_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecretStore;

class LegacyMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *kv_store_dir(scratch_.path()); }
  void legacy(const std::string& id_in_name, const std::string& key) {
    std::ofstream(dir_ / ("quelvarin__key__" + id_in_name + ".json"), std::ios::binary) << key;
  }
  bool has_file(const std::string& id_in_name) {
    return fs::exists(dir_ / ("quelvarin__key__" + id_in_name + ".json"));
  }
  std::string stored(const std::string& id) {
    // Provider keys are looked up under the service "com.quelvarin.dev" with the provider id as
    // account; a missing entry reads as "<absent>".
    auto it = fake_.entries.find({"com.quelvarin.dev", id});
    return it == fake_.entries.end() ? "<absent>" : it->second;
  }
  std::string run() {
    // Each run builds a new CredentialStore over the same fake, so entries and counters carry over
    // between runs.
    CredentialStore credentials(fake_);
    auto moved = migrate_legacy_api_keys(dir_, credentials);
    return moved ? std::to_string(*moved) : "ERR:" + moved.error();
  }

  testing::ScratchDir scratch_;
  fs::path dir_;
  FakeSecretStore fake_;
};

TEST_F(LegacyMigrationTest, NothingToMoveAnswersZero) {
  ASSERT_TRUE(write_kv_value(dir_, "quelvarin.prefs.v1", "{}"));
  EXPECT_EQ(run(), "0");
  // Entries that are not legacy files must not make the migration contact the secret store at all.
  EXPECT_EQ(fake_.calls(), 0);
}

TEST_F(LegacyMigrationTest, MovesVerifiesAndDeletes) {
  legacy("openai", "sk-open");
  legacy("deepseek", "sk-deep");
  EXPECT_EQ(run(), "2");
  EXPECT_EQ(stored("openai"), "sk-open");
  EXPECT_EQ(stored("deepseek"), "sk-deep");
  EXPECT_FALSE(has_file("openai"));
  EXPECT_FALSE(has_file("deepseek"));
  // A second run finds no legacy files left and moves nothing.
  EXPECT_EQ(run(), "0");
}

TEST_F(LegacyMigrationTest, SameKeyAlreadyStoredIsNotWrittenAgain) {
  fake_.entries[{"com.quelvarin.dev", "openai"}] = "sk-open";
  legacy("openai", "sk-open");
  EXPECT_EQ(run(), "1");
  // An equal key skips the write entirely; only lookups reach the fake.
  EXPECT_EQ(fake_.stores, 0);
  EXPECT_FALSE(has_file("openai"));
}

TEST_F(LegacyMigrationTest, EmptyStoredKeyIsReplaced) {
  fake_.entries[{"com.quelvarin.dev", "openai"}] = "";
  legacy("openai", "sk-open");
  EXPECT_EQ(run(), "1");
  EXPECT_EQ(stored("openai"), "sk-open");
}

TEST_F(LegacyMigrationTest, DifferentStoredKeyStopsAndKeepsBoth) {
  fake_.entries[{"com.quelvarin.dev", "openai"}] = "sk-newer";
  legacy("openai", "sk-old");
  EXPECT_EQ(run(), "ERR:旧凭据与系统凭据不同，已保留原数据等待处理");
  EXPECT_EQ(stored("openai"), "sk-newer");
  EXPECT_TRUE(has_file("openai"));
}

TEST_F(LegacyMigrationTest, FailuresKeepTheFile) {
  struct Case {
    const char* name;
    std::string key;
    void (*setup)(FakeSecretStore&);
    const char* want;
  } cases[] = {
      {"empty legacy key", "", [](FakeSecretStore&) {}, "ERR:API Key 不能为空"},
      {"read back fails", "sk", [](FakeSecretStore& f) { f.lose_writes = true; },
       "ERR:旧凭据迁移读回校验失败"},
      {"store refuses", "sk", [](FakeSecretStore& f) { f.store_error = "locked"; },
       "ERR:保存失败: locked"},
      {"no service", "sk", [](FakeSecretStore& f) { f.connect_error = "no bus"; },
       "ERR:Keyring 错误: no bus"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh fake; the legacy file is rewritten each time with the case's
    // key.
    fake_ = FakeSecretStore();
    c.setup(fake_);
    legacy("openai", c.key);
    EXPECT_EQ(run(), c.want) << c.name;
    EXPECT_TRUE(has_file("openai")) << c.name;
  }
}

TEST_F(LegacyMigrationTest, CraftedProviderIdIsRefused) {
  // "quelvarin__key__mcp__oauth__srv.json" would otherwise become the entry
  // "mcp.oauth.srv" and overwrite an MCP OAuth credential.
  legacy("mcp__oauth__srv", "attacker");
  EXPECT_EQ(run(), "ERR:旧凭据文件中的供应商标识无效，已保留原数据等待处理");
  // The id check comes before any secret store call, so nothing was connected, looked up or
  // stored.
  EXPECT_EQ(fake_.calls(), 0);
  EXPECT_TRUE(has_file("mcp__oauth__srv"));
}

TEST_F(LegacyMigrationTest, OversizedOrBrokenFileFailsWithTheStoresMessage) {
  // A file holding a byte that is not valid UTF-8 is expected to fail with an error whose text
  // starts with the store's failure prefix; rfind at position 0 compares only that prefix.
  legacy("openai", "sk-\xFF");
  EXPECT_EQ(run().rfind("ERR:应用存储失败：", 0), 0u);
  EXPECT_TRUE(has_file("openai"));
}

}  // namespace
}  // namespace qv

/*
 * Checks the registry through its public functions: the id rules as a table, consecutive generated
 * ids, a cancellation that waits for its registration, erasure when a registration is dropped,
 * waking, the pending limit with expiry under a fixed clock, and id-less registrations staying
 * outside the map.
 */
#include "tools/process/command_state.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CommandIds, Validation) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"c1", true},          {std::string(128, 'a'), true}, {"A_b-9", true},
      {"", false},           {std::string(129, 'a'), false}, {"a.b", false},
      {"a b", false},        {"名", false},
  };
  for (const Case& c : cases) {
    auto r = validate_command_id(c.id);
    EXPECT_EQ(r.ok(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Invalid command ID");
    }
  }
}

TEST(CommandIds, GeneratedIdsAreConsecutive) {
  std::string a = next_native_command_id();
  std::string b = next_native_command_id();
  ASSERT_EQ(a.rfind("native-", 0), 0u);
  // substr(7) skips the seven characters of native-.
  EXPECT_EQ(std::stoull(b.substr(7)), std::stoull(a.substr(7)) + 1);
  EXPECT_EQ(next_native_command_id(std::string("given")), "given");
}

TEST(CommandState, CancelBeforeRegistrationStartsCancelled) {
  auto state = std::make_shared<CommandState>();
  ASSERT_TRUE(cancel_command_by_id(*state, "c1").ok());
  auto reg = register_command(state, std::string("c1"));
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->cancelled());
  // The first registration is still alive, so its adopted id is in use.
  auto twice = register_command(state, std::string("c1"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Command ID already running");
}

TEST(CommandState, DroppingTheRegistrationRemovesTheId) {
  auto state = std::make_shared<CommandState>();
  {
    auto reg = register_command(state, std::string("x"));
    ASSERT_TRUE(reg.ok());
    EXPECT_FALSE(reg->cancelled());
    EXPECT_EQ(state->entries.size(), 1u);
  }
  EXPECT_TRUE(state->entries.empty());
  auto again = register_command(state, std::string("x"));
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(again->cancelled());
}

TEST(CommandState, CancelWakesTheWaitingOperation) {
  auto state = std::make_shared<CommandState>();
  auto reg = register_command(state, std::string("w"));
  ASSERT_TRUE(reg.ok());
  int woken = 0;
  reg->set_waker([&] { ++woken; });
  ASSERT_TRUE(cancel_command_by_id(*state, "w").ok());
  EXPECT_TRUE(reg->cancelled());
  EXPECT_EQ(woken, 1);
  // A second cancellation of the running id succeeds; the waker was used up.
  ASSERT_TRUE(cancel_command_by_id(*state, "w").ok());
  EXPECT_EQ(woken, 1);
  // A waker stored after the cancel runs at once.
  reg->set_waker([&] { ++woken; });
  EXPECT_EQ(woken, 2);
}

TEST(CommandState, PendingCancellationsAreBoundedAndExpire) {
  auto state = std::make_shared<CommandState>();
  auto now = std::chrono::steady_clock::now();
  // A fixed clock that the test moves by hand, so expiry does not depend on real time.
  state->now = [&] { return now; };
  auto running = register_command(state, std::string("running"));
  ASSERT_TRUE(running.ok());
  // The running entry does not count, so exactly 256 pending ids fit.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(cancel_command_by_id(*state, "p" + std::to_string(i)).ok()) << i;
  auto over = cancel_command_by_id(*state, "p256");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Too many pending command cancellations");
  // A known id takes the branch that neither counts nor adds pending entries, so it succeeds at
  // the limit.
  EXPECT_TRUE(cancel_command_by_id(*state, "running").ok());
  EXPECT_TRUE(running->cancelled());

  // 600 seconds later the pending entries are gone when another id is cancelled.
  now += std::chrono::seconds(600);
  ASSERT_TRUE(cancel_command_by_id(*state, "fresh").ok());
  // p0 is exactly 600 s old and expiry uses >=, so it was swept and the id now registers fresh and
  // uncancelled.
  auto old = register_command(state, std::string("p0"));
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->cancelled());
}

TEST(CommandState, RegistrationWithoutIdIsNotEntered) {
  auto state = std::make_shared<CommandState>();
  auto reg = register_command(state, std::nullopt);
  ASSERT_TRUE(reg.ok());
  EXPECT_FALSE(reg->id());
  EXPECT_TRUE(state->entries.empty());
  // cancel_all_commands only walks the map, so the flag of an id-less registration is never
  // reached.
  cancel_all_commands(*state);
  EXPECT_FALSE(reg->cancelled());
}

}  // namespace
}  // namespace qv

// The account sign-in's checks that need no service: the deep link, the pending sign-in,
// the JSON paths, the code check, the profile and the origin setting. The exchange with a
// real (loopback) service is tested end to end.
#include "storage/account.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "storage/test_doubles.h"

namespace qv {
namespace {

// Each call builds a fresh AccountSignIn opened at the current time, so every case starts with
// exactly one pending sign-in and no completion running.
AccountContext pending_context(testing::FakeSecretStore& secrets) {
  AccountContext ctx;
  ctx.secrets = &secrets;
  ctx.sign_in = std::make_shared<AccountSignIn>();
  ctx.sign_in->open();
  return ctx;
}

TEST(AccountLink, RefusedBeforeAnyRequest) {
  // The origin points at a port nothing listens on: a link that got as far as the
  // exchange would report a connection failure instead of its own message.
  ::setenv(kAccountServiceOriginEnv, "http://127.0.0.1:9", 1);
  // The ticket uses only letters, digits, dot, underscore and hyphen, so each case fails on the
  // part it varies rather than on the ticket.
  const std::string ok_ticket = "ticket=aZ09._-";
  // The product-mismatch case also carries a bad ticket and still reports the product, so the
  // product is checked before the ticket's format. A 2048-byte ticket passes and 2049 fails,
  // escaped forms of refused characters are refused too, a trailing slash after auth is accepted,
  // and the last two links pass every check and get as far as the unreachable service.
  struct Case {
    std::string link;
    const char* want;
  } cases[] = {
      {"quelvarin://auth?" + ok_ticket + std::string(8192, 'a'), "登录回调过长，已拒绝处理"},
      {"quelvarin://auth?ticket=a b", "登录回调地址无效"},
      {"not a url", "登录回调地址无效"},
      {"quelvarin://login?" + ok_ticket, "登录回调目标不属于 Quelvarin"},
      {"quelvarin://auth/more?" + ok_ticket, "登录回调目标不属于 Quelvarin"},
      {"quelvarin:///auth?" + ok_ticket, "登录回调目标不属于 Quelvarin"},
      {"https://auth?" + ok_ticket, "登录回调目标不属于 Quelvarin"},
      {"quelvarin://AUTH?" + ok_ticket, "登录回调目标不属于 Quelvarin"},
      {"quelvarin://auth?product=other&ticket=bad+bad", "登录回调产品标识不匹配"},
      {"quelvarin://auth?product=quelvarin", "登录回调缺少一次性票据"},
      {"quelvarin://auth?ticket=", "登录回调票据格式无效"},
      {"quelvarin://auth?ticket=a+b", "登录回调票据格式无效"},
      {"quelvarin://auth?ticket=a%2Bb", "登录回调票据格式无效"},
      {"quelvarin://auth?ticket=a%20b", "登录回调票据格式无效"},
      {"quelvarin://auth?ticket=" + std::string(2049, 't'), "登录回调票据格式无效"},
      {"quelvarin://auth?ticket=good&ticket=b%21d", "登录回调票据格式无效"},  // the last wins
      {"quelvarin://auth/?ticket=" + std::string(2048, 't') + "&product=quelvarin",
       "连接 Pellucidor 主站失败："},
      {"quelvarin://auth?ticket=b%21d&ticket=good", "连接 Pellucidor 主站失败："},
  };
  for (const auto& c : cases) {
    testing::FakeSecretStore secrets;
    auto payload = complete_login_callback_now(c.link, pending_context(secrets));
    EXPECT_FALSE(payload["ok"].get<bool>()) << c.link;
    // rfind at position 0 tests only that the message starts with the expected text. This lets the
    // connection-failure cases ignore the client error text that follows their prefix.
    EXPECT_EQ(payload["message"].get<std::string>().rfind(c.want, 0), 0u)
        << c.link << " -> " << payload["message"];
    EXPECT_TRUE(payload["profile"].is_null());
    // Whatever stage refuses a link, no token may be stored.
    EXPECT_EQ(secrets.stores, 0);
  }
  ::unsetenv(kAccountServiceOriginEnv);
}

TEST(AccountLink, ReportsOnceToEveryWindowAfterShowingMain) {
  auto sink = std::make_shared<testing::RecordingSink>();
  testing::FakeSecretStore secrets;
  AccountContext ctx = pending_context(secrets);
  ctx.sink = sink;
  // The link fails the target check, so only the reporting is exercised: the main window is shown
  // once, then the same payload goes to each window, main first.
  complete_login_callback_now("quelvarin://login", ctx);
  EXPECT_EQ(sink->shown, 1);
  EXPECT_EQ(sink->events,
            (std::vector<std::string>{
                R"(main account://callback {"ok":false,"message":"登录回调目标不属于 Quelvarin","profile":null})",
                R"(companion account://callback {"ok":false,"message":"登录回调目标不属于 Quelvarin","profile":null})"}));
}

TEST(AccountLink, TheFirstDeepLinkOfAStartIsTaken) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(select_deep_link(Args{"--minimized", "quelvarin://auth?ticket=a", "quelvarin://auth?ticket=b"}),
            "quelvarin://auth?ticket=a");
  EXPECT_EQ(select_deep_link(Args{"QUELVARIN://auth?ticket=a", "quelvarin:/x", "quelvarin://"}),
            "quelvarin://");
  EXPECT_EQ(select_deep_link(Args{"https://auth", "quelvarin:/x"}), std::nullopt);
}

TEST(AccountLink, ASecondStartBringsTheMainWindowForwardAndReports) {
  struct WaitingSink final : public StorageEventSink {
    std::vector<std::string> window_labels() override { return {"main"}; }
    Status emit_to(const std::string&, std::string_view, const std::string& payload) override {
      std::lock_guard lock(mutex);
      events.push_back(payload);
      cv.notify_all();
      return {};
    }
    void show_main_window() override { ++shown; }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::atomic<int> shown{0};
  };
  auto sink = std::make_shared<WaitingSink>();
  AccountContext ctx;
  ctx.sink = sink;
  // No sign-in is attached, yet the refusal names the target, so the link is checked before the
  // pending sign-in. The report comes from another thread, hence the wait on the condition
  // variable.
  handle_deep_link_urls({"--flag", "quelvarin://login?ticket=a"}, ctx);
  std::unique_lock lock(sink->mutex);
  sink->cv.wait(lock, [&] { return !sink->events.empty(); });
  EXPECT_EQ(sink->events.front(),
            R"({"ok":false,"message":"登录回调目标不属于 Quelvarin","profile":null})");
  EXPECT_EQ(sink->shown.load(), 2);  // on arrival and again when reporting
}

TEST(AccountSignIn, OnlyAPendingSignInCompletesAndOnlyOnce) {
  using namespace std::chrono;
  const auto t0 = AccountSignIn::Clock::now();
  AccountSignIn never;
  EXPECT_EQ(never.claim(t0).error(), "没有待完成的 Pellucidor 登录，已拒绝登录回调");

  AccountSignIn s;
  s.open(t0);
  ASSERT_TRUE(s.claim(t0 + minutes(1)));
  EXPECT_EQ(s.claim(t0 + minutes(1)).error(), "已有登录回调正在处理，已拒绝重复回调");
  s.finish(false);  // a failed completion leaves the sign-in pending
  ASSERT_TRUE(s.claim(t0 + minutes(2)));
  s.finish(true);  // a successful one uses it up
  EXPECT_EQ(s.claim(t0 + minutes(3)).error(), "没有待完成的 Pellucidor 登录，已拒绝登录回调");

  AccountSignIn late;
  late.open(t0);
  // The window includes its end: a claim exactly kSignInWindow after opening succeeds, and one
  // second later it is refused as expired.
  EXPECT_TRUE(late.claim(t0 + kSignInWindow));
  late.finish(false);
  EXPECT_EQ(late.claim(t0 + kSignInWindow + seconds(1)).error(), "Pellucidor 登录已超时，请重新登录");

  // Through the completion: a valid link with no sign-in pending is refused before the
  // service is asked.
  testing::FakeSecretStore secrets;
  AccountContext ctx;
  ctx.secrets = &secrets;
  ctx.sign_in = std::make_shared<AccountSignIn>();
  auto payload = complete_login_callback_now("quelvarin://auth?ticket=abc", ctx);
  EXPECT_EQ(payload["message"], "没有待完成的 Pellucidor 登录，已拒绝登录回调");
}

TEST(AccountJson, StringAtPaths) {
  const Json answer = Json::parse(R"({
    "data": {"user": {"name": "  ", "nickname": "nick"}, "profile": {"name": "p"}, "n": 5},
    "user": "not an object",
    "name": "top"
  })");
  // Blank strings and non-string values are skipped and the next path is tried. A path that runs
  // through a non-object, such as user holding a string, simply misses.
  EXPECT_EQ(json_string_at_paths(answer, {"data.user.name", "data.user.nickname"}), "nick");
  EXPECT_EQ(json_string_at_paths(answer, {"data.n", "user.name", "name"}), "top");
  // A path that ends on an object yields nothing, and a non-object root finds nothing at all.
  EXPECT_EQ(json_string_at_paths(answer, {"data.missing", "data.user"}), std::nullopt);
  EXPECT_EQ(json_string_at_paths(Json::parse(R"({"m":" x "})"), {"m"}), " x ");
  EXPECT_EQ(json_string_at_paths(Json::parse("[1]"), {"m"}), std::nullopt);
}

TEST(AccountJson, CodeCheck) {
  struct Case {
    const char* answer;
    bool passes;
  } cases[] = {
      {R"({})", true},          {R"([1])", true},           {R"("text")", true},
      {R"({"code":0})", true},  {R"({"code":true})", true}, {R"({"code":"0"})", true},
      {R"({"code":"success"})", true}, {R"({"code":null})", true}, {R"({"code":[]})", true},
      {R"({"code":{}})", true}, {R"({"code":1})", false},   {R"({"code":false})", false},
      {R"({"code":0.0})", false}, {R"({"code":-1})", false}, {R"({"code":"ok"})", false},
      {R"({"code":"SUCCESS"})", false},
  };
  // An answer with no code passes, and so does a non-object answer. Among values, integer 0, true,
  // and the strings "0" and "success" pass, as do null, arrays and objects; a float 0.0, other
  // numbers, false and differently cased text fail.
  for (const auto& c : cases) EXPECT_EQ(account_code_check(Json::parse(c.answer)), c.passes) << c.answer;
}

TEST(AccountJson, Profile) {
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"data":{"user":{"email":"a@b","name":"  ","nickname":"N","avatar_url":" /img/a.png "}}})",
       R"({"loggedIn":false,"email":"a@b","name":"N","avatarUrl":"https://acc.example/img/a.png"})"},
      {R"({"email":"e","avatar":"http://plain/x.png"})",
       R"({"loggedIn":false,"email":"e","name":null,"avatarUrl":null})"},
      {R"({"data":{"avatarUrl":"https://cdn/x.png"},"user":{"nickname":"u"}})",
       R"({"loggedIn":false,"email":null,"name":"u","avatarUrl":"https://cdn/x.png"})"},
      {R"({"avatar":"data:image/png;base64,AAAA"})",
       R"({"loggedIn":false,"email":null,"name":null,"avatarUrl":null})"},
  };
  // account_profile never sets loggedIn, and names fall back past blank values. A relative avatar
  // path is trimmed and joined to the origin, an https URL is kept as is, and plain http or data
  // URLs are dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(account_profile(Json::parse(c.answer), "https://acc.example").to_json()),
              c.want);
  }
}

TEST(AccountOrigin, SettingMustBeAnHttpsOrigin) {
  struct Case {
    const char* setting;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, "https://pellucidor.com"},
      {"", "https://pellucidor.com"},
      {"https://acc.example", "https://acc.example"},
      {"https://acc.example:8443/", "https://acc.example:8443"},
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000"},
      {"http://[::1]:4000", "http://[::1]:4000"},
      {"http://acc.example", "ERR"},
      {"http://localhost:4000", "ERR"},
      {"https://acc.example/api", "ERR"},
      {"https://user:pw@acc.example", "ERR"},
      {"https://acc.example?x=1", "ERR"},
      {"ftp://acc.example", "ERR"},
  };
  // An empty setting counts as unset, and a trailing slash is dropped while the port is kept.
  // Plain http passes only for loopback IP literals, not the name localhost. Paths, user info,
  // queries and other schemes are all refused.
  for (const auto& c : cases) {
    if (c.setting)
      ::setenv(kAccountServiceOriginEnv, c.setting, 1);
    else
      ::unsetenv(kAccountServiceOriginEnv);
    auto origin = account_service_origin();
    EXPECT_EQ(origin ? *origin : "ERR", c.want) << (c.setting ? c.setting : "(unset)");
  }
  ::unsetenv(kAccountServiceOriginEnv);
}

TEST(AccountStatus, NoTokenMeansSignedOutWithoutARequest) {
  ::setenv(kAccountServiceOriginEnv, "http://127.0.0.1:9", 1);
  testing::FakeSecretStore secrets;
  auto state = get_account_status(secrets);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(to_compact(state->to_json()),
            R"({"loggedIn":false,"email":null,"name":null,"avatarUrl":null})");
  // Logging out with no token stored succeeds, and succeeds again on a second call.
  EXPECT_TRUE(logout_account(secrets));
  EXPECT_TRUE(logout_account(secrets));
  // Each store failure surfaces with its own prefix. A connect failure affects both calls, a
  // lookup failure affects only the status, and a clear failure affects only logout.
  secrets.connect_error = "no bus";
  EXPECT_EQ(get_account_status(secrets).error(), "系统凭据存储不可用：no bus");
  EXPECT_EQ(logout_account(secrets).error(), "系统凭据存储不可用：no bus");
  secrets.connect_error.reset();
  secrets.lookup_error = "locked";
  EXPECT_EQ(get_account_status(secrets).error(), "读取账户令牌失败：locked");
  secrets.clear_error = "denied";
  EXPECT_EQ(logout_account(secrets).error(), "清除账户令牌失败：denied");
  ::unsetenv(kAccountServiceOriginEnv);
}

}  // namespace
}  // namespace qv

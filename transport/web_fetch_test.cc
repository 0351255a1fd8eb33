/*
 * Tests the guarded web fetcher from several sides: URL validation, the public-address classifier,
 * refusal of loopback under the default policy, the connect-time recheck, content types and
 * statuses, the body cap, hand-followed redirects, cancellation, result serialization and the
 * registered desktop command. Most network tests run a local HTTPS test server. They widen the
 * policy with loopback_options so that exactly one loopback address is let through besides public
 * ones. The server's requests() count proves whether a connection ever reached it, so a zero means
 * the guard stopped the fetch before any request was sent. Failures are compared against the
 * fetcher's exact error text.
 */
#include "transport/web_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "transport/commands.h"
#include "transport/test_https_server.h"

namespace qv {
namespace {

using testing::http_response;
using testing::HttpsTestServer;

// Loopback is the only peer tests may reach; everything else keeps the real policy.
WebFetchOptions loopback_options(const HttpsTestServer& server) {
  WebFetchOptions o;
  o.address_allowed = [](const sockaddr* a) {
    if (a->sa_family == AF_INET &&
        ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == INADDR_LOOPBACK)
      return true;
    return is_public_address(a);
  };
  // The test server's CA file, so TLS verification accepts its certificate.
  o.ca_file = server.ca_file();
  return o;
}

// Each case expects either acceptance or one exact error text. They cover a bad URL, a non-HTTPS
// scheme, user info with and without a password, localhost spelled in upper case or with a
// trailing dot or as a subdomain, a .local name, and literal loopback, mapped, private and
// link-local addresses.
TEST(WebFetchGuard, UrlChecks) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"not a url", "网页地址无效"},
      {"http://example.com/", "网页只允许不含账号密码的 HTTPS 地址"},
      {"https://user@example.com/", "网页只允许不含账号密码的 HTTPS 地址"},
      {"https://user:pw@example.com/", "网页只允许不含账号密码的 HTTPS 地址"},
      {"ftp://example.com/", "网页只允许不含账号密码的 HTTPS 地址"},
      {"https://localhost/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://LOCALHOST./", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://a.localhost/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://printer.local/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://127.0.0.1/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://[::1]/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://[::ffff:127.0.0.1]/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://10.1.2.3/", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://169.254.169.254/latest", "网页不能访问本机、私有或特殊用途网络地址"},
      {"https://8.8.8.8/", nullptr},
      {"https://example.com/a?b=c", nullptr},
  };
  for (const Case& c : cases) {
    auto r = validate_web_url(c.url);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), c.error) << c.url;
    } else {
      // The ternary calls error() only on a failed result.
      EXPECT_TRUE(r.ok()) << c.url << ": " << (r.ok() ? "" : r.error());
    }
  }
}

TEST(WebFetchGuard, PublicAddresses) {
  std::map<std::string, bool> v4 = {
      {"0.1.2.3", false},        {"10.0.0.1", false},      {"100.64.0.1", false},
      {"100.128.0.1", true},     {"127.0.0.1", false},     {"169.254.1.1", false},
      {"172.16.0.1", false},     {"172.32.0.1", true},     {"192.0.0.8", false},
      {"192.0.2.1", false},      {"192.168.1.1", false},   {"198.18.0.1", false},
      {"198.20.0.1", true},      {"198.51.100.1", false},  {"203.0.113.9", false},
      {"224.0.0.1", false},      {"255.255.255.255", false}, {"8.8.8.8", true},
      {"1.1.1.1", true},
  };
  for (const auto& [text, expected] : v4) {
    in_addr a{};
    // An ASSERT, so a typo in the table fails at once instead of classifying an all-zero address.
    ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &a), 1);
    EXPECT_EQ(is_public_address(a), expected) << text;
  }
  std::map<std::string, bool> v6 = {
      {"::1", false},           {"::", false},          {"fe80::1", false},
      {"fc00::1", false},       {"ff02::1", false},     {"::ffff:8.8.8.8", false},
      {"2002::1", false},       {"2001:db8::1", false}, {"2001:1ff::1", false},
      {"2001:200::1", true},    {"2606:4700::1111", true}, {"4000::1", false},
  };
  for (const auto& [text, expected] : v6) {
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), &a), 1);
    EXPECT_EQ(is_public_address(a), expected) << text;
  }
}

// No address_allowed is set, so the default policy refuses the server's loopback URL. A request
// count of zero shows nothing was sent.
TEST(WebFetchGuard, RefusesLoopbackServerWithTheRealPolicy) {
  HttpsTestServer server([](const std::string&) { return http_response(200, "Content-Type: text/plain\r\n", "x"); });
  WebFetchOptions o;
  o.ca_file = server.ca_file();
  auto r = fetch_web_text(server.url("/"), nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "网页不能访问本机、私有或特殊用途网络地址");
  EXPECT_EQ(server.requests(), 0);
}

// Skips unless the machine's own name first resolves to a non-public address. The name passes the
// URL check, so the refusal comes later and carries the connection-failure text, not the address
// text.
TEST(WebFetchGuard, NameThatResolvesToLoopbackIsRefusedAtResolution) {
  // The zeroed buffer and the size minus one keep the name NUL-terminated even when gethostname
  // truncates it.
  char name[256] = {0};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  addrinfo* res = nullptr;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  bool loopback = getaddrinfo(name, nullptr, &hints, &res) == 0 && res &&
                  !is_public_address(res->ai_addr);
  if (res) freeaddrinfo(res);
  if (!loopback) GTEST_SKIP() << "this machine's name does not resolve to a private address";
  // No options are passed, so the default policy applies.
  auto r = fetch_web_text(std::string("https://") + name + "/", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "网页连接或读取失败，请检查地址、DNS 与网络");
}

TEST(WebFetchGuard, OtherSpellingsOfLoopbackNeverConnect) {
  HttpsTestServer server([](const std::string&) { return http_response(200, "Content-Type: text/plain\r\n", "x"); });
  WebFetchOptions o;
  o.ca_file = server.ca_file();
  const std::string port = std::to_string(server.port());
  // Decimal, hex, shortened, octal and IPv6-mapped spellings of 127.0.0.1. Only failure is
  // checked, not which text explains it.
  for (std::string host : {"2130706433", "0x7f.1", "127.1", "0177.0.0.1", "[::ffff:7f00:1]"}) {
    auto r = fetch_web_text("https://" + host + ":" + port + "/", nullptr, o);
    EXPECT_FALSE(r.ok()) << host;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST(WebFetchGuard, SocketToAForbiddenAddressIsNeverOpened) {
  // The literal passes the URL check under this policy, the connect-time check refuses.
  HttpsTestServer server([](const std::string&) { return http_response(200, "Content-Type: text/plain\r\n", "x"); });
  WebFetchOptions o;
  o.ca_file = server.ca_file();
  int checks = 0;
  // ++checks == 1 is true for the first consult only. The URL check is allowed and every later
  // consult is refused, which yields the connection-failure text with no request served.
  o.address_allowed = [&checks](const sockaddr*) { return ++checks == 1; };
  auto r = fetch_web_text(server.url("/"), nullptr, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "网页连接或读取失败，请检查地址、DNS 与网络");
  EXPECT_EQ(server.requests(), 0);
}

std::string text_page(const std::string& type, const std::string& body) {
  // An empty type omits the Content-Type header entirely, which is what the /none case relies on.
  return http_response(200, type.empty() ? "" : "Content-Type: " + type + "\r\n", body);
}

// The content type comes back verbatim, case and parameters included, and TEXT/HTML is accepted.
// +json and +xml types pass, PDF and a missing type are refused, an empty body is fine, and 404
// becomes a status error.
TEST(WebFetch, ContentTypesAndStatuses) {
  HttpsTestServer server([](const std::string& path) -> std::string {
    if (path == "/html") return text_page("TEXT/HTML; charset=UTF-8", "<p>hi</p>");
    if (path == "/ld") return text_page("application/ld+json", "{}");
    if (path == "/svg") return text_page("image/svg+xml", "<svg/>");
    if (path == "/pdf") return text_page("application/pdf", "%PDF");
    if (path == "/none") return text_page("", "x");
    if (path == "/empty") return text_page("text/plain", "");
    return http_response(404, "Content-Type: text/plain\r\n", "no");
  });
  auto o = loopback_options(server);
  struct Case {
    const char* path;
    const char* error;
    const char* type;
    const char* body;
  } cases[] = {
      {"/html", nullptr, "TEXT/HTML; charset=UTF-8", "<p>hi</p>"},
      {"/ld", nullptr, "application/ld+json", "{}"},
      {"/svg", nullptr, "image/svg+xml", "<svg/>"},
      {"/empty", nullptr, "text/plain", ""},
      {"/pdf", "该链接不是可读取的文本网页", nullptr, nullptr},
      {"/none", "该链接不是可读取的文本网页", nullptr, nullptr},
      {"/missing", "网页返回 HTTP 404", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto r = fetch_web_text(server.url(c.path), nullptr, o);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    // With no redirect, the reported URL is the one requested.
    EXPECT_EQ(r->url, server.url(c.path));
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->body, c.body);
  }
}

// A body of exactly kWebFetchBodyCap bytes is accepted and one byte more is refused. Each size is
// tried both without and with the last http_response flag, which is set when the path contains
// "chunked".
TEST(WebFetch, BodyCapWithAndWithoutLength) {
  const std::string exact(kWebFetchBodyCap, 'a');
  const std::string over(kWebFetchBodyCap + 1, 'a');
  HttpsTestServer server([&](const std::string& path) -> std::string {
    // "/over-chunked" contains both markers, so each of the four paths picks its size and its flag
    // independently.
    const std::string& body = path.find("over") != std::string::npos ? over : exact;
    return http_response(200, "Content-Type: text/plain\r\n", body, path.find("chunked") != std::string::npos);
  });
  auto o = loopback_options(server);
  for (const char* path : {"/exact", "/exact-chunked"}) {
    auto r = fetch_web_text(server.url(path), nullptr, o);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error();
    EXPECT_EQ(r->body.size(), kWebFetchBodyCap);
  }
  for (const char* path : {"/over", "/over-chunked"}) {
    auto r = fetch_web_text(server.url(path), nullptr, o);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "网页内容超过 2 MiB 限制") << path;
  }
}

// /hop/5 needs five redirects (5→4→3→2→1→0) and arrives; the result URL is the last hop, /hop/0.
// /hop/6 needs six and exceeds the limit of five. Each redirect target goes through the same URL
// checks as the first URL.
TEST(WebFetch, RedirectsAreFollowedByHandAndRechecked) {
  HttpsTestServer server([](const std::string& path) -> std::string {
    // /hop/N redirects N more times, then answers.
    if (path.rfind("/hop/", 0) == 0) {
      // substr(5) skips the "/hop/" prefix.
      int n = std::stoi(path.substr(5));
      if (n == 0) return text_page("text/plain", "arrived");
      return http_response(302, "Location: /hop/" + std::to_string(n - 1) + "\r\n", "");
    }
    if (path == "/to-http") return http_response(301, "Location: http://example.com/\r\n", "");
    if (path == "/to-private") return http_response(307, "Location: https://10.0.0.1/\r\n", "");
    if (path == "/no-location") return http_response(302, "", "");
    // The relative Location "b" resolves against /relative/a to /relative/b.
    if (path == "/relative/a") return http_response(302, "Location: b\r\n", "");
    if (path == "/relative/b") return text_page("text/plain", "relative");
    return http_response(404, "", "");
  });
  auto o = loopback_options(server);
  auto five = fetch_web_text(server.url("/hop/5"), nullptr, o);
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->body, "arrived");
  EXPECT_EQ(five->url, server.url("/hop/0"));
  auto six = fetch_web_text(server.url("/hop/6"), nullptr, o);
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error(), "网页重定向超过 5 跳");
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/to-http", "网页只允许不含账号密码的 HTTPS 地址"},
      {"/to-private", "网页不能访问本机、私有或特殊用途网络地址"},
      {"/no-location", "网页重定向缺少有效地址"},
  };
  for (const Case& c : cases) {
    auto r = fetch_web_text(server.url(c.path), nullptr, o);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  auto rel = fetch_web_text(server.url("/relative/a"), nullptr, o);
  ASSERT_TRUE(rel.ok()) << rel.error();
  EXPECT_EQ(rel->body, "relative");
}

TEST(WebFetch, CancelWhileWaitingEndsAtOnce) {
  HttpsTestServer server([](const std::string&) { return HttpsTestServer::kHang; });
  auto o = loopback_options(server);
  auto state = std::make_shared<CommandState>();
  auto reg = register_command(state, std::string("fetch-1"));
  ASSERT_TRUE(reg.ok());
  std::thread canceller([&] {
    // The cancel is sent only once the server reports it is holding the request. If wait_for_hang
    // returns false, no cancel is sent and the timing check is what fails.
    if (server.wait_for_hang()) (void)cancel_command_by_id(*state, "fetch-1");
  });
  auto started = std::chrono::steady_clock::now();
  // The registration is passed in so that the fetch can observe the cancel of "fetch-1".
  auto r = fetch_web_text(server.url("/"), &*reg, o);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Request cancelled");
  // Far below the 15-second budget: the cancel woke the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // reg is still alive, so the id remains registered after the cancel and a second registration of
  // "fetch-1" is refused.
  auto again = register_command(state, std::string("fetch-1"));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Command ID already running");
}

TEST(WebFetch, SerialisesBytesInOrder) {
  // The explicit length keeps both bytes; "\xff" must be serialized as 255, not as a negative
  // char.
  WebFetchResult r{"https://example.com/", "text/plain", std::string("a\xff", 2)};
  EXPECT_EQ(serialize_web_fetch_result(r).dump(),
            R"({"url":"https://example.com/","content_type":"text/plain","bytes":[97,255]})");
}

// Drives web_fetch through the registry as a desktop caller. It checks a private-address refusal,
// a command id containing a dot, and a missing requestId. Afterwards no entry is left in
// CommandState.
TEST(WebFetchCommand, DesktopCommandRegistersTheRequestId) {
  CommandRegistry registry;
  register_transport_commands(registry);
  StateRegistry states;
  auto& commands = states.emplace<CommandState>();
  CommandContext ctx;
  ctx.caller = CallerKind::kDesktop;
  ctx.states = &states;
  EXPECT_EQ(registry.call("web_fetch", Json{{"url", "https://127.0.0.1/"}, {"requestId", "q1"}}, ctx).error(),
            "网页不能访问本机、私有或特殊用途网络地址");
  EXPECT_EQ(registry.call("web_fetch", Json{{"url", "https://example.com/"}, {"requestId", "a.b"}}, ctx).error(),
            "Invalid command ID");
  EXPECT_EQ(registry.call("web_fetch", Json{{"url", "https://example.com/"}}, ctx).error(),
            "requestId 必须是字符串");
  // The id left the registry with the fetch.
  EXPECT_TRUE(commands.entries.empty());
}

}  // namespace
}  // namespace qv

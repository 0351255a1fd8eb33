/*
 * Tests the curl provider transport at four levels. The first is its pure helpers: request rules,
 * config text, arguments and the status split. The second is the stream decoder fed in different
 * read sizes. The third is the request-state map with real child processes. The last is whole
 * transfers against a local HTTPS test server, ending with the command registry.
 * `RecordingChannel` and `CountingChannel` receive what the stream path pushes. Server tests point
 * curl at the server's CA through `CURL_CA_BUNDLE`, and after each transfer, failed or not, they
 * expect the state map to be empty again.
 */
#include "transport/curl_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/command_registry.h"
#include "transport/commands.h"
#include "transport/curl_child.h"
#include "transport/test_https_server.h"

namespace qv {
namespace {

using testing::http_response;
using testing::HttpsTestServer;
using testing::TestHttpRequest;

// Records every message; refuses from message number `open_for` on, as a page that went away.
class RecordingChannel : public CallChannel {
 public:
  explicit RecordingChannel(size_t open_for = SIZE_MAX) : open_for_(open_for) {}
  // Refuses once `open_for_` messages are stored. With the default SIZE_MAX it never refuses; with
  // 1 it takes the headers event and refuses the first data event. Notifying wakes any `wait_for`
  // caller.
  bool send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (messages_.size() >= open_for_) return false;
    messages_.push_back(text);
    arrived_.notify_all();
    return true;
  }
  // Blocks (at most 10 s) until `count` messages arrived.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate form also returns at once when the messages arrived before the wait began. On
    // the 10 s time-out it returns false, so an ASSERT fails instead of the test hanging.
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= count; });
  }
  // Parses a copy of each stored message while the lock is held, so a concurrent `send` cannot
  // change the list mid-loop.
  std::vector<Json> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Json> out;
    for (const std::string& m : messages_) out.push_back(Json::parse(m));
    return out;
  }
  std::vector<std::string> raw() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  // The headers events and the body bytes of all data events.
  std::pair<std::vector<Json>, std::string> split() const {
    // Takes no lock itself because `events()` locks. Locking here as well would lock the
    // non-recursive mutex twice.
    std::vector<Json> headers;
    std::string body;
    for (const Json& e : events()) {
      // A headers event after any data fails the test: the decoder must send headers first and
      // only once.
      if (e["kind"] == "headers") {
        EXPECT_TRUE(body.empty()) << "headers after data";
        headers.push_back(e);
      } else {
        EXPECT_EQ(e["kind"], "data");
        // Every data event carries 1 to `kCurlStreamReadSize` bytes, which
        // `LargeBodiesGoOutInBoundedEvents` relies on when it counts events.
        EXPECT_GE(e["bytes"].size(), 1u);
        EXPECT_LE(e["bytes"].size(), kCurlStreamReadSize);
        // Bytes travel as JSON numbers 0..255; the cast back to char restores values above 127,
        // such as 0xff.
        for (const Json& b : e["bytes"]) body.push_back(static_cast<char>(b.get<int>()));
      }
    }
    return {headers, body};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
  size_t open_for_;
};

// Counts the body bytes it is sent without keeping them.
class CountingChannel : public CallChannel {
 public:
  // Keeps no copy, so a 32 MiB body can be counted without holding it. Headers events do not start
  // with the data prefix and add nothing.
  bool send(const std::string& text) override {
    // {"kind":"data","bytes":[n,n,...]}: one comma before the list, one per byte after the first.
    if (text.rfind("{\"kind\":\"data\"", 0) == 0)
      bytes += static_cast<size_t>(std::count(text.begin(), text.end(), ','));
    return true;
  }
  size_t bytes = 0;
};

// The defaults pass every rule: a valid id, POST, one content-type header and a body of "{}". Each
// test changes only what it checks.
CurlProviderRequest make_request(const std::string& url, const std::string& id = "curl_test1") {
  CurlProviderRequest r;
  r.request_id = id;
  r.url = url;
  r.method = "POST";
  r.headers = {{"content-type", "application/json"}};
  r.body = "{}";
  return r;
}

// curl trusts the test server's certificate the way a user would point it at a CA.
class CurlAgainstServer : public ::testing::Test {
 protected:
  // Overwrites any earlier value, so calling it for a second server retargets the child curl,
  // which inherits the environment.
  void trust(const HttpsTestServer& server) {
    ::setenv("CURL_CA_BUNDLE", server.ca_file().c_str(), 1);
  }
  // Clears the variable so later tests start without it. gtest builds a fresh fixture, and so a
  // fresh `state`, for each test.
  void TearDown() override { ::unsetenv("CURL_CA_BUNDLE"); }
  CurlRequestState state;
};

// Each case changes one field of a valid request and checks for acceptance or the exact error. The
// pairs 128/129, 12/13, 64/65, 256/257 and 16384/16385 pin both sides of each limit.
TEST(CurlRequestRules, ValidationInOrder) {
  auto base = [] { return make_request("https://api.example.com/v1/chat"); };
  struct Case {
    const char* label;
    std::function<void(CurlProviderRequest&)> change;
    const char* error;  // nullptr: accepted
  };
  // The "id first" case breaks both the id and the method yet expects the id error, which proves
  // the id rule runs before the method rule. The body may hold line feeds because it never enters
  // a config line.
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, nullptr},
      {"id of 128", [](auto& r) { r.request_id = std::string(128, 'a'); }, nullptr},
      {"id of 129", [](auto& r) { r.request_id = std::string(129, 'a'); },
       "CURL_TRANSPORT: invalid request identifier"},
      {"empty id", [](auto& r) { r.request_id = ""; }, "CURL_TRANSPORT: invalid request identifier"},
      {"id with dot", [](auto& r) { r.request_id = "a.b"; }, "CURL_TRANSPORT: invalid request identifier"},
      {"id first", [](auto& r) { r.request_id = "a b"; r.method = "get"; },
       "CURL_TRANSPORT: invalid request identifier"},
      {"body of 24 MiB", [](auto& r) { r.body.assign(kCurlRequestBodyLimit, 'x'); }, nullptr},
      {"body over 24 MiB", [](auto& r) { r.body.assign(kCurlRequestBodyLimit + 1, 'x'); },
       "CURL_TRANSPORT: request body exceeded the safety limit"},
      {"lower-case method", [](auto& r) { r.method = "post"; }, "CURL_TRANSPORT: invalid request method"},
      {"13 letters", [](auto& r) { r.method = "ABCDEFGHIJKLM"; }, "CURL_TRANSPORT: invalid request method"},
      {"12 letters", [](auto& r) { r.method = "ABCDEFGHIJKL"; }, nullptr},
      {"empty method", [](auto& r) { r.method = ""; }, "CURL_TRANSPORT: invalid request method"},
      {"not a url", [](auto& r) { r.url = "not a url"; }, "CURL_TRANSPORT: invalid provider URL"},
      {"http", [](auto& r) { r.url = "http://api.example.com/v1"; },
       "CURL_TRANSPORT: provider URL must be HTTPS without embedded credentials"},
      {"user", [](auto& r) { r.url = "https://me@api.example.com/v1"; },
       "CURL_TRANSPORT: provider URL must be HTTPS without embedded credentials"},
      {"user and password", [](auto& r) { r.url = "https://me:pw@api.example.com/v1"; },
       "CURL_TRANSPORT: provider URL must be HTTPS without embedded credentials"},
      {"upper-case scheme", [](auto& r) { r.url = "HTTPS://api.example.com/v1"; }, nullptr},
      {"64 headers", [](auto& r) { r.headers.assign(64, {"x-a", "1"}); }, nullptr},
      {"65 headers", [](auto& r) { r.headers.assign(65, {"x-a", "1"}); },
       "CURL_TRANSPORT: too many request headers"},
      {"name of 256", [](auto& r) { r.headers = {{std::string(256, 'n'), "v"}}; }, nullptr},
      {"name of 257", [](auto& r) { r.headers = {{std::string(257, 'n'), "v"}}; },
       "CURL_TRANSPORT: invalid request header"},
      {"value of 16384", [](auto& r) { r.headers = {{"x", std::string(16384, 'v')}}; }, nullptr},
      {"value of 16385", [](auto& r) { r.headers = {{"x", std::string(16385, 'v')}}; },
       "CURL_TRANSPORT: invalid request header"},
      {"empty name", [](auto& r) { r.headers = {{"", "v"}}; }, "CURL_TRANSPORT: invalid request header"},
      {"colon in name", [](auto& r) { r.headers = {{"a:b", "v"}}; }, "CURL_TRANSPORT: invalid request header"},
      {"line feed in name", [](auto& r) { r.headers = {{"a\nb", "v"}}; },
       "CURL_TRANSPORT: invalid request header"},
      {"line feed in value", [](auto& r) { r.headers = {{"a", "v\r\nx-injected: 1"}}; },
       "CURL_TRANSPORT: invalid request header"},
      {"body with line feeds", [](auto& r) { r.body = "a\nb\r\n"; }, nullptr},
  };
  for (const Case& c : cases) {
    CurlProviderRequest r = base();
    c.change(r);
    Status s = validate_curl_provider_request(r);
    // ASSERT inside the loop ends the whole test at the first error case that was accepted. The
    // label names which one.
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.label;
      EXPECT_EQ(s.error(), c.error) << c.label;
    } else {
      EXPECT_TRUE(s.ok()) << c.label << ": " << (s.ok() ? "" : s.error());
    }
  }
}

// The URL's quotes become \" and the backslash in `k\ey"q` is doubled. "Expect:" with no value
// comes first, so curl sends no Expect header. `globoff` keeps braces and brackets from being read
// as URL patterns. A body starting with "@" stays out of the text because only "@/dev/fd/3" is
// named.
TEST(CurlRequestRules, ConfigTextAndArguments) {
  CurlProviderRequest r = make_request("https://api.example.com/v1/chat?a=\"b\"", "curl_abc");
  r.headers = {{"authorization", "Bearer k\\ey\"q"}, {"x-b", ""}};
  r.body = "@/etc/passwd";
  auto buffered = build_curl_provider_config(r, CurlMode::kBuffered);
  ASSERT_TRUE(buffered.ok()) << buffered.error();
  const std::string common =
      "url = \"https://api.example.com/v1/chat?a=\\\"b\\\"\"\n"
      "request = \"POST\"\n"
      "header = \"Expect:\"\n"
      "header = \"authorization: Bearer k\\\\ey\\\"q\"\n"
      "header = \"x-b: \"\n"
      "data-binary = \"@/dev/fd/3\"\n"
      "globoff\n"
      "write-out = \"__QUELVARIN_HTTP_STATUS_curl_abc__%{http_code}\"\n";
  EXPECT_EQ(*buffered, common);
  auto stream = build_curl_provider_config(r, CurlMode::kStream);
  ASSERT_TRUE(stream.ok());
  // Stream mode adds `include` so the response headers appear in curl's output for the decoder.
  // `suppress-connect-headers` keeps proxy CONNECT responses out of that output.
  EXPECT_EQ(*stream, common + "include\nsuppress-connect-headers\n");
  // The body never appears in the config: it goes through descriptor 3.
  EXPECT_EQ(stream->find("passwd"), std::string::npos);

  struct Timeout {
    std::optional<uint64_t> ms;
    const char* arg;
  } timeouts[] = {{500, "3.000"}, {120000, "60.000"}, {std::nullopt, "12.000"},
                  {12345, "12.345"}, {3000, "3.000"}, {60000, "60.000"}};
  // Clamping traced: 500 rises to "3.000", 120000 falls to "60.000", absent gives "12.000" and
  // 12345 gives "12.345". The total limit stays "900" whatever the connect time-out is.
  for (const Timeout& t : timeouts) {
    r.connect_timeout_ms = t.ms;
    std::vector<std::string> expected = {"--config", "-", "--silent", "--show-error",
                                         "--no-buffer", "--http1.1", "--connect-timeout", t.arg,
                                         "--max-time", "900"};
    EXPECT_EQ(curl_provider_arguments(r), expected) << t.arg;
  }

  // For the input `a\n"b` (backslash, n, quote, b) the backslash is doubled, the quote escaped and
  // the whole wrapped in quotes. The second argument is only the error text used on refusal.
  auto quoted = quote_curl_config_value("a\\n\"b", "broken");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(*quoted, "\"a\\\\n\\\"b\"");
  // A real CR or LF would end the config line and start a new curl option, so each is refused with
  // the caller's message.
  for (const char* bad : {"a\nb", "a\rb", "\n"}) {
    auto refused = quote_curl_config_value(bad, "CURL_TRANSPORT: request values cannot contain line breaks");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "CURL_TRANSPORT: request values cannot contain line breaks");
  }
}

// In the third case the body ends at 1 + m.size() + 1 ("a", a marker, "x"), so only the last
// marker counts. The text after it, " +201\n", still reads as 201.
TEST(CurlRequestRules, StatusAfterTheLastMarker) {
  const std::string m = curl_status_marker("id1");
  struct Case {
    std::string output;
    int status;  // 0: failure
    const char* error;
    size_t body_end;
  } cases[] = {
      {"body" + m + "200", 200, nullptr, 4},
      {m + "429", 429, nullptr, 0},
      {"a" + m + "x" + m + " +201\n", 201, nullptr, 1 + m.size() + 1},
      {"no marker", 0, "CURL_TRANSPORT: provider did not return an HTTP status", 0},
      {m + "000", 0, "CURL_TRANSPORT: provider returned an invalid HTTP status", 0},
      {m + "600", 0, "CURL_TRANSPORT: provider returned an invalid HTTP status", 0},
      {m + "99", 0, "CURL_TRANSPORT: provider returned an invalid HTTP status", 0},
      {m + "2OO", 0, "CURL_TRANSPORT: provider returned an invalid HTTP status", 0},
      {m + "65736", 0, "CURL_TRANSPORT: provider returned an invalid HTTP status", 0},
  };
  for (const Case& c : cases) {
    auto r = split_curl_status(c.output, m);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.output;
      EXPECT_EQ(r.error(), c.error) << c.output;
    } else {
      ASSERT_TRUE(r.ok()) << c.output << ": " << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->marker_pos, c.body_end);
    }
  }
}

// Stream output through the decoder in every chunking: one byte at a time, small odd
// pieces and whole, always the same events.
TEST(CurlStreamDecoding, SameEventsWhateverTheReads) {
  // Each case is fed in 1-byte, 7-byte and 8192-byte reads and must give the same events. With
  // 1-byte reads, every byte that could begin the marker must be held back until later bytes
  // decide.
  const std::string m = curl_status_marker("s1");
  struct Case {
    const char* label;
    std::string output;
    int status;
    Json headers;
    std::string body;
  };
  const std::string sse = "data: {\"a\":1}\n\ndata: [DONE]";  // last line without a line feed
  // The 100 Continue block sends nothing; only the 200 block does. Its list keeps Content-Type and
  // RETRY-AFTER with their case as sent and the value trimmed from "  3 " to "3". X-Request-Id and
  // Retry-After-Extra are dropped.
  const std::vector<Case> cases = {
      {"continue then ok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
       "X-Request-Id: 7\r\nRETRY-AFTER:  3 \r\n\r\n" + sse + m + "200",
       200, Json::array({Json::array({"Content-Type", "text/event-stream"}), Json::array({"RETRY-AFTER", "3"})}),
       sse},
      {"error body", "HTTP/1.1 429 Too Many\r\ncontent-type: application/json\r\n\r\n{\"error\":\"slow\"}" + m + "429",
       429, Json::array({Json::array({"content-type", "application/json"})}), "{\"error\":\"slow\"}"},
      {"body ending like the marker starts", "HTTP/1.1 200 OK\r\n\r\nab__QUEL" + m + "200", 200,
       Json::array(), "ab__QUEL"},
      {"marker text inside the body", "HTTP/1.1 200 OK\r\n\r\nx" + m + "200 and more" + m + "200", 200,
       Json::array(), "x" + m + "200 and more"},
      {"empty body", "HTTP/1.1 204 No Content\r\nRetry-After-Extra: 1\r\n\r\n" + m + "204", 204,
       Json::array(), ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{8192}}) {
      RecordingChannel channel;
      CurlStreamDecoder decoder(m, channel);
      Status status;
      // Feeding stops at the first failure, and `finish` runs only after every read succeeded.
      for (size_t pos = 0; pos < c.output.size() && status.ok(); pos += piece)
        status = decoder.feed(std::string_view(c.output).substr(pos, piece));
      if (status.ok()) status = decoder.finish();
      ASSERT_TRUE(status.ok()) << c.label << " " << piece << ": " << status.error();
      auto [headers, body] = channel.split();
      ASSERT_EQ(headers.size(), 1u) << c.label;
      EXPECT_EQ(headers[0], (Json{{"kind", "headers"}, {"status", c.status}, {"headers", c.headers}}))
          << c.label;
      // Compares raw text to show that "kind" is the first key of the headers event, not just
      // present.
      EXPECT_EQ(channel.raw().front().rfind("{\"kind\":\"headers\"", 0), 0u);
      EXPECT_EQ(body, c.body) << c.label << " " << piece;
      // `body()` keeps the marker and code, so the same split used in buffered mode recovers the
      // status from it.
      auto split = split_curl_status(decoder.body(), m);
      ASSERT_TRUE(split.ok());
      EXPECT_EQ(split->status, c.status);
    }
  }
}

// No 'z' can start the marker, so each read is forwarded in full. Traced: headers event, one event
// for the first 100 bytes, then 19,900 bytes as 8192 + 8192 + 3516.
TEST(CurlStreamDecoding, LargeBodiesGoOutInBoundedEvents) {
  const std::string m = curl_status_marker("s2");
  std::string body(20000, 'z');
  RecordingChannel channel;
  CurlStreamDecoder decoder(m, channel);
  ASSERT_TRUE(decoder.feed("HTTP/1.1 200 OK\r\n\r\n" + body.substr(0, 100)).ok());
  ASSERT_TRUE(decoder.feed(body.substr(100) + m + "200").ok());
  ASSERT_TRUE(decoder.finish().ok());
  auto [headers, got] = channel.split();
  EXPECT_EQ(got, body);
  EXPECT_EQ(channel.raw().size(), 1u + 1u + 3u);  // headers, the first read, 19,900 in three
}

TEST(CurlStreamDecoding, Failures) {
  const std::string m = curl_status_marker("s3");
  // Grows past `kCurlHeaderLimit` (65536) in lines of 112 bytes, so the block alone is over the
  // cap.
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  while (many_headers.size() <= kCurlHeaderLimit) many_headers += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    const char* label;
    std::string output;
    const char* error;
  } cases[] = {
      {"nothing at all", "", "CURL_TRANSPORT: missing HTTP status"},
      {"only the marker (connection refused)", m + "000", "CURL_TRANSPORT: missing HTTP status"},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", "CURL_TRANSPORT: missing HTTP status"},
      {"status out of range", "HTTP/1.1 600 X\r\n\r\n", "CURL_TRANSPORT: missing HTTP status"},
      {"ends inside the block", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n", "CURL_TRANSPORT: incomplete HTTP headers"},
      {"ends after a continue block", "HTTP/1.1 100 Continue\r\n\r\n", "CURL_TRANSPORT: missing HTTP status"},
      {"header not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "CURL_TRANSPORT: invalid HTTP headers"},
      {"headers too large", many_headers + "\r\n", "CURL_TRANSPORT: HTTP headers too large"},
      {"one endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(kCurlHeaderLimit + 10, 'a'),
       "CURL_TRANSPORT: HTTP headers too large"},
  };
  for (const Case& c : cases) {
    RecordingChannel channel;
    CurlStreamDecoder decoder(m, channel);
    Status status = decoder.feed(c.output);
    if (status.ok()) status = decoder.finish();
    ASSERT_FALSE(status.ok()) << c.label;
    EXPECT_EQ(status.error(), c.error) << c.label;
    // No case sends anything: the headers event leaves only after a complete and valid block.
    EXPECT_TRUE(channel.raw().empty()) << c.label;
  }
  // The body cap counts everything after the headers.
  CountingChannel channel;
  CurlStreamDecoder decoder(m, channel);
  ASSERT_TRUE(decoder.feed("HTTP/1.1 200 OK\r\n\r\n").ok());
  ASSERT_TRUE(decoder.feed(std::string(kCurlResponseLimit, 'a')).ok());
  Status over = decoder.feed("b");
  EXPECT_EQ(channel.bytes, kCurlResponseLimit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "CURL_TRANSPORT: provider response exceeded the safety limit");
  // A receiver that went away stops the decoder.
  RecordingChannel gone(0);
  CurlStreamDecoder refused(m, gone);
  Status closed = refused.feed("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "CURL_TRANSPORT: stream receiver closed");
}

TEST(CurlRequestStateMap, ReplacedEntriesAndEarlyAborts) {
  // Each entry gets a real `/bin/sleep` process so that aborts have something to kill.
  auto start = [] {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.stdout_mode = StdioMode::kNull;
    o.stderr_mode = StdioMode::kNull;
    auto child = spawn_child(o);
    EXPECT_TRUE(child.ok());
    return std::make_shared<CurlTransferChild>(std::move(child).value());
  };
  CurlRequestState state;
  auto first = start();
  auto second = start();
  ASSERT_TRUE(state.insert("curl_x", first));
  ASSERT_TRUE(state.insert("curl_x", second));  // the same id again replaces the entry
  // `remove` with the first child's pointer leaves the newer entry under the same id.
  state.remove("curl_x", first.get());          // the first transfer ends: the second stays
  EXPECT_EQ(state.find("curl_x"), second);
  ASSERT_TRUE(abort_curl_provider_fetch("curl_x", state).ok());
  // The abort reached the second child, and the test expects this exit value from `wait`.
  EXPECT_EQ(second->process.wait().value(), 137);
  state.remove("curl_x", second.get());
  EXPECT_EQ(state.size(), 0u);

  // An abort before the transfer registered stops it when it does, once.
  ASSERT_TRUE(abort_curl_provider_fetch("curl_y", state).ok());
  EXPECT_TRUE(state.abort_pending("curl_y"));
  EXPECT_FALSE(state.insert("curl_y", start()));
  EXPECT_FALSE(state.abort_pending("curl_y"));
  EXPECT_TRUE(state.insert("curl_y", first));
  // `first` was never aborted and is still running, so it is killed here to end the test cleanly.
  first->process.kill_group();
}

TEST_F(CurlAgainstServer, BufferedRequestReachesTheServerUnchanged) {
  HttpsTestServer server([](const TestHttpRequest& r) {
    return http_response(200, "Content-Type: application/json\r\n", "{\"echo\":" + std::to_string(r.body.size()) + "}");
  });
  trust(server);
  // Over 200 KiB with everything a config line could not carry: line feeds, quotes,
  // backslashes, a leading "@".
  std::string body = "@start\\n\"quoted\"\nline two\r\n";
  while (body.size() < 200 * 1024) body += "{\"role\":\"user\",\"content\":\"0123456789\\\\n\"}\n";
  CurlProviderRequest r = make_request(server.url("/v1/chat/completions?x={a,b}"));
  r.headers = {{"authorization", "Bearer sk-test"}, {"content-type", "application/json"}, {"x-trace", "a\"b\\c"}};
  r.body = body;
  auto response = curl_provider_fetch(r, state);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_text, "");
  EXPECT_EQ(response->body, "{\"echo\":" + std::to_string(body.size()) + "}");
  auto got = server.received();
  // One request arrived with the braces intact because `globoff` turns off URL patterns.
  ASSERT_EQ(got.size(), 1u);  // the braces are no pattern of several URLs
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/chat/completions?x={a,b}");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got[0].header("x-trace"), "a\"b\\c");
  // Only one content-type arrives, because assigning `r.headers` replaced the default list. No
  // Expect header arrives either, since the config empties it.
  EXPECT_EQ(got[0].header_count("content-type"), 1u);
  EXPECT_FALSE(got[0].header("expect"));
  EXPECT_EQ(state.size(), 0u);

  // An HTTP error is the provider's answer, not a transport failure.
  HttpsTestServer limited([](const TestHttpRequest&) {
    return http_response(429, "Retry-After: 2\r\n", "{\"error\":\"rate\"}");
  });
  trust(limited);
  CurlProviderRequest get = make_request(limited.url("/v1/models"));
  get.method = "GET";
  get.body = "";
  auto answer = curl_provider_fetch(get, state);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->body, "{\"error\":\"rate\"}");
  EXPECT_EQ(limited.received().at(0).method, "GET");
  EXPECT_EQ(limited.received().at(0).body, "");
}

// Headers arrive as one event with only Content-Type kept. The data events rebuild `sse` exactly,
// without the marker, and the returned body stays empty.
TEST_F(CurlAgainstServer, StreamDeliversHeadersThenBodyWithoutTheMarker) {
  const std::string sse = "data: {\"delta\":\"hi\"}\n\ndata: {\"delta\":\"there\"}";
  HttpsTestServer server([&](const TestHttpRequest&) {
    return http_response(200, "Content-Type: text/event-stream\r\nX-Request-Id: 9\r\n", sse, true);
  });
  trust(server);
  RecordingChannel channel;
  auto response = curl_provider_stream(make_request(server.url("/v1/chat"), "curl_s1"), state, channel);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  auto [headers, body] = channel.split();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0], (Json{{"kind", "headers"}, {"status", 200},
                              {"headers", Json::array({Json::array({"Content-Type", "text/event-stream"})})}}));
  EXPECT_EQ(body, sse);
  EXPECT_EQ(state.size(), 0u);
}

TEST_F(CurlAgainstServer, TransportFailures) {
  HttpsTestServer server([](const TestHttpRequest& r) {
    if (r.path == "/latin1") return http_response(200, "", "caf\xe9");
    if (r.path == "/big") return http_response(200, "", std::string(kCurlResponseLimit, 'a'));
    return http_response(200, "", "ok");
  });
  trust(server);
  // The marker depends on the id, so "curl_big" is used for both requests. Traced: a 34-byte
  // marker plus "200" is 37, so `exact` sends 33554432 − 37 = 33554395 bytes and the output is
  // exactly the limit.
  const std::string marker_and_code = curl_status_marker("curl_big") + "200";
  HttpsTestServer exact([&](const TestHttpRequest&) {
    return http_response(200, "", std::string(kCurlResponseLimit - marker_and_code.size(), 'a'));
  });

  auto r = make_request(server.url("/latin1"));
  // 0xe9 alone is not valid UTF-8, so the buffered body is refused.
  auto latin = curl_provider_fetch(r, state);
  ASSERT_FALSE(latin.ok());
  EXPECT_EQ(latin.error(), "CURL_TRANSPORT: provider response was not valid UTF-8");

  r = make_request(server.url("/big"), "curl_big");
  // A body of the full limit plus the marker curl appends is over the cap.
  auto big = curl_provider_fetch(r, state);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "CURL_TRANSPORT: provider response exceeded the safety limit");

  trust(exact);
  r = make_request(exact.url("/"), "curl_big");
  auto fits = curl_provider_fetch(r, state);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->body.size(), kCurlResponseLimit - marker_and_code.size());

  // Nobody listens on the port of a stopped server.
  int closed_port;
  {
    HttpsTestServer gone([](const TestHttpRequest&) { return std::string(); });
    closed_port = gone.port();
  }
  r = make_request("https://127.0.0.1:" + std::to_string(closed_port) + "/");
  auto refused = curl_provider_fetch(r, state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "CURL_TRANSPORT: local compatibility request failed");
  RecordingChannel channel;
  // In stream mode curl's output is only the marker and "000". The decoder reports a missing
  // status as in `Failures`, and nothing reaches the channel.
  auto refused_stream = curl_provider_stream(r, state, channel);
  ASSERT_FALSE(refused_stream.ok());
  EXPECT_EQ(refused_stream.error(), "CURL_TRANSPORT: missing HTTP status");
  EXPECT_TRUE(channel.raw().empty());

  // A path that does not exist and a path that is a directory both give the same unavailability
  // error, and neither leaves an entry in the map.
  CurlTransportOptions missing;
  missing.curl_program = "/nonexistent/curl";
  auto unavailable = curl_provider_fetch(make_request(server.url("/")), state, missing);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "CURL_TRANSPORT: Windows curl.exe is unavailable");
  missing.curl_program = "/usr/bin";
  unavailable = curl_provider_fetch(make_request(server.url("/")), state, missing);
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error(), "CURL_TRANSPORT: Windows curl.exe is unavailable");
  EXPECT_EQ(state.size(), 0u);
}

TEST_F(CurlAgainstServer, AbortsStopTheTransfer) {
  HttpsTestServer server([](const TestHttpRequest& r) {
    if (r.path == "/headers-then-wait")
      return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n" + HttpsTestServer::kHang;
    return HttpsTestServer::kHang;
  });
  trust(server);

  // An abort of an id nobody runs is no error.
  EXPECT_TRUE(abort_curl_provider_fetch("curl_unknown", state).ok());
  // A space breaks the id rule, so aborts are validated before any lookup.
  Status bad = abort_curl_provider_fetch("bad id", state);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "CURL_TRANSPORT: invalid request identifier");

  auto running = std::async(std::launch::async, [&] {
    return curl_provider_fetch(make_request(server.url("/wait"), "curl_a1"), state);
  });
  // Waiting until the server holds the request ensures the transfer is registered before the
  // abort, which `find` confirms.
  ASSERT_TRUE(server.wait_for_hang());
  ASSERT_TRUE(state.find("curl_a1"));
  EXPECT_TRUE(abort_curl_provider_fetch("curl_a1", state).ok());
  auto aborted = running.get();
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error(), "CURL_TRANSPORT: local compatibility request failed");
  EXPECT_EQ(state.size(), 0u);
  // Aborting the finished transfer again answers as before.
  EXPECT_TRUE(abort_curl_provider_fetch("curl_a1", state).ok());

  // Mid-stream: the data that came stays delivered, the transfer fails.
  RecordingChannel channel;
  auto streaming = std::async(std::launch::async, [&] {
    return curl_provider_stream(make_request(server.url("/headers-then-wait"), "curl_a2"), state, channel);
  });
  // Two messages means the headers event and the first data event arrived before the abort. They
  // stay delivered although the result fails.
  ASSERT_TRUE(channel.wait_for(2));
  EXPECT_TRUE(abort_curl_provider_fetch("curl_a2", state).ok());
  auto stream_result = streaming.get();
  ASSERT_FALSE(stream_result.ok());
  EXPECT_EQ(stream_result.error(), "CURL_TRANSPORT: local compatibility request failed");
  auto [headers, body] = channel.split();
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_EQ(body, "data: 1\n\n");

  // An abort that overtakes its transfer still stops it: nothing is sent.
  const int before = server.requests();
  EXPECT_TRUE(abort_curl_provider_fetch("curl_a3", state).ok());
  auto overtaken = curl_provider_fetch(make_request(server.url("/wait"), "curl_a3"), state);
  ASSERT_FALSE(overtaken.ok());
  EXPECT_EQ(overtaken.error(), "CURL_TRANSPORT: local compatibility request failed");
  EXPECT_EQ(server.requests(), before);
}

TEST_F(CurlAgainstServer, ReceiverGoneKillsCurl) {
  HttpsTestServer server([](const TestHttpRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n" + HttpsTestServer::kHang;
  });
  trust(server);
  // Refusing the first data event ends the transfer with "stream receiver closed" instead of
  // waiting on the hanging server. The empty map shows the transfer was cleaned up.
  RecordingChannel channel(1);  // takes the headers, then the page is gone
  auto result = curl_provider_stream(make_request(server.url("/"), "curl_r1"), state, channel);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "CURL_TRANSPORT: stream receiver closed");
  EXPECT_EQ(channel.raw().size(), 1u);
  EXPECT_EQ(state.size(), 0u);
}

TEST_F(CurlAgainstServer, CommandsThroughTheRegistry) {
  HttpsTestServer server([](const TestHttpRequest& r) {
    return http_response(200, "Content-Type: text/plain\r\n", "got " + r.body);
  });
  trust(server);
  CommandRegistry registry;
  register_transport_commands(registry);
  StateRegistry states;
  // Transfers find their `CurlRequestState` in this registry. The `stateless` context below has
  // none and is refused.
  states.emplace<CurlRequestState>();
  auto channel = std::make_shared<RecordingChannel>();
  CommandContext ctx;
  ctx.caller = CallerKind::kDesktop;
  ctx.states = &states;
  // Only "__CHANNEL__:1" opens a channel. Any other reference gives nullptr, which the stream
  // command reports as "not a channel".
  ctx.open_channel = [&](const Json& ref) -> std::shared_ptr<CallChannel> {
    return ref == "__CHANNEL__:1" ? channel : nullptr;
  };
  // Keys are camelCase; "ignored" is skipped, and `connectTimeoutMs` goes through the clamp
  // unchanged as 5000.
  Json request = {{"requestId", "curl_c1"}, {"url", server.url("/x")}, {"method", "POST"},
                  {"headers", Json::array({Json::array({"content-type", "text/plain"})})},
                  {"body", "hello"}, {"connectTimeoutMs", 5000}, {"ignored", true}};
  auto fetched = registry.call("curl_provider_fetch", {{"request", request}}, ctx);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(*fetched, (Json{{"status", 200}, {"statusText", ""}, {"body", "got hello"}}));

  auto streamed = registry.call("curl_provider_stream", {{"request", request}, {"onChunk", "__CHANNEL__:1"}}, ctx);
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  EXPECT_EQ(*streamed, (Json{{"status", 200}, {"statusText", ""}, {"body", ""}}));
  EXPECT_EQ(channel->split().second, "got hello");

  // Aborting a finished or unknown id answers JSON null rather than an error.
  EXPECT_EQ(registry.call("abort_curl_provider_fetch", {{"requestId", "curl_done"}}, ctx).value(), Json(nullptr));

  struct Refusal {
    const char* command;
    Json args;
    const char* error;
  } refusals[] = {
      {"curl_provider_fetch", {{"request", {{"requestId", std::string(129, 'a')}, {"url", "https://a/"}, {"method", "GET"}, {"headers", Json::array()}, {"body", ""}}}},
       "CURL_TRANSPORT: invalid request identifier"},
      {"curl_provider_fetch", {{"request", {{"requestId", "a"}, {"url", "https://a/"}, {"method", "GET"}, {"body", ""}}}},
       "invalid args `request` for command `curl_provider_fetch`: missing field `headers`"},
      {"curl_provider_fetch", {{"request", {{"requestId", "a"}, {"url", "https://a/"}, {"method", "GET"}, {"headers", Json::array({Json::array({"x"})})}, {"body", ""}}}},
       "invalid args `request` for command `curl_provider_fetch`: each header must be a [name, value] pair of strings"},
      {"curl_provider_stream", {{"request", request}, {"onChunk", "__CHANNEL__:2"}},
       "invalid args `onChunk` for command `curl_provider_stream`: not a channel"},
      {"abort_curl_provider_fetch", {{"requestId", "a.b"}}, "CURL_TRANSPORT: invalid request identifier"},
      {"abort_curl_provider_fetch", Json::object(),
       "invalid args `requestId` for command `abort_curl_provider_fetch`: not a string"},
  };
  for (const Refusal& r : refusals) {
    auto answer = registry.call(r.command, r.args, ctx);
    ASSERT_FALSE(answer.ok()) << r.command;
    EXPECT_EQ(answer.error(), r.error);
  }
  CommandContext stateless;
  auto no_state = registry.call("curl_provider_fetch", {{"request", request}}, stateless);
  ASSERT_FALSE(no_state.ok());
  EXPECT_EQ(no_state.error(), "CURL_TRANSPORT: request state is unavailable");
  // Only the fetch and the stream reached the server. None of the refusals, including the one
  // without state, sent anything.
  EXPECT_EQ(server.requests(), 2);
}

}  // namespace
}  // namespace qv

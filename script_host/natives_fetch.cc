// The HTTP host's natives: __quelvarinBodyBase64, __quelvarinNewFetch,
// __quelvarinAbortFetch, __quelvarinFetchControlled and __quelvarinFetch. A request is
// checked against every limit before anything is built or sent, then runs on the run's
// HttpClient; its response reaches the script callback as events, one at a time, each
// waiting for the callback's promise. Abort and the host's stop end a request at once.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/base64.h"
#include "common/json.h"
#include "script_host/http_client.h"
#include "script_host/run_state.h"

namespace qv::script {

namespace {

// Cap on the whole request JSON text: 34 MiB, which is 2 MiB more than the largest bodyBase64
// string kMaxBase64 allows. It is checked before any parsing.
constexpr size_t kMaxRequestText = 35651584;
// Request body cap of 24 MiB. It applies to a text body, to a decoded base64 body and to the
// Uint8Array that __quelvarinBodyBase64 encodes.
constexpr size_t kMaxBody = 25165824;
// 32 MiB of base64 text, exactly what a 24 MiB body encodes to (24 × 4 / 3 = 32). Any body within
// kMaxBody therefore passes this length check before decoding.
constexpr size_t kMaxBase64 = 33554432;
constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 16384;
// Response body cap of 32 MiB. It is counted as a running total across every on_body call of one
// request.
constexpr uint64_t kMaxResponseBody = 33554432;
// Largest slice of a body chunk that goes out in one event. A 40000-byte chunk goes out as 16384,
// 16384 and 7232 bytes, each sent only after the callback's promise for the previous event
// fulfils.
constexpr size_t kEventBytes = 16384;
// Most ids __quelvarinNewFetch keeps registered at once. An id leaves the registry when it is
// aborted or when its request finishes.
constexpr size_t kMaxFetchIds = 64;

// A script error not yet thrown: fail() throws it in the engine and takes it back as the rejection
// reason.
struct Failure {
  ErrorKind kind;
  std::string message;
};

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name fails.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Allows tab and every byte from 0x20 upward except DEL, so UTF-8 bytes pass while CR, LF and
// other control bytes fail, and a value cannot split into extra header lines.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
  return true;
}

// True only for literal addresses: a bracketed IPv6 literal that is ::1, or any IPv4 address whose
// top octet is 127, such as 127.1.2.3. Names such as localhost do not parse as addresses and give
// false.
bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

// Owns one curl URL handle for a single parse. h is checked for null before use in parse_request.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  // Copies one URL component, or returns nullopt when curl reports an error or no value. The curl
  // string is freed after copying.
  std::optional<std::string> part(CURLUPart which) {
    char* v = nullptr;
    if (curl_url_get(h, which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
    std::string out(v);
    curl_free(v);
    return out;
  }
};

// The request record from its JSON text: an object (no key twice) or the five values
// as an array, in the order url, method, headers, body, bodyBase64.
std::optional<Failure> parse_request(const std::string& text, HttpRequest& outgoing) {
  const Failure invalid{ErrorKind::kTypeError, "请求参数无效"};
  // Checked before parsing, so oversized text never reaches the JSON parser.
  if (text.size() > kMaxRequestText) return Failure{ErrorKind::kRangeError, "请求参数过长"};
  bool duplicate = false;
  // One set of seen keys per open object, pushed and popped as the parser enters and leaves
  // objects. The same key in two different objects is allowed; the same key twice in one object
  // sets duplicate.
  std::vector<std::set<std::string>> keys;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    if (ev == nlohmann::json::parse_event_t::object_start) keys.emplace_back();
    else if (ev == nlohmann::json::parse_event_t::object_end) keys.pop_back();
    else if (ev == nlohmann::json::parse_event_t::key && !keys.empty() && !keys.back().insert(v.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // Non-throwing parse: bad JSON yields a discarded value instead of an exception.
  nlohmann::json j = nlohmann::json::parse(text, watch, false);
  if (j.is_discarded() || duplicate) return invalid;
  nlohmann::json url, method, headers, body, body64;
  if (j.is_object()) {
    // In the object form url, method and headers are required. body and bodyBase64 stay null when
    // absent.
    if (!j.contains("url") || !j.contains("method") || !j.contains("headers")) return invalid;
    url = j["url"];
    method = j["method"];
    headers = j["headers"];
    if (j.contains("body")) body = j["body"];
    if (j.contains("bodyBase64")) body64 = j["bodyBase64"];
  } else if (j.is_array() && j.size() == 5) {
    // In the array form the five positions are fixed, and null at positions 3 and 4 means no body.
    url = j[0], method = j[1], headers = j[2], body = j[3], body64 = j[4];
  } else {
    return invalid;
  }
  if (!url.is_string() || !method.is_string() || !headers.is_array()) return invalid;
  if (!body.is_null() && !body.is_string()) return invalid;
  if (!body64.is_null() && !body64.is_string()) return invalid;
  // Every header must be a pair of two strings. This is checked before any URL work.
  for (const auto& pair : headers)
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return invalid;

  // Destination: HTTPS anywhere, plain HTTP only to a literal loopback address, and
  // never with credentials in the URL.
  CurlUrl u;
  std::string raw = url.get<std::string>();
  // CURLU_NON_SUPPORT_SCHEME lets curl parse any scheme, so the scheme rule below decides instead
  // of curl.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Failure{ErrorKind::kTypeError, "请求 URL 无效"};
  std::string scheme = u.part(CURLUPART_SCHEME).value_or("");
  std::string host = u.part(CURLUPART_HOST).value_or("");
  auto user = u.part(CURLUPART_USER);
  auto password = u.part(CURLUPART_PASSWORD);
  // A password counts whenever it is present, even if empty. A user name counts only when it is
  // non-empty.
  bool credentials = (user && !user->empty()) || password.has_value();
  // loopback is recorded on the outgoing request for every scheme, not only for http.
  outgoing.loopback = is_loopback_host(host);
  bool allowed = scheme == "https" || (scheme == "http" && outgoing.loopback);
  if (!allowed || credentials)
    return Failure{ErrorKind::kTypeError, "请求必须使用无内嵌凭据的 HTTPS；明文 HTTP 仅允许回环 IP"};
  // The URL sent is curl's rendering of the parsed URL. The raw text is used only if curl cannot
  // produce one.
  outgoing.url = u.part(CURLUPART_URL).value_or(raw);

  outgoing.method = method.get<std::string>();
  if (!is_token(outgoing.method)) return Failure{ErrorKind::kTypeError, "HTTP 方法无效"};
  if (outgoing.method == "TRACE" || outgoing.method == "CONNECT") return Failure{ErrorKind::kTypeError, "不允许该 HTTP 方法"};

  // A text body is measured in bytes of its decoded JSON string. This check runs before the check
  // that rejects both bodies at once.
  if (body.is_string() && body.get_ref<const std::string&>().size() > kMaxBody)
    return Failure{ErrorKind::kTypeError, "请求体超过 24 MiB 上限"};
  if (body.is_string() && body64.is_string()) return Failure{ErrorKind::kTypeError, "请求体不能同时包含文本和二进制"};
  // Only the encoded length is checked here; the decoded size is checked again after decoding.
  if (body64.is_string() && body64.get_ref<const std::string&>().size() > kMaxBase64)
    return Failure{ErrorKind::kTypeError, "二进制请求体超过上限"};
  if (headers.size() > kMaxHeaders) return Failure{ErrorKind::kTypeError, "请求头超过 64 项上限"};
  for (const auto& pair : headers) {
    std::string name = pair[0].get<std::string>();
    const std::string& value = pair[1].get_ref<const std::string&>();
    if (name.size() > kMaxHeaderName || value.size() > kMaxHeaderValue) return Failure{ErrorKind::kTypeError, "请求头过长"};
    if (!is_token(name)) return Failure{ErrorKind::kTypeError, "请求头名称无效"};
    // The name is lower-cased in place before the forbidden-name comparison and is sent
    // lower-cased. The value is kept exactly as written.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host" || name == "content-length" || name == "transfer-encoding" || name == "connection" ||
        name == "proxy-authorization")
      return Failure{ErrorKind::kTypeError, "不允许覆盖传输控制请求头"};
    if (!is_header_value(value)) return Failure{ErrorKind::kTypeError, "请求头值无效"};
    // Headers go out in the script's order, and repeated names are all kept.
    outgoing.headers.emplace_back(std::move(name), value);
  }
  if (body.is_string()) outgoing.body = body.get<std::string>();
  if (body64.is_string()) {
    auto decoded = base64_decode_canonical(body64.get_ref<const std::string&>());
    if (!decoded) return Failure{ErrorKind::kTypeError, "二进制请求编码无效"};
    // This is a RangeError, unlike the TypeError returned for an oversized text body.
    if (decoded->size() > kMaxBody) return Failure{ErrorKind::kRangeError, "请求体超过 24 MiB 上限"};
    outgoing.body = std::move(*decoded);
  }
  // nullopt means success. On any failure outgoing may be partly filled, and the caller does not
  // send it.
  return std::nullopt;
}

// Builds the text data event by hand, writing each byte as a decimal number without leading zeros.
// Bytes 0x07 0x41 0xFF give {"bytes":[7,65,255],"kind":"data"}.
std::string data_event_text(std::string_view bytes) {
  std::string out = "{\"bytes\":[";
  out.reserve(bytes.size() * 4 + 32);
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    unsigned v = static_cast<unsigned char>(bytes[i]);
    int n = 0;
    // The hundreds digit is written only for values of 100 or more, and the tens digit only for 10
    // or more. So 65 gives "65" and 255 gives "255".
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    out.append(buf, n);
  }
  out += "],\"kind\":\"data\"}";
  return out;
}

// Per-id record shared by the registry and the natives. Its atomics are read outside the registry
// lock.
struct FetchState {
  std::atomic<bool> aborted{false};
  // The first __quelvarinFetchControlled call swaps this to true, so one id can start only one
  // request.
  std::atomic<bool> started{false};
  // Zero means no request yet, since FetchHost keys start at 1. run writes the key under the
  // registry lock.
  uint64_t request = 0;  // the running request, once claimed
};

// mu guards entries. Ids are decimal strings drawn from next_id.
struct FetchRegistry {
  std::mutex mu;
  std::atomic<uint64_t> next_id{0};
  std::map<std::string, std::shared_ptr<FetchState>> entries;
};

class FetchHost;

// One running request: the consumer of its transfer and the deliverer of its events.
struct HostRequest : HttpConsumer {
  FetchHost* host = nullptr;
  uint64_t key = 0;
  // Empty before start succeeds, after on_end, and after finish cancels the transfer.
  std::optional<uint64_t> transfer;
  Value callback;
  // The promise given back to the script; it is settled once, through succeed or fail_with.
  PromiseCapability cap;
  bool binary = false;  // data events as Uint8Array instead of text
  // chunk holds the body chunk being cut into events, and offset counts how many of its bytes have
  // already been delivered.
  std::string chunk;
  size_t offset = 0;
  // Running total of body bytes, held at UINT64_MAX instead of wrapping.
  uint64_t received = 0;
  // Set by a successful on_end. The next fulfilled callback promise then resolves the request
  // instead of asking for more data.
  bool done_delivering = false;
  // Set only for controlled requests. finish erases this id from the registry.
  std::optional<std::string> fetch_id;

  void on_head(long status, HeaderPairs headers) override;
  void on_body(std::string bytes) override;
  void on_end(bool ok, bool after_head) override;
  void deliver_piece();
};

// Owns every running request by key, plus one HttpClient on the run loop. A request leaves
// requests_ only through finish, which cancels its transfer, drops its registry id and decrements
// in_flight.
class FetchHost {
 public:
  FetchHost(RunState& run, std::shared_ptr<FetchRegistry> registry)
      : run_(run), registry_(std::move(registry)), client_(*run.loop) {}

  Engine& engine() { return *run_.engine; }
  HttpClient& client() { return client_; }

  // run_host_fetch: counted in in_flight from here until the request settles.
  Value run(const std::string& request, Value callback, std::optional<std::string> fetch_id, bool binary) {
    Engine& e = engine();
    // The promise is made first, so every later failure is reported as a rejection instead of a
    // throw.
    PromiseCapability cap = e.new_promise();
    if (cap.promise.is_exception()) return std::move(cap.promise);
    Value promise = cap.promise;
    auto r = std::make_shared<HostRequest>();
    r->host = this;
    r->key = ++next_key_;
    r->callback = std::move(callback);
    r->cap = std::move(cap);
    r->binary = binary;
    r->fetch_id = std::move(fetch_id);
    // The request is registered and counted before any check. Each failure path below goes through
    // fail, whose finish undoes both.
    requests_.emplace(r->key, r);
    run_.http->in_flight.fetch_add(1);
    if (run_.http->stopped.load()) {
      fail(r->key, Failure{ErrorKind::kError, "HTTP 宿主已停止"});
      return promise;
    }
    // Records the key so __quelvarinAbortFetch can end this request. If the id was aborted
    // meanwhile, its entry is gone and nothing is recorded.
    if (r->fetch_id) {
      std::lock_guard<std::mutex> lock(registry_->mu);
      auto it = registry_->entries.find(*r->fetch_id);
      if (it != registry_->entries.end()) it->second->request = r->key;
    }
    HttpRequest outgoing;
    // Parsing happens after registration, so a malformed request still settles the returned
    // promise as a rejection.
    if (auto bad = parse_request(request, outgoing)) {
      fail(r->key, *bad);
      return promise;
    }
    // The client gets a raw pointer. The shared_ptr kept in requests_ keeps the consumer alive
    // until finish or release drops it.
    auto id = client_.start(outgoing, r.get());
    if (!id) {
      fail(r->key, Failure{ErrorKind::kError, "无法初始化 HTTP 客户端"});
      return promise;
    }
    r->transfer = *id;
    return promise;
  }

  std::shared_ptr<HostRequest> find(uint64_t key) {
    auto it = requests_.find(key);
    return it == requests_.end() ? nullptr : it->second;
  }

  // Throws the error in the engine and takes it straight back as a value. The rejection reason is
  // the engine's error value, and no exception stays pending.
  void fail(uint64_t key, const Failure& f) {
    Engine& e = engine();
    Value thrown = e.throw_error(f.kind, f.message);
    (void)thrown;
    fail_with(key, e.take_exception());
  }

  // Ends the request with `reason`: the transfer and its connection go at once.
  void fail_with(uint64_t key, Value reason) {
    // finish returns null for an unknown or already finished key. A second settle of the same key
    // therefore does nothing.
    auto r = finish(key);
    if (!r) return;
    Engine& e = engine();
    Value out = e.call(r->cap.reject, e.undefined(), {std::move(reason)});
  }

  void succeed(uint64_t key) {
    auto r = finish(key);
    if (!r) return;
    Engine& e = engine();
    Value out = e.call(r->cap.resolve, e.undefined(), {});
  }

  // Calls the callback with one event; the request goes on when its promise fulfils.
  void deliver(const std::shared_ptr<HostRequest>& r, Value event) {
    Engine& e = engine();
    uint64_t key = r->key;
    // The callback runs synchronously with the event. Its return value decides what happens next.
    Value result = e.call(r->callback, e.undefined(), {std::move(event)});
    if (result.is_exception()) {
      // Taken even when the callback ended the request itself: no exception may stay
      // pending in the context.
      fail_with(key, e.take_exception());
      return;
    }
    // For example, the callback aborted its own request through __quelvarinAbortFetch.
    if (!find(key)) return;  // the callback ended the request itself
    if (!e.is_promise(result)) {
      fail(key, Failure{ErrorKind::kTypeError, "HTTP 事件回调必须返回 Promise"});
      return;
    }
    FetchHost* self = this;
    // Both handlers hold alive and do nothing once release has run, so they never touch a released
    // host.
    auto alive = alive_;
    bool attached = e.then(
        result,
        [self, key, alive](Engine& e, const Args&) -> Value {
          if (!*alive) return e.undefined();
          // On fulfilment the request moves on through advance. If it has already ended, find
          // returns null and nothing happens.
          if (auto r = self->find(key)) self->advance(r);
          return e.undefined();
        },
        [self, key, alive](Engine& e, const Args& args) -> Value {
          if (!*alive) return e.undefined();
          // The callback promise's rejection reason becomes the request's rejection reason
          // unchanged.
          self->fail_with(key, Value(e.context(), JS_DupValue(e.context(), args.at(0))));
          return e.undefined();
        });
    if (!attached) fail_with(key, e.take_exception());
  }

  // Order matters. A finished stream settles first; then unsent bytes of the current chunk go out;
  // only when the chunk is used up is the transfer resumed. After 16384 of 40000 bytes, offset
  // 16384 < 40000, so another slice goes out.
  void advance(const std::shared_ptr<HostRequest>& r) {
    if (r->done_delivering) {
      succeed(r->key);
      return;
    }
    if (r->offset < r->chunk.size()) {
      r->deliver_piece();
      return;
    }
    r->chunk.clear();
    r->offset = 0;
    if (r->transfer) client_.resume(*r->transfer);
  }

  void abort_request(uint64_t key) { fail(key, Failure{ErrorKind::kError, "HTTP 请求已取消"}); }

  // Keys are collected first because fail erases entries from requests_, which would invalidate a
  // live iterator.
  void stop_all() {
    std::vector<uint64_t> keys;
    for (auto& [k, r] : requests_) keys.push_back(k);
    for (uint64_t k : keys) fail(k, Failure{ErrorKind::kError, "HTTP 宿主已停止"});
  }

  // Cancels every transfer and drops every request without settling its promise, touching the
  // registry or decrementing in_flight. The release hook registered in install_fetch_natives calls
  // it.
  void release() {
    *alive_ = false;
    for (auto& [k, r] : requests_)
      if (r->transfer) client_.cancel(*r->transfer);
    requests_.clear();
  }

 private:
  std::shared_ptr<HostRequest> finish(uint64_t key) {
    auto it = requests_.find(key);
    if (it == requests_.end()) return nullptr;
    auto r = it->second;
    requests_.erase(it);
    if (r->transfer) client_.cancel(*r->transfer);
    r->transfer.reset();
    if (r->fetch_id) {
      std::lock_guard<std::mutex> lock(registry_->mu);
      registry_->entries.erase(*r->fetch_id);
    }
    // Balances the fetch_add in run. Each key passes here at most once, because it is erased from
    // requests_ above.
    run_.http->in_flight.fetch_sub(1);
    return r;
  }

  RunState& run_;
  std::shared_ptr<FetchRegistry> registry_;
  HttpClient client_;
  std::map<uint64_t, std::shared_ptr<HostRequest>> requests_;
  uint64_t next_key_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Each client callback starts by looking up its key, so a finished request gets no further events.
void HostRequest::on_head(long status, HeaderPairs headers) {
  auto self = host->find(key);
  if (!self) return;
  Json event = Json::object();
  Json pairs = Json::array();
  // Headers are sent as [name, value] arrays in the order received, alongside kind and status, as
  // one compact JSON string.
  for (auto& [n, v] : headers) pairs.push_back(Json::array({n, v}));
  event["headers"] = std::move(pairs);
  event["kind"] = "headers";
  event["status"] = status;
  host->deliver(self, host->engine().string(to_compact(event)));
}

void HostRequest::on_body(std::string bytes) {
  auto self = host->find(key);
  if (!self) return;
  // Saturating add: if the sum wraps below received, it becomes UINT64_MAX, which then exceeds the
  // cap.
  received = received + bytes.size() < received ? UINT64_MAX : received + bytes.size();
  // The cap applies to the running total, so three 12 MiB chunks fail on the third (36 MiB > 32
  // MiB).
  if (received > kMaxResponseBody) {
    host->fail(key, Failure{ErrorKind::kRangeError, "响应体超过 32 MiB 上限"});
    return;
  }
  chunk = std::move(bytes);
  offset = 0;
  // An empty chunk produces no event and goes straight to advance, which resumes the transfer.
  if (chunk.empty()) {
    host->advance(self);
    return;
  }
  deliver_piece();
}

void HostRequest::deliver_piece() {
  auto self = host->find(key);
  if (!self) return;
  size_t n = std::min(kEventBytes, chunk.size() - offset);
  std::string_view piece(chunk.data() + offset, n);
  offset += n;
  Engine& e = host->engine();
  // Binary mode hands over the raw slice as a Uint8Array. Otherwise the slice goes out as the
  // decimal JSON text from data_event_text.
  host->deliver(self, binary ? e.new_uint8_array(piece) : e.valid_string(data_event_text(piece)));
}

void HostRequest::on_end(bool ok, bool after_head) {
  auto self = host->find(key);
  if (!self) return;
  // The transfer has already ended on the client side, so finish will not cancel it.
  transfer.reset();
  if (!ok) {
    // after_head separates a stream broken after the headers arrived from a failure before any
    // response.
    host->fail(key, Failure{ErrorKind::kError, after_head ? "HTTP 响应流中断" : "HTTP 连接失败或超时"});
    return;
  }
  // The done event is delivered like any other event. The request resolves only after its promise
  // fulfils and advance sees done_delivering.
  done_delivering = true;
  host->deliver(self, host->engine().string("{\"kind\":\"done\"}"));
}

}  // namespace

Value install_fetch_natives(RunState& run) {
  Engine& e = *run.engine;
  auto registry = std::make_shared<FetchRegistry>();
  // The release hook holds the only strong reference shown; the natives hold weak_ptrs and treat a
  // gone host as stopped.
  auto host = std::make_shared<FetchHost>(run, registry);
  run.release_values.push_back([host] { host->release(); });
  std::weak_ptr<FetchHost> weak = host;
  // When the host stops, every running request is rejected.
  run.http->on_stop([weak] {
    if (auto h = weak.lock()) h->stop_all();
  });

  Value body64 = e.function("__quelvarinBodyBase64", 1, [](Engine& e, const Args& args) -> Value {
    bool detached = false;
    auto view = e.uint8_array_bytes(args.at(0), &detached);
    // A detached buffer is reported before the type check.
    if (detached) return e.throw_error(ErrorKind::kTypeError, "请求体缓冲区已分离");
    if (!view) return e.throw_error(ErrorKind::kTypeError, "请求体必须是 Uint8Array");
    // The 24 MiB cap is checked on the raw bytes, so the encoded text stays within kMaxBase64.
    if (view->size > kMaxBody) return e.throw_error(ErrorKind::kRangeError, "请求体超过 24 MiB 上限");
    return e.string(base64_encode(std::string_view(reinterpret_cast<const char*>(view->data), view->size)));
  });
  Value new_fetch = e.function("__quelvarinNewFetch", 0, [registry](Engine& e, const Args&) -> Value {
    std::lock_guard<std::mutex> lock(registry->mu);
    // The count covers ids not yet started as well as controlled requests still running.
    if (registry->entries.size() >= kMaxFetchIds)
      return e.throw_error(ErrorKind::kRangeError, "并发 HTTP 请求超过 64 项");
    // Ids are a decimal counter starting at "0".
    std::string id = std::to_string(registry->next_id.fetch_add(1));
    registry->entries.emplace(id, std::make_shared<FetchState>());
    return e.string(id);
  });
  Value abort_fetch = e.function("__quelvarinAbortFetch", 1, [registry, weak](Engine& e, const Args& args) -> Value {
    auto id = e.string_value(args.at(0));
    if (!id) return e.throw_error(ErrorKind::kTypeError, "HTTP 请求 ID 必须是字符串");
    std::shared_ptr<FetchState> state;
    {
      std::lock_guard<std::mutex> lock(registry->mu);
      auto it = registry->entries.find(*id);
      // An unknown or already finished id has nothing to abort, and the call returns undefined.
      if (it == registry->entries.end()) return e.undefined();
      state = it->second;
      // The entry is erased under the lock before aborting, so a later __quelvarinFetchControlled
      // call with this id is rejected.
      registry->entries.erase(it);
    }
    state->aborted.store(true);
    // The running request ends now; its connection is closed with it.
    if (state->request)
      if (auto h = weak.lock()) h->abort_request(state->request);
    return e.undefined();
  });
  Value controlled = e.function("__quelvarinFetchControlled", 3, [registry, weak](Engine& e, const Args& args) -> Value {
    auto id = e.string_value(args.at(0));
    auto request = e.string_value(args.at(1));
    if (!id || !request || !JS_IsFunction(e.context(), args.at(2)))
      return e.throw_error(ErrorKind::kTypeError, "HTTP 请求参数必须是 ID、请求文本和回调函数");
    // An extra `true` asks for data events as Uint8Array: the script fetch's fast path.
    bool binary = args.argc > 3 && JS_IsBool(args.at(3)) && JS_ToBool(e.context(), args.at(3));
    auto h = weak.lock();
    // Returns a promise already rejected with an Error. These failures reach the script the same
    // way request failures do, not as throws.
    auto rejected = [&e](const char* message) {
      PromiseCapability cap = e.new_promise();
      if (cap.promise.is_exception()) return std::move(cap.promise);
      Value err = e.throw_error(ErrorKind::kError, message);
      Value reason = e.take_exception();
      Value r = e.call(cap.reject, e.undefined(), {std::move(reason)});
      return std::move(cap.promise);
    };
    std::shared_ptr<FetchState> state;
    {
      std::lock_guard<std::mutex> lock(registry->mu);
      auto it = registry->entries.find(*id);
      if (it != registry->entries.end()) state = it->second;
    }
    // Covers an id never issued, one already aborted or finished, and a host that is gone.
    if (!state || !h) return rejected("HTTP 请求已取消或无效");
    // A second call with the same id is rejected, even while the first request is still running.
    if (state->started.exchange(true)) return rejected("HTTP 请求 ID 不可重复执行");
    Value cb(e.context(), JS_DupValue(e.context(), args.at(2)));
    return h->run(*request, std::move(cb), *id, binary);
  });
  // A request with no id cannot be aborted on its own, only ended when the host stops. Its data
  // events are always text.
  Value one_shot = e.function("__quelvarinFetch", 2, [weak](Engine& e, const Args& args) -> Value {
    auto request = e.string_value(args.at(0));
    if (!request || !JS_IsFunction(e.context(), args.at(1)))
      return e.throw_error(ErrorKind::kTypeError, "HTTP 请求参数必须是请求文本和回调函数");
    auto h = weak.lock();
    if (!h) return e.throw_error(ErrorKind::kError, "HTTP 宿主已停止");
    Value cb(e.context(), JS_DupValue(e.context(), args.at(1)));
    return h->run(*request, std::move(cb), std::nullopt, false);
  });
  std::pair<const char*, Value*> natives[] = {{"__quelvarinBodyBase64", &body64},
                                             {"__quelvarinNewFetch", &new_fetch},
                                             {"__quelvarinAbortFetch", &abort_fetch},
                                             {"__quelvarinFetchControlled", &controlled},
                                             {"__quelvarinFetch", &one_shot}};
  // All five functions are made before any global is set. The first one whose creation failed is
  // returned.
  for (auto& [name, v] : natives) {
    if (v->is_exception()) return std::move(*v);
    if (!e.set_global(name, std::move(*v))) return Value(e.context(), JS_EXCEPTION);
  }
  return {};
}

}  // namespace qv::script

/*
 * Performs a guarded HTTPS fetch on libcurl's multi interface. check_url parses and vets each URL
 * for scheme, credentials, host name and literal address. resolve_public looks up names on a
 * detached thread and vets every address, and fetch_web_text pins those addresses into the
 * transfer while on_open_socket vets each socket address once more. curl never follows redirects
 * itself: each 3xx Location is parsed against the current URL handle, checked again and fetched in
 * a new round, all under one deadline. on_body keeps only 2xx bodies and enforces the content-type
 * and size rules as data arrives.
 */
#include "transport/web_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBadUrl[] = "网页地址无效";
constexpr char kHttpsOnly[] = "网页只允许不含账号密码的 HTTPS 地址";
constexpr char kNoHost[] = "网页地址缺少主机名";
constexpr char kPrivate[] = "网页不能访问本机、私有或特殊用途网络地址";
constexpr char kTimeout[] = "网页请求超时";
constexpr char kNetwork[] = "网页连接或读取失败，请检查地址、DNS 与网络";
constexpr char kTooManyRedirects[] = "网页重定向超过 5 跳";
constexpr char kNoLocation[] = "网页重定向缺少有效地址";
constexpr char kBadLocation[] = "网页重定向地址无效";
constexpr char kNotText[] = "该链接不是可读取的文本网页";
constexpr char kTooLarge[] = "网页内容超过 2 MiB 限制";
constexpr char kCancelled[] = "Request cancelled";

// Owns a CURLU handle. get returns nullopt when the part is missing or curl fails, and it frees
// curl's string after copying it.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Only tab and bytes 32 to 126 pass, so header values with control or non-ASCII bytes are
// rejected.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
  });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Host text without brackets and trailing dots, lower-cased.
std::string bare_host(std::string host) {
  // For example, "[::1]" becomes "::1" and "Example.COM." becomes "example.com", so suffix checks
  // and address parsing always see one form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return lower(host);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// An address literal as a socket address, or nullopt for a name.
std::optional<sockaddr_storage> literal_address(const std::string& host) {
  // ss is zeroed, so only the family and address are set; these are the only fields
  // is_public_address reads.
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return ss;
  }
  std::string h = host.substr(0, host.find('%'));  // a zone id is not part of the address
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return ss;
  }
  return std::nullopt;
}

struct CheckedUrl {
  std::string url;
  std::string host;  // bare host
  long port = 443;
  bool literal = false;
};

// The checks run in order and the first refusal is returned; nothing is looked up over the network
// here.
Result<CheckedUrl> check_url(UrlHandle& u, const WebFetchOptions& options) {
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || lower(*scheme) != "https") return fail(kHttpsOnly);
  auto user = u.get(CURLUPART_USER);
  // A password part, even an empty one, or a non-empty user name is refused with the HTTPS-only
  // text.
  if ((user && !user->empty()) || u.get(CURLUPART_PASSWORD)) return fail(kHttpsOnly);
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return fail(kNoHost);
  CheckedUrl out;
  out.host = bare_host(*host);
  // These names are refused by spelling because they are not address literals, so the literal
  // check below cannot catch them.
  if (out.host == "localhost" || ends_with(out.host, ".localhost") || ends_with(out.host, ".local"))
    return fail(kPrivate);
  if (auto addr = literal_address(out.host)) {
    if (!options.address_allowed(reinterpret_cast<const sockaddr*>(&*addr))) return fail(kPrivate);
    // Marking the URL as literal makes fetch_web_text skip DNS and pinning, since the address was
    // already vetted here.
    out.literal = true;
  }
  // CURLU_DEFAULT_PORT yields 443 for https when the URL has no port; the port ends up in the pin
  // string.
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) out.port = std::strtol(port->c_str(), nullptr, 10);
  // The normalised URL from curl is the one requested and the one reported back.
  auto full = u.get(CURLUPART_URL);
  if (!full) return fail(kBadUrl);
  out.url = *full;
  return out;
}

// Runs getaddrinfo on a helper thread so a cancellation or the deadline does not wait
// for a slow resolver; the helper finishes on its own.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<sockaddr_storage> addrs;
};

Result<std::vector<sockaddr_storage>> resolve_public(const std::string& host,
                                                     const WebFetchOptions& options,
                                                     Clock::time_point deadline,
                                                     const CommandRegistration* reg) {
  // The helper thread holds its own shared_ptr, so the state outlives an early return on cancel or
  // timeout.
  auto state = std::make_shared<Resolution>();
  std::thread([state, host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::vector<sockaddr_storage> found;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        found.push_back(ss);
      }
      freeaddrinfo(res);
    }
    std::lock_guard<std::mutex> lock(state->mu);
    state->addrs = std::move(found);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mu);
  // Waits in 10 ms slices, so cancellation and the deadline are checked that often even before the
  // helper finishes.
  while (!state->done) {
    if (reg && reg->cancelled()) return fail(kCancelled);
    if (Clock::now() >= deadline) return fail(kTimeout);
    state->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  // An empty or failed lookup is reported as a network error.
  if (state->addrs.empty()) return fail(kNetwork);
  for (const auto& a : state->addrs) {
    // The guard refuses the whole answer when any address is not public.
    if (!options.address_allowed(reinterpret_cast<const sockaddr*>(&a))) return fail(kNetwork);
  }
  return state->addrs;
}

// IPv6 text is bracketed because it goes into a CURLOPT_RESOLVE entry, as in "host:443:A,[B]".
std::string address_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return std::string("[") + buf + "]";
}

// Parameters and spaces are dropped and the result lower-cased; for example, "Text/HTML;
// charset=utf-8" passes as "text/html", and "application/ld+json" passes through the +json rule.
// An empty header is refused.
bool accepted_content_type(std::string_view header) {
  std::string t(header.substr(0, header.find(';')));
  t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
          t.end());
  t = lower(t);
  return t.rfind("text/", 0) == 0 || t == "application/json" || t == "application/xml" ||
         ends_with(t, "+json") || ends_with(t, "+xml");
}

// Takes the last instance of the header from the latest response. It returns "" when the header is
// missing or holds non-visible bytes, so the value can be passed on as is.
std::string header_value(CURL* easy, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value)
    return "";
  std::string v(h->value);
  return visible_ascii(v) ? v : "";
}

enum class Abort { kNone, kTooLarge, kNotText, kStatus };

// State shared between the curl callbacks of one hop and the fetch loop that reads abort and body
// afterwards.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  Abort abort = Abort::kNone;
  bool checked_headers = false;
  const WebFetchOptions* options = nullptr;
};

// Returning anything other than len makes curl abort with a write error; the loop then reports the
// reason stored in abort instead.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return len;  // a redirect's or error's body is not kept
  // The type and declared length are checked once, at the first body chunk of a 2xx response.
  if (!t->checked_headers) {
    t->checked_headers = true;
    if (!accepted_content_type(header_value(t->easy, "Content-Type"))) {
      t->abort = Abort::kNotText;
      return 0;
    }
    curl_off_t length = -1;
    // The length is -1 when unknown, for example with chunked bodies, so such bodies pass here and
    // are limited at 579.
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(kWebFetchBodyCap)) {
      t->abort = Abort::kTooLarge;
      return 0;
    }
  }
  // Checks the running total, so 2,097,000 bytes already kept plus a 200-byte chunk exceeds the
  // 2,097,152 cap and aborts.
  if (t->body.size() + len > kWebFetchBodyCap) {
    t->abort = Abort::kTooLarge;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // The last word on where the fetch connects: whatever resolved the name, a socket to a
  // non-public address is never opened.
  if (!t->options->address_allowed(&addr->addr)) return CURL_SOCKET_BAD;
  // Returning CURL_SOCKET_BAD above makes curl fail that connection attempt.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Each entry blocks an address whose top `bits` bits equal `base`. With bits 12 the mask has the
// top 12 bits set. The bits==0 guard avoids a shift by 32, which is undefined for a 32-bit value.
bool is_public_address(const in_addr& addr) {
  uint32_t a = ntohl(addr.s_addr);
  struct Net {
    uint32_t base;
    int bits;
  };
  static const Net blocked[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
      {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24},
      {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
      {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const Net& n : blocked) {
    uint32_t mask = n.bits == 0 ? 0 : ~uint32_t(0) << (32 - n.bits);
    if ((a & mask) == n.base) return false;
  }
  return true;
}

bool is_public_address(const in6_addr& addr) {
  const uint8_t* b = addr.s6_addr;
  // Loopback, link-local, unique-local and IPv4-mapped addresses all lie outside 2000::/3, so they
  // are refused by this first test.
  if ((b[0] & 0xE0) != 0x20) return false;                          // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;                   // 2002::/16
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] <= 0x01) return false;   // 2001::/23
  return true;
}

bool is_public_address(const sockaddr* addr) {
  // A null pointer or any family other than IPv4 or IPv6 is treated as not public.
  if (!addr) return false;
  if (addr->sa_family == AF_INET)
    return is_public_address(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  if (addr->sa_family == AF_INET6)
    return is_public_address(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
  return false;
}

OrderedJson serialize_web_fetch_result(const WebFetchResult& result) {
  OrderedJson j;
  j["url"] = result.url;
  j["content_type"] = result.content_type;
  OrderedJson bytes = OrderedJson::array();
  // Each byte becomes an integer from 0 to 255, so binary or invalid UTF-8 bodies still fit into
  // JSON.
  for (unsigned char c : result.body) bytes.push_back(static_cast<int>(c));
  j["bytes"] = std::move(bytes);
  return j;
}

Result<std::string> validate_web_url(const std::string& url, const WebFetchOptions& options) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(kBadUrl);
  auto checked = check_url(u, options);
  if (!checked.ok()) return std::move(checked).take_error();
  return checked->url;
}

Result<WebFetchResult> fetch_web_text(const std::string& url, CommandRegistration* registration,
                                      const WebFetchOptions& options) {
  // A function-local static, so curl_global_init runs once, on the first fetch, under the
  // language's thread-safe initialisation.
  static CurlGlobal global;
  UrlHandle current;
  if (curl_url_set(current.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(kBadUrl);
  auto checked = check_url(current, options);
  if (!checked.ok()) return std::move(checked).take_error();

  // One deadline covers the whole chain, including every DNS lookup and every redirect hop.
  const auto deadline = Clock::now() + options.budget;
  auto cancelled = [&] { return registration && registration->cancelled(); };

  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                               curl_multi_cleanup);
  if (!multi) return fail(kNetwork);
  if (registration) {
    CURLM* m = multi.get();
    // curl_multi_wakeup interrupts curl_multi_poll, so a cancel is seen before the 100 ms poll
    // timeout.
    registration->set_waker([m] { curl_multi_wakeup(m); });
  }
  // The waker points at the multi handle: it must be gone before the handle is.
  struct WakerReset {
    CommandRegistration* r;
    // Runs on every return; declared after `multi`, it is destroyed first.
    ~WakerReset() {
      if (r) r->clear_waker();
    }
  } waker_reset{registration};

  // `request` counts responses. For example, after 5 redirects the 6th response may not be another
  // redirect.
  for (int request = 1;; ++request) {
    if (cancelled()) return fail(kCancelled);
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return fail(kTimeout);

    std::vector<std::string> pins;
    if (!checked->literal) {
      auto addrs = resolve_public(checked->host, options, deadline, registration);
      if (!addrs.ok()) return std::move(addrs).take_error();
      // Pins the vetted addresses as "host:port:a,b", so curl connects to exactly these and does
      // not resolve the name again.
      std::string pin = checked->host + ":" + std::to_string(checked->port) + ":";
      for (size_t i = 0; i < addrs->size(); ++i) {
        if (i) pin += ",";
        pin += address_text((*addrs)[i]);
      }
      pins.push_back(pin);
      // The DNS wait used part of the budget, so the remainder is measured again before it is
      // given to curl.
      remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return fail(kTimeout);
    }

    // A new easy handle for each hop, so no options or headers carry over from the previous hop.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return fail(kNetwork);
    Transfer t;
    t.easy = easy.get();
    t.options = &options;
    curl_slist* resolve = nullptr;
    for (const std::string& p : pins) resolve = curl_slist_append(resolve, p.c_str());
    curl_slist* headers =
        curl_slist_append(nullptr, "Accept: text/html, text/plain, application/json;q=0.9");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_guard(resolve,
                                                                            curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           curl_slist_free_all);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, checked->url.c_str());
    // Only HTTPS may be used, and redirects come back to this loop instead of being followed by
    // curl.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // neither a configured nor the system's proxy
    // Stops curl from using signals for its timeouts, which matters in a multi-threaded program.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());

    curl_multi_add_handle(multi.get(), e);
    CURLcode code = CURLE_OK;
    bool finished = false;
    // Each round drives the transfer, collects the done message, checks cancellation, then waits
    // up to 100 ms for activity or a wakeup.
    while (!finished) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (cancelled()) {
        // The easy handle is detached before return, so it is no longer part of the multi handle
        // when both are cleaned up.
        curl_multi_remove_handle(multi.get(), e);
        return fail(kCancelled);
      }
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);

    // The abort reasons come first, because a callback abort also appears as a failed CURLcode.
    if (t.abort == Abort::kNotText) return fail(kNotText);
    if (t.abort == Abort::kTooLarge) return fail(kTooLarge);
    if (code == CURLE_OPERATION_TIMEDOUT) return fail(kTimeout);
    if (code != CURLE_OK) return fail(kNetwork);

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) {
      // With kWebFetchMaxRedirects at 5, a redirect on the 6th response fails here.
      if (request == kWebFetchMaxRedirects + 1) return fail(kTooManyRedirects);
      curl_header* h = nullptr;
      if (curl_easy_header(e, "Location", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h ||
          !h->value || !*h->value || !visible_ascii(h->value))
        return fail(kNoLocation);
      // Setting a URL on the existing handle resolves a relative Location against the current URL.
      if (curl_url_set(current.h, CURLUPART_URL, h->value, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return fail(kBadLocation);
      // Each hop goes through check_url again; if the host changed, it is resolved and pinned in
      // the next round.
      checked = check_url(current, options);
      if (!checked.ok()) return std::move(checked).take_error();
      continue;
    }
    if (status >= 200 && status <= 299) {
      std::string type_header = header_value(e, "Content-Type");
      // A body-less answer never reached the body check.
      if (!t.checked_headers && !accepted_content_type(type_header)) return fail(kNotText);
      // The result carries the normalised URL of the final hop and the Content-Type as received.
      return WebFetchResult{checked->url, type_header, std::move(t.body)};
    }
    // Any other status, such as 404, fails with its number in the text.
    return fail("网页返回 HTTP " + std::to_string(status));
  }
}

}  // namespace qv

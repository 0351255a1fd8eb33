/*
 * Runs libcurl's multi interface on the run loop and hands each response to its consumer one step
 * at a time. Each Transfer lives in `transfers_` under its id. The curl callbacks (`on_header`,
 * `on_write`, `collect_finished`) only record state on the Transfer and `mark` its id. `schedule`
 * queues one zero-delay loop timer whose `process` feeds the marked ids to `step`, which delivers
 * a head, a chunk or the end and then sets `waiting` until `resume`. `on_write` buffers one chunk
 * and pauses curl for the next, which `step` unpauses once `pending` is handed over. `alive_`
 * keeps queued loop callbacks from touching a destroyed client.
 */
#include "script_host/http_client.h"

#include <poll.h>

#include <algorithm>
#include <cctype>

#include "common/utf8.h"

namespace qv::script {

namespace {

// Connect must finish within 12 s; the whole transfer, body included, within 900000 ms (15
// minutes).
constexpr long kConnectTimeoutMs = 12000;
constexpr long kTotalTimeoutMs = 900000;

// Casts through unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips space, tab, CR and LF at both ends; an all-blank line such as "\r\n" becomes empty, which
// `on_header` reads as the end of a head.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Built as a function-local static in the constructor, so curl_global_init runs once, on the first
// client.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// Held by shared_ptr so `step` can keep it alive after `drop` erases it from the map; the
// destructor frees the easy handle and header list.
struct HttpClient::Transfer {
  uint64_t id = 0;
  HttpClient* client = nullptr;
  HttpConsumer* consumer = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  long status = 0;
  HeaderPairs response_headers;
  bool head_ready = false;
  bool head_sent = false;
  bool waiting = false;  // the consumer holds the last callback
  bool paused = false;   // curl holds a chunk we refused
  std::string pending;   // one chunk taken from curl, not yet handed over
  std::optional<CURLcode> result;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// When curl_multi_init fails `multi_` stays null and every `start` answers nullopt.
HttpClient::HttpClient(RunLoop& loop) : loop_(loop) {
  static CurlInit init;
  multi_ = curl_multi_init();
  if (!multi_) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  // No connection outlives its request.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
}

// `closing_` comes first so curl's socket and timer callbacks, reached while handles are removed,
// queue no loop work; ids are copied because `drop` erases from `transfers_`.
HttpClient::~HttpClient() {
  closing_ = true;
  *alive_ = false;
  std::vector<uint64_t> ids;
  for (auto& [id, t] : transfers_) ids.push_back(id);
  for (uint64_t id : ids) drop(id);
  if (curl_timer_) loop_.cancel_timer(*curl_timer_);
  if (multi_) curl_multi_cleanup(multi_);
}

// The id is taken before any setup can fail, so failed starts leave gaps in the numbering.
std::optional<uint64_t> HttpClient::start(const HttpRequest& outgoing, HttpConsumer* consumer) {
  if (!multi_) return std::nullopt;
  auto t = std::make_shared<Transfer>();
  t->id = ++next_id_;
  t->client = this;
  t->consumer = consumer;
  t->easy = curl_easy_init();
  if (!t->easy) return std::nullopt;
  CURL* h = t->easy;
  bool has_type = false;
  for (const auto& [name, value] : outgoing.headers) {
    // Matches only the lower-case name, as HttpRequest keeps header names in lower case.
    if (name == "content-type") has_type = true;
    // curl drops a header written "name:" with nothing after it; "name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  t->headers = curl_slist_append(t->headers, "connection: close");
  // Only what the script asked for goes on the wire: no "Expect" handshake and no form
  // content type that curl would otherwise add to a body.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (outgoing.body && !has_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
  if (!t->headers) return std::nullopt;
  // Only the URL option's result decides success; the later options are set unchecked.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, outgoing.url.c_str()) == CURLE_OK;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // With MAXCONNECTS 1 these keep every request on a new connection that is closed after it.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (outgoing.loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
  if (outgoing.method == "HEAD") {
    // A body on HEAD can only come from a direct native call; it is not sent.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (outgoing.body) {
      // Copied into the Transfer because CURLOPT_POSTFIELDS keeps only the pointer, which must
      // stay valid for the whole transfer.
      t->body = *outgoing.body;
      // An explicit size lets bodies holding zero bytes go out whole.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
    }
    // A custom verb only when the method differs from curl's default: POST with a body, GET
    // without. PUT with a body or DELETE without one sets it.
    if (outgoing.method != (outgoing.body ? "POST" : "GET"))
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, outgoing.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  // Lets `collect_finished` find the Transfer from the finished easy handle.
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  // On failure `t` goes out of scope and its destructor frees the handle and header list.
  if (!ok || curl_multi_add_handle(multi_, h) != CURLM_OK) return std::nullopt;
  transfers_.emplace(t->id, t);
  return t->id;
}

// Clears `waiting` and marks the transfer, so the next step runs on a later loop pass, not inside
// the consumer's call.
void HttpClient::resume(uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  it->second->waiting = false;
  mark(*it->second);
}

void HttpClient::cancel(uint64_t id) { drop(id); }

// The local copy keeps the Transfer alive past the erase; clearing `consumer` stops any `step`
// still holding it.
void HttpClient::drop(uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  std::shared_ptr<Transfer> t = it->second;
  transfers_.erase(it);
  // Removing the handle closes its connection (reuse is forbidden).
  curl_multi_remove_handle(multi_, t->easy);
  t->consumer = nullptr;
}

// Turns curl's wanted directions into a loop fd watch and the loop's readiness back into
// CURL_CSELECT flags; POLLERR or POLLHUP report an error.
int HttpClient::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto* client = static_cast<HttpClient*>(self);
  if (what == CURL_POLL_REMOVE || client->closing_) {
    client->loop_.unwatch_fd(s);
    return 0;
  }
  short events = 0;
  if (what & CURL_POLL_IN) events |= POLLIN;
  if (what & CURL_POLL_OUT) events |= POLLOUT;
  client->loop_.watch_fd(s, events, [client, s](short revents) {
    int flags = 0;
    if (revents & POLLIN) flags |= CURL_CSELECT_IN;
    if (revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLHUP)) flags |= CURL_CSELECT_ERR;
    client->socket_action(s, flags);
  });
  return 0;
}

// curl keeps one timer: each call replaces the previous, and a negative timeout only removes it.
int HttpClient::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* client = static_cast<HttpClient*>(self);
  if (client->curl_timer_) client->loop_.cancel_timer(*client->curl_timer_);
  client->curl_timer_.reset();
  if (timeout_ms < 0 || client->closing_) return 0;
  std::weak_ptr<bool> alive = client->alive_;
  client->curl_timer_ = client->loop_.add_timer(
      Clock::now() + std::chrono::milliseconds(timeout_ms), [client, alive] {
        // The lambda holds a raw client pointer, so it runs only while `alive_` still exists and
        // is true.
        if (alive.expired() || !*alive.lock()) return;
        client->curl_timer_.reset();
        client->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
  return 0;
}

// Example: chunk A fills `pending`; chunk B arriving before the consumer resumes is refused with a
// pause, and `step` unpauses once A is handed over, so B comes back here.
size_t HttpClient::on_write(char* ptr, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (!t->pending.empty()) {
    // One chunk is buffered at most; curl keeps the next one until resume().
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->head_ready) {
    // The first body write also readies the head when the header callback never did.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->head_ready = true;
  }
  t->pending.assign(ptr, len);
  t->client->mark(*t);
  return len;
}

size_t HttpClient::on_header(char* ptr, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->head_ready) return len;  // trailers
  std::string_view line(ptr, len);
  // "HTTP/1.1 200 OK" gives the three characters after the first space, "200", so status 200.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) response's headers are not the response's.
    t->response_headers.clear();
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return len;
  }
  std::string text = trim(line);
  if (text.empty()) {
    // A blank line after an interim 1xx head leaves the head unready; the next status line then
    // clears its headers.
    if (t->status >= 200) {
      t->head_ready = true;
      t->client->mark(*t);
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->response_headers.empty()) {
    t->response_headers.back().second += " " + text;  // an obsolete folded line
    return len;
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return len;
  // Names are lower-cased and values repaired to valid UTF-8 before reaching the consumer.
  t->response_headers.emplace_back(lower(trim(text.substr(0, colon))),
                                   utf8_repair(trim(text.substr(colon + 1))));
  return len;
}

// Consumers run from `process` here, after curl_multi_socket_action has returned.
void HttpClient::socket_action(curl_socket_t s, int flags) {
  int running = 0;
  curl_multi_socket_action(multi_, s, flags, &running);
  collect_finished();
  process();
}

void HttpClient::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    if (!raw) continue;
    raw->result = msg->data.result;
    // Readies the head when curl finished without one, such as a reply with no blank line after
    // its headers.
    if (!raw->head_ready && msg->data.result == CURLE_OK) {
      curl_easy_getinfo(raw->easy, CURLINFO_RESPONSE_CODE, &raw->status);
      raw->head_ready = true;
    }
    mark(*raw);
  }
}

// Duplicate ids are allowed here; `process` removes them.
void HttpClient::mark(Transfer& t) {
  dirty_.push_back(t.id);
  schedule();
}

// Consumers are called from a loop pass of their own, never from inside libcurl.
void HttpClient::schedule() {
  // `scheduled_` keeps at most one processing pass queued.
  if (scheduled_ || closing_) return;
  scheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  loop_.add_timer(Clock::now(), [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    scheduled_ = false;
    process();
  });
}

// Loops because steps can mark more ids; sorting handles transfers in start order.
void HttpClient::process() {
  while (!dirty_.empty()) {
    std::vector<uint64_t> ids;
    ids.swap(dirty_);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint64_t id : ids) {
      auto it = transfers_.find(id);
      if (it == transfers_.end()) continue;
      std::shared_ptr<Transfer> t = it->second;
      step(t);
    }
  }
}

// Checks, in order: head, failure before head, a chunk, the end, then unpausing. Each delivery
// returns and waits for `resume`. The map is checked again because a consumer may cancel.
void HttpClient::step(const std::shared_ptr<Transfer>& t) {
  for (;;) {
    if (t->waiting || !t->consumer || !transfers_.count(t->id)) return;
    // A head that arrived is delivered even when the transfer broke right after it: the
    // failure then belongs to the body.
    if (t->head_ready && !t->head_sent) {
      t->head_sent = true;
      t->waiting = true;
      t->consumer->on_head(t->status, std::move(t->response_headers));
      return;
    }
    if (!t->head_sent) {
      // No head and no result yet: the network has not answered.
      if (!t->result) return;
      HttpConsumer* c = t->consumer;
      // `drop` runs before `on_end`, so `resume` or `cancel` from inside `on_end` find nothing;
      // the consumer pointer is saved first because `drop` clears it.
      drop(t->id);
      c->on_end(false, false);
      return;
    }
    if (!t->pending.empty()) {
      t->waiting = true;
      std::string chunk;
      chunk.swap(t->pending);
      t->consumer->on_body(std::move(chunk));
      return;
    }
    if (t->result) {
      HttpConsumer* c = t->consumer;
      bool ok = *t->result == CURLE_OK;
      drop(t->id);
      c->on_end(ok, true);
      return;
    }
    // Nothing held by curl: wait for more network data.
    if (!t->paused) return;
    t->paused = false;
    // Unpausing hands curl's held chunk straight to on_write, which fills `pending`.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    // When unpausing produced a chunk, the loop hands it over.
    if (t->pending.empty()) return;
  }
}

}  // namespace qv::script

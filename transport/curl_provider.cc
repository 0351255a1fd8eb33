/*
 * Runs one HTTP request through the system curl program in a child process. A JSON request is read
 * into a CurlProviderRequest, validated, and turned into curl config text that goes to curl's
 * standard input, while the body goes through a second pipe that curl sees as descriptor 3; curl's
 * write-out adds a per-request marker followed by the HTTP status at the end of its output.
 * Buffered mode collects that output and cuts the body off at the marker; stream mode feeds it to
 * a CurlStreamDecoder, which parses the header blocks, sends a headers event and then data events
 * on the channel, and holds back any tail that could still be the marker. CurlRequestState maps
 * request ids to running children, so an abort kills curl's process group, even when the abort
 * arrives before the transfer has registered. During each transfer one thread reads the output,
 * another drains standard error, and the calling thread polls for curl's exit.
 */
#include "transport/curl_provider.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/utf8.h"
#include "transport/curl_child.h"

namespace qv {

namespace {

constexpr char kInvalidId[] = "CURL_TRANSPORT: invalid request identifier";
constexpr char kBodyTooLarge[] = "CURL_TRANSPORT: request body exceeded the safety limit";
constexpr char kInvalidMethod[] = "CURL_TRANSPORT: invalid request method";
constexpr char kInvalidUrl[] = "CURL_TRANSPORT: invalid provider URL";
constexpr char kHttpsOnly[] =
    "CURL_TRANSPORT: provider URL must be HTTPS without embedded credentials";
constexpr char kTooManyHeaders[] = "CURL_TRANSPORT: too many request headers";
constexpr char kInvalidHeader[] = "CURL_TRANSPORT: invalid request header";
constexpr char kLineBreaks[] = "CURL_TRANSPORT: request values cannot contain line breaks";
constexpr char kCurlUnavailable[] = "CURL_TRANSPORT: Windows curl.exe is unavailable";
constexpr char kStartFailed[] = "CURL_TRANSPORT: failed to start local compatibility request";
constexpr char kPrepareFailed[] =
    "CURL_TRANSPORT: failed to prepare local compatibility request";
constexpr char kReadFailed[] = "CURL_TRANSPORT: failed to read local compatibility response";
constexpr char kRequestFailed[] = "CURL_TRANSPORT: local compatibility request failed";
constexpr char kNotUtf8[] = "CURL_TRANSPORT: provider response was not valid UTF-8";
constexpr char kNoStatus[] = "CURL_TRANSPORT: provider did not return an HTTP status";
constexpr char kBadStatus[] = "CURL_TRANSPORT: provider returned an invalid HTTP status";
constexpr char kResponseTooLarge[] =
    "CURL_TRANSPORT: provider response exceeded the safety limit";
constexpr char kInvalidHeaders[] = "CURL_TRANSPORT: invalid HTTP headers";
constexpr char kMissingStatus[] = "CURL_TRANSPORT: missing HTTP status";
constexpr char kIncompleteHeaders[] = "CURL_TRANSPORT: incomplete HTTP headers";
constexpr char kHeadersTooLarge[] = "CURL_TRANSPORT: HTTP headers too large";
constexpr char kReceiverClosed[] = "CURL_TRANSPORT: stream receiver closed";
constexpr char kInterrupted[] = "CURL_TRANSPORT: response interrupted";
constexpr char kDidNotComplete[] =
    "CURL_TRANSPORT: local compatibility request did not complete";

constexpr size_t kMaxHeaders = 64;
constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxHeaderValue = 16384;
// At most this many early aborts are remembered; when the list is full, the oldest one is dropped.
constexpr size_t kEarlyAbortLimit = 256;
// Early aborts older than ten minutes are pruned before the list is used.
constexpr auto kEarlyAbortLifetime = std::chrono::seconds(600);
// Bounds how long the exit loop waits before it asks the child again.
constexpr int kExitPollMs = 20;

std::string_view trim(std::string_view s) { return trim_white_space(s); }

// An unsigned 16-bit decimal: an optional "+", then digits only.
std::optional<uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Kept in 32 bits and checked after each digit, so "65536" fails before the value can wrap;
  // leading zeros are accepted ("007" gives 7), and a lone "+" fails as empty.
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// An empty optional counts as no status.
bool is_http_status(std::optional<uint16_t> s) { return s && *s >= 100 && *s <= 599; }

Error bad_argument(std::string_view command, const std::string& detail) {
  return fail("invalid args `request` for command `" + std::string(command) + "`: " + detail);
}

struct ParsedUrl {
  // Each ParsedUrl owns one handle, created here and released in the destructor.
  CURLU* h = curl_url();
  ~ParsedUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    // A part that curl cannot supply, such as a missing user, comes back empty; the text is copied
    // before curl_free.
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// {"kind":"data","bytes":[...]}, written by hand: a whole response passes through here one
// number per byte.
std::string data_event(std::string_view bytes) {
  // The decimal text of every byte value is built once, on the first call; byte 10 becomes "10".
  static const auto digits = [] {
    std::array<std::string, 256> table;
    for (int i = 0; i < 256; ++i) table[i] = std::to_string(i);
    return table;
  }();
  std::string out;
  // At most three digits and a comma per byte, plus the fixed wrapper.
  out.reserve(bytes.size() * 4 + 32);
  out += "{\"kind\":\"data\",\"bytes\":[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    // The cast to unsigned char makes bytes above 127 index 128 to 255 instead of going negative.
    out += digits[static_cast<unsigned char>(bytes[i])];
  }
  out += "]}";
  return out;
}

}  // namespace

// ---- request ----

Result<CurlProviderRequest> read_curl_provider_request(const Json& request,
                                                       std::string_view command) {
  if (!request.is_object()) return bad_argument(command, "expected an object");
  CurlProviderRequest out;
  // Reports a missing field and a field that is not a string with different messages.
  auto text = [&](const char* key, std::string& into) -> Status {
    auto it = request.find(key);
    if (it == request.end()) return bad_argument(command, std::string("missing field `") + key + "`");
    if (!it->is_string()) return bad_argument(command, std::string("`") + key + "` must be a string");
    into = it->get<std::string>();
    return {};
  };
  // An absent or null timeout leaves it unset; negative integers, fractions and other types are
  // rejected.
  if (auto t = request.find("connectTimeoutMs"); t != request.end() && !t->is_null()) {
    if (!t->is_number_unsigned() && !(t->is_number_integer() && t->get<int64_t>() >= 0))
      return bad_argument(command, "`connectTimeoutMs` must be an unsigned integer");
    out.connect_timeout_ms = t->get<uint64_t>();
  }
  QV_TRY(text("requestId", out.request_id));
  QV_TRY(text("url", out.url));
  QV_TRY(text("method", out.method));
  auto headers = request.find("headers");
  if (headers == request.end()) return bad_argument(command, "missing field `headers`");
  if (!headers->is_array()) return bad_argument(command, "`headers` must be a list");
  // Headers keep their order, and repeated names are all kept.
  for (const Json& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return bad_argument(command, "each header must be a [name, value] pair of strings");
    out.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  // The body is required, though an empty string is accepted.
  QV_TRY(text("body", out.body));
  return out;
}

OrderedJson serialize_curl_provider_response(const CurlProviderResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["status"] = response.status;
  out["statusText"] = response.status_text;
  out["body"] = response.body;
  return out;
}

Status validate_curl_request_id(std::string_view id) {
  // Between 1 and 128 characters from letters, digits, underscore and hyphen; the id ends up
  // inside the status marker, so this keeps the marker free of quotes and line breaks.
  if (id.empty() || id.size() > 128) return fail(kInvalidId);
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return fail(kInvalidId);
  }
  return {};
}

Status validate_curl_provider_request(const CurlProviderRequest& r) {
  QV_TRY(validate_curl_request_id(r.request_id));
  // The body size is checked before anything else is parsed.
  if (r.body.size() > kCurlRequestBodyLimit) return fail(kBodyTooLarge);
  // Between 1 and 12 uppercase ASCII letters: "GET" passes, "get" fails.
  if (r.method.empty() || r.method.size() > 12 ||
      !std::all_of(r.method.begin(), r.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return fail(kInvalidMethod);
  ParsedUrl url;
  // The whole text must parse as one absolute URL; curl's parser is the one curl uses.
  if (r.url.find('\0') != std::string::npos ||
      curl_url_set(url.h, CURLUPART_URL, r.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(kInvalidUrl);
  auto scheme = url.get(CURLUPART_SCHEME);
  auto user = url.get(CURLUPART_USER);
  // An empty user is allowed, but any password that curl reports is rejected.
  if (!scheme || *scheme != "https" || (user && !user->empty()) || url.get(CURLUPART_PASSWORD))
    return fail(kHttpsOnly);
  if (r.headers.size() > kMaxHeaders) return fail(kTooManyHeaders);
  for (const auto& [name, value] : r.headers) {
    // A colon in a name would move where curl splits the header; CR or LF would break the config
    // line.
    if (name.empty() || name.size() > kMaxHeaderName || value.size() > kMaxHeaderValue ||
        name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      return fail(kInvalidHeader);
  }
  return {};
}

std::string curl_status_marker(std::string_view request_id) {
  return "__QUELVARIN_HTTP_STATUS_" + std::string(request_id) + "__";
}

std::string curl_connect_timeout_argument(std::optional<uint64_t> ms) {
  // The timeout is clamped to 3 to 60 seconds and defaults to 12 seconds: 500 becomes 3000, 90000
  // becomes 60000, and 12345 is written as "12.345".
  uint64_t value = ms ? std::clamp<uint64_t>(*ms, 3000, 60000) : 12000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(value / 1000),
                static_cast<unsigned long long>(value % 1000));
  return buf;
}

Result<std::string> build_curl_provider_config(const CurlProviderRequest& r, CurlMode mode) {
  CurlConfigText config(kLineBreaks);
  QV_TRY(config.add("url", r.url));
  QV_TRY(config.add("request", r.method));
  // Switches off the expect-continue handshake.
  config.add_line("header = \"Expect:\"");
  for (const auto& [name, value] : r.headers) QV_TRY(config.add("header", name + ": " + value));
  // The body rides on descriptor 3: curl reads the whole file as raw bytes, and a config
  // line could not hold a large body anyway.
  config.add_line("data-binary = \"@/dev/fd/3\"");
  // A provider URL is one address, never a pattern of several.
  config.add_line("globoff");
  // When the transfer ends, curl prints the marker followed by the status code, e.g. the marker
  // and then 200; split_curl_status and the decoder both look for this.
  QV_TRY(config.add("write-out", curl_status_marker(r.request_id) + "%{http_code}"));
  if (mode == CurlMode::kStream) {
    // Stream mode has curl write the response headers to its output ahead of the body, for the
    // decoder to parse, while proxy CONNECT responses are left out.
    config.add_line("include");
    config.add_line("suppress-connect-headers");
  }
  return config.text();
}

std::vector<std::string> curl_provider_arguments(const CurlProviderRequest& r) {
  // "-" makes curl read its config from standard input; --max-time caps the whole transfer at 900
  // seconds.
  return {"--config", "-", "--silent", "--show-error", "--no-buffer", "--http1.1",
          "--connect-timeout", curl_connect_timeout_argument(r.connect_timeout_ms),
          "--max-time", "900"};
}

Result<CurlStatusSplit> split_curl_status(std::string_view output, std::string_view marker) {
  // The last occurrence is used, so marker text that appears earlier in the body is not mistaken
  // for the end: "...body" followed by the marker and "404" gives status 404, with marker_pos at
  // the start of the marker; "000" parses as 0 and fails.
  size_t pos = output.rfind(marker);
  if (pos == std::string_view::npos) return fail(kNoStatus);
  auto status = parse_u16(trim(output.substr(pos + marker.size())));
  if (!is_http_status(status)) return fail(kBadStatus);
  return CurlStatusSplit{*status, pos};
}

// ---- stream decoder ----

CurlStreamDecoder::CurlStreamDecoder(std::string marker, CallChannel& channel)
    : marker_(std::move(marker)), channel_(channel) {}

bool CurlStreamDecoder::send(const std::string& text) { return channel_.send(text); }

Status CurlStreamDecoder::feed(std::string_view bytes) {
  // Lines are collected until the body phase; body bytes that arrive in the same chunk as the end
  // of the headers go to take_body.
  while (!bytes.empty() && phase_ != Phase::kBody) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // A partial line is kept in line_ from one feed to the next.
      line_.append(bytes);
      // A line that alone outgrows the header budget can never be accepted.
      if (header_bytes_ + line_.size() > kCurlHeaderLimit) return fail(kHeadersTooLarge);
      return {};
    }
    line_.append(bytes.substr(0, lf + 1));
    bytes.remove_prefix(lf + 1);
    // Moved out and cleared, so take_line sees one complete line and line_ is empty for the next
    // one.
    std::string line = std::move(line_);
    line_.clear();
    QV_TRY(take_line(line));
  }
  if (!bytes.empty()) return take_body(bytes);
  return {};
}

Status CurlStreamDecoder::take_line(std::string_view line) {
  if (!utf8_is_valid(line)) return fail(kInvalidHeaders);
  if (phase_ == Phase::kStatus) {
    header_bytes_ += line.size();
    std::string_view rest = trim(line);
    // "HTTP/1.1 200 OK" becomes "200 OK" after the first space, and the word taken from it is
    // "200".
    size_t sp = rest.find_first_of(" \t");
    if (sp == std::string_view::npos) return fail(kMissingStatus);
    rest = trim(rest.substr(sp));
    std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n"));
    auto status = parse_u16(word);
    if (!is_http_status(status)) return fail(kMissingStatus);
    block_status_ = *status;
    // Kept headers are reset at every status line, so only the final block's headers are sent.
    kept_.clear();
    phase_ = Phase::kHeaders;
    return {};
  }
  // A blank line ends a header block.
  if (trim(line).empty()) {
    if (block_status_ < 200) {
      // An informational block (100 Continue): the real response follows.
      phase_ = Phase::kStatus;
      return {};
    }
    OrderedJson event = OrderedJson::object();
    event["kind"] = "headers";
    event["status"] = block_status_;
    OrderedJson list = OrderedJson::array();
    for (const auto& [name, value] : kept_) list.push_back(OrderedJson::array({name, value}));
    event["headers"] = std::move(list);
    phase_ = Phase::kBody;
    if (!send(event.dump())) return fail(kReceiverClosed);
    return {};
  }
  header_bytes_ += line.size();
  if (header_bytes_ > kCurlHeaderLimit) return fail(kHeadersTooLarge);
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  size_t colon = text.find(':');
  // A line without a colon is ignored but still counts toward the header budget.
  if (colon == std::string_view::npos) return {};
  std::string_view name = text.substr(0, colon);
  const std::string lowered = ascii_lower(name);
  // Only these two headers are passed on; names are matched without regard to case, and name and
  // value are trimmed.
  if (lowered == "retry-after" || lowered == "content-type") {
    kept_.emplace_back(std::string(trim(name)), std::string(trim(text.substr(colon + 1))));
  }
  return {};
}

Status CurlStreamDecoder::take_body(std::string_view bytes) {
  // The limit covers everything collected, the marker and status included.
  if (body_.size() + bytes.size() > kCurlResponseLimit) return fail(kResponseTooLarge);
  body_.append(bytes);
  // Everything that cannot be the start of the marker is sent at once.
  return forward(forwardable_end());
}

// The first position from which the rest of the body could still be the status marker
// and its code (the last thing curl writes); everything before it is surely body.
size_t CurlStreamDecoder::forwardable_end() const {
  const size_t n = body_.size();
  // The marker plus three status digits; only the last window of bytes, and none already
  // forwarded, is scanned. With a 30-byte marker and 100 bytes collected, the scan starts at 67.
  const size_t window = marker_.size() + 3;
  size_t p = std::max(forwarded_, n > window ? n - window : size_t{0});
  std::string_view body(body_);
  for (; p < n; ++p) {
    if (body[p] != marker_[0]) continue;
    std::string_view tail = body.substr(p);
    if (tail.size() <= marker_.size()) {
      // A tail shorter than the marker is held back when it matches the marker's start, because
      // the marker may continue in the next read.
      if (std::string_view(marker_).substr(0, tail.size()) == tail) return p;
    } else if (tail.substr(0, marker_.size()) == marker_) {
      std::string_view code = tail.substr(marker_.size());
      // The full marker followed only by digits, or by nothing yet, is held back.
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return p;
    }
  }
  return n;
}

Status CurlStreamDecoder::forward(size_t end) {
  while (forwarded_ < end) {
    // The body goes out in events of at most kCurlStreamReadSize bytes each.
    size_t n = std::min(end - forwarded_, kCurlStreamReadSize);
    if (!send(data_event(std::string_view(body_).substr(forwarded_, n)))) return fail(kReceiverClosed);
    forwarded_ += n;
  }
  return {};
}

Status CurlStreamDecoder::finish() {
  // A status line that arrived without a final newline is still parsed; empty output fails as a
  // missing status.
  if (phase_ == Phase::kStatus) {
    if (!line_.empty()) {
      std::string line = std::move(line_);
      line_.clear();
      QV_TRY(take_line(line));
    } else {
      return fail(kMissingStatus);
    }
  }
  if (phase_ != Phase::kBody) return fail(kIncompleteHeaders);
  // The held-back tail: body up to the marker goes out, the marker stays here.
  size_t marker = body_.rfind(marker_);
  // Without a marker nothing more is sent, and run_transfer then fails with no status.
  if (marker != std::string::npos && marker >= forwarded_) return forward(marker);
  return {};
}

// ---- request state ----

bool CurlRequestState::insert(const std::string& id, std::shared_ptr<CurlTransferChild> child) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  prune_locked(now);
  // A pending early abort for this id is used up, and the child is not stored, so the caller must
  // kill it itself.
  for (auto it = early_aborts_.begin(); it != early_aborts_.end(); ++it) {
    if (it->first == id) {
      early_aborts_.erase(it);
      return false;
    }
  }
  // A repeated id replaces the earlier entry; the pointer check in remove stops the older transfer
  // from erasing the newer one.
  running_[id] = std::move(child);
  return true;
}

void CurlRequestState::remove(const std::string& id, const CurlTransferChild* child) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(id);
  if (it != running_.end() && it->second.get() == child) running_.erase(it);
}

std::shared_ptr<CurlTransferChild> CurlRequestState::find(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(id);
  // The shared pointer keeps the child alive for the caller even after its entry is removed.
  return it == running_.end() ? nullptr : it->second;
}

std::shared_ptr<CurlTransferChild> CurlRequestState::abort_target(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  prune_locked(now);
  // A running child is returned so that it is killed outside the map lock; otherwise the id is
  // recorded once as an early abort.
  if (auto it = running_.find(id); it != running_.end()) return it->second;
  for (const auto& entry : early_aborts_)
    if (entry.first == id) return nullptr;
  if (early_aborts_.size() >= kEarlyAbortLimit) early_aborts_.pop_front();
  early_aborts_.emplace_back(id, now);
  return nullptr;
}

bool CurlRequestState::abort_pending(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Prunes the list even though the method is const.
  prune_locked(std::chrono::steady_clock::now());
  for (const auto& entry : early_aborts_)
    if (entry.first == id) return true;
  return false;
}

size_t CurlRequestState::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.size();
}

void CurlRequestState::prune_locked(std::chrono::steady_clock::time_point now) const {
  // Entries are appended in time order, so pruning stops at the first one still young enough.
  while (!early_aborts_.empty() && now - early_aborts_.front().second > kEarlyAbortLifetime)
    early_aborts_.pop_front();
}

// ---- transfer ----

namespace {

void kill_child(CurlTransferChild& child) {
  // The child's lock keeps a kill from overlapping with try_wait in the exit loop.
  std::lock_guard<std::mutex> lock(child.mu);
  child.process.kill_group();  // its outcome shows in the exit poll
}

// Reads curl's whole standard output (buffered mode), at most one byte over the cap.
Status read_buffered_output(int fd, std::string& out) {
  // Reads 64 KiB at a time; the check comes before the append, so the output never goes over the
  // limit.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kReadFailed);
    }
    // End of file comes when curl closes its standard output.
    if (n == 0) return {};
    if (out.size() + static_cast<size_t>(n) > kCurlResponseLimit) return fail(kResponseTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
}

Status read_stream_output(int fd, CurlStreamDecoder& decoder) {
  char buf[kCurlStreamReadSize];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read error after the headers event counts as an interrupted response; before it, as bad
      // headers.
      return fail(decoder.headers_sent() ? kInterrupted : kInvalidHeaders);
    }
    if (n == 0) return decoder.finish();
    QV_TRY(decoder.feed(std::string_view(buf, static_cast<size_t>(n))));
  }
}

Result<CurlProviderResponse> run_transfer(const CurlProviderRequest& request,
                                          CurlRequestState& state, CallChannel* channel,
                                          const CurlTransportOptions& options) {
  const CurlMode mode = channel ? CurlMode::kStream : CurlMode::kBuffered;
  QV_TRY(validate_curl_provider_request(request));
  auto config = build_curl_provider_config(request, mode);
  if (!config.ok()) return std::move(config).take_error();
  struct stat st;
  // A missing program, or a directory in its place, is reported before any pipe is created.
  if (::stat(options.curl_program.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return fail(kCurlUnavailable);
  // The caller gave up on this request before it could start.
  if (state.abort_pending(request.request_id)) return fail(kRequestFailed);

  int body_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child except through the mapping to descriptor 3.
  if (::pipe2(body_pipe, O_CLOEXEC) != 0) return fail(kStartFailed);
  UniqueFd body_read(body_pipe[0]), body_write(body_pipe[1]);

  SpawnOptions spawn;
  spawn.argv = {options.curl_program.string()};
  for (std::string& arg : curl_provider_arguments(request)) spawn.argv.push_back(std::move(arg));
  spawn.stdin_mode = StdioMode::kPipe;
  spawn.stdout_mode = StdioMode::kPipe;
  spawn.stderr_mode = StdioMode::kPipe;
  spawn.inherit_fds = {{body_read.get(), 3}};
  auto started = spawn_child(spawn);
  if (!started.ok()) return fail(kCurlUnavailable);
  // The parent drops its read end, so if curl goes away, writing the body fails with EPIPE instead
  // of blocking.
  body_read.reset();
  auto child = std::make_shared<CurlTransferChild>(std::move(started).value());
  UniqueFd in = std::move(child->process.stdin_pipe());
  UniqueFd out = std::move(child->process.stdout_pipe());
  UniqueFd err = std::move(child->process.stderr_pipe());
  const int exit_fd = child->process.wait_fd();
  if (!in) return fail(kStartFailed);
  // curl reads the body while it parses its config, so the config goes first, then the
  // body; what follows the body line in the config fits the pipe without waiting.
  if (write_pipe_fully(in.get(), *config) != 0) return fail(kPrepareFailed);
  // Closing standard input ends the config, and closing the body pipe below gives curl end of file
  // on descriptor 3.
  in.reset();
  if (write_pipe_fully(body_write.get(), request.body) != 0) return fail(kPrepareFailed);
  body_write.reset();
  if (!out || !err) return fail(kReadFailed);

  // When an abort for this id came first, curl is killed at once, and the loop below still waits
  // for it to exit.
  if (!state.insert(request.request_id, child)) kill_child(*child);

  std::string buffered;
  std::optional<CurlStreamDecoder> decoder;
  if (channel) decoder.emplace(curl_status_marker(request.request_id), *channel);
  Status reader_status;
  // Any read or decoder failure kills curl, so the exit loop ends; an exception counts as a read
  // failure.
  auto read_output = [&] {
    try {
      reader_status = decoder ? read_stream_output(out.get(), *decoder)
                              : read_buffered_output(out.get(), buffered);
    } catch (...) {
      reader_status = fail(kReadFailed);
    }
    if (!reader_status.ok()) kill_child(*child);
    out.reset();
  };
  auto drain_errors = [&] {
    // What curl says on standard error is never reported; it is read only so that curl
    // cannot block on a full pipe.
    char buf[kCurlErrorDrainLimit];
    size_t total = 0;
    while (total < sizeof buf) {
      ssize_t n = ::read(err.get(), buf + total, sizeof buf - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    err.reset();
  };
  std::thread reader, drain;
  try {
    reader = std::thread(read_output);
    drain = std::thread(drain_errors);
  } catch (...) {
    // No thread to spare: the transfer stops here, and a reader that did start ends with
    // curl's output.
    kill_child(*child);
    if (reader.joinable()) reader.join();
    state.remove(request.request_id, child.get());
    return fail(kReadFailed);
  }

  std::optional<int> exit_code;
  bool poll_failed = false;
  // Waits up to 20 ms on the exit descriptor, then asks for the exit under the child's lock;
  // try_wait gives no code while curl runs, and if it fails, the group is killed and the loop
  // ends.
  while (!exit_code && !poll_failed) {
    pollfd pfd{exit_fd, POLLIN, 0};
    ::poll(&pfd, 1, kExitPollMs);
    std::lock_guard<std::mutex> lock(child->mu);
    auto polled = child->process.try_wait();
    if (!polled.ok()) {
      poll_failed = true;
      child->process.kill_group();
    } else {
      exit_code = *polled;
    }
  }
  // Joined only after curl has exited; the reader ends at end of file.
  reader.join();
  drain.join();
  state.remove(request.request_id, child.get());
  if (poll_failed) return fail(kRequestFailed);

  // A reader error is reported ahead of the exit code, so a size limit or a closed receiver shows
  // as itself.
  if (!reader_status.ok()) return std::move(reader_status).take_error();
  if (*exit_code != 0) return fail(kRequestFailed);
  const std::string& output = decoder ? decoder->body() : buffered;
  // The whole output, stream body included, must be valid UTF-8.
  if (!utf8_is_valid(output)) return fail(kNotUtf8);
  auto split = split_curl_status(output, curl_status_marker(request.request_id));
  if (!split.ok()) return std::move(split).take_error();
  CurlProviderResponse response;
  response.status = split->status;
  // In stream mode the body stays empty because its bytes have already been sent as events.
  if (!decoder) response.body = output.substr(0, split->marker_pos);
  return response;
}

Result<CurlProviderResponse> guarded_transfer(const CurlProviderRequest& request,
                                              CurlRequestState& state, CallChannel* channel,
                                              const CurlTransportOptions& options) {
  try {
    return run_transfer(request, state, channel, options);
  } catch (...) {
    // Any exception during the transfer becomes this failure instead of leaving the command.
    return fail(kDidNotComplete);
  }
}

}  // namespace

Result<CurlProviderResponse> curl_provider_fetch(const CurlProviderRequest& request,
                                                 CurlRequestState& state,
                                                 const CurlTransportOptions& options) {
  return guarded_transfer(request, state, nullptr, options);
}

Result<CurlProviderResponse> curl_provider_stream(const CurlProviderRequest& request,
                                                  CurlRequestState& state, CallChannel& on_chunk,
                                                  const CurlTransportOptions& options) {
  return guarded_transfer(request, state, &on_chunk, options);
}

Status abort_curl_provider_fetch(std::string_view request_id, CurlRequestState& state) {
  // Uses the same id rules as a request; a valid id with nothing running is recorded for ten
  // minutes, so a later start with it fails or is killed.
  QV_TRY(validate_curl_request_id(request_id));
  const std::string id(request_id);
  // The map lock is released before the child's lock is taken.
  if (auto child = state.abort_target(id)) kill_child(*child);
  return {};
}

}  // namespace qv

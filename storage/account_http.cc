/*
 * Performs one blocking HTTP request on a fresh curl handle, gathers the answer's body through a
 * size-capped write callback, and turns curl's outcome into an AccountHttpResult: either ok with
 * status and body, or an error tagged with the stage that failed. The library's global set-up runs
 * once per process before the first handle is made.
 */
#include "storage/account_http.h"

#include <curl/curl.h>

#include <mutex>

namespace qv {

namespace {

struct Sink {
  std::string body;
  bool too_large = false;
};

// Called by curl once per received chunk. The running total is checked before appending, so a body
// of exactly kAccountReplyMaxBytes is kept, while one byte more sets too_large and aborts the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kAccountReplyMaxBytes) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// call_once runs the global initialisation exactly once, even when several threads send their
// first request at the same moment.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

AccountHttpResult account_http_request(const std::string& method, const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const std::string& body) {
  init_curl_once();
  AccountHttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = {AccountHttpStage::kSend, "无法创建 HTTP 请求"};
    return result;
  }
  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* header_list = nullptr;
  for (const std::string& h : headers) header_list = curl_slist_append(header_list, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kAccountConnectTimeout).count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kAccountRequestTimeout).count()));
  // Loopback is never sent through a proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // status stays 0 when no response line arrived, and the error branch relies on that to choose
  // the stage.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    result.ok = true;
    result.reply = {status, std::move(sink.body)};
  } else {
    // The size cap is checked first because the aborted write would otherwise show up only as
    // curl's generic write error.
    std::string text = sink.too_large ? "响应超过 1 MiB 上限"
                       : errbuf[0]    ? std::string(errbuf)
                                      : std::string(curl_easy_strerror(code));
    // Once a status line has arrived the failure lies in reading the body.
    result.error = {status != 0 ? AccountHttpStage::kReadBody : AccountHttpStage::kSend, text};
  }
  // Freed only here, because curl keeps using the header list until perform has returned.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace qv

// The script host's HTTP client: libcurl's multi interface driven by the run's own loop
// (sockets watched by the loop, curl's timer on the loop's timer heap), one easy handle
// per request. A consumer sees each response as a head, then body chunks, then the end;
// after the head and after each chunk the client waits for resume(), pausing the
// transfer meanwhile, so a slow consumer holds back the network read. Callbacks never
// run inside libcurl, so a consumer may cancel any transfer from them.
// Interpreter thread only.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "script_host/run_loop.h"

namespace qv::script {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  std::string method;
  HeaderPairs headers;  // names in lower case
  std::optional<std::string> body;
  // Loopback destinations never go through a proxy.
  bool loopback = false;
};

class HttpConsumer {
 public:
  virtual ~HttpConsumer() = default;
  virtual void on_head(long status, HeaderPairs headers) = 0;
  virtual void on_body(std::string chunk) = 0;
  // Success, or a failure before (`after_head` false) or after the head.
  virtual void on_end(bool ok, bool after_head) = 0;
};

class HttpClient {
 public:
  explicit HttpClient(RunLoop& loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts a transfer; nullopt when libcurl cannot set one up.
  std::optional<uint64_t> start(const HttpRequest& outgoing, HttpConsumer* consumer);
  // The consumer took the head or the last chunk and wants the next step.
  void resume(uint64_t id);
  // Drops the transfer and its connection at once; no callback follows.
  void cancel(uint64_t id);

 private:
  struct Transfer;
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* client, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* client);
  static size_t on_write(char* ptr, size_t size, size_t n, void* transfer);
  static size_t on_header(char* ptr, size_t size, size_t n, void* transfer);
  void socket_action(curl_socket_t s, int flags);
  void collect_finished();
  void mark(Transfer& t);
  void schedule();
  void process();
  void step(const std::shared_ptr<Transfer>& t);
  void drop(uint64_t id);

  RunLoop& loop_;
  CURLM* multi_ = nullptr;
  std::map<uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::vector<uint64_t> dirty_;
  uint64_t next_id_ = 0;
  std::optional<uint64_t> curl_timer_;
  bool scheduled_ = false;
  // Set while the client is being destroyed, so no loop work is queued any more.
  bool closing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::script

// A loopback HTTPS server for tests: a fresh self-signed certificate for 127.0.0.1, one
// connection at a time, answers from a handler given the request path (or the whole
// request, which it also records). Plain HTTP on request. Stops when destroyed; every
// wait in it is bounded.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::testing {

// One request as the server read it: the body is read by its Content-Length.
struct TestHttpRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and header lines, as received
  std::string body;
  // The value of the first header of that name (any letter case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  size_t header_count(const std::string& name) const;
};

class HttpsTestServer {
 public:
  // The raw HTTP response for a path; kHang keeps the connection open without answering
  // until the client goes away or the server stops; a response ending in kHang sends what
  // comes before it and then keeps the connection open.
  using Handler = std::function<std::string(const std::string& path)>;
  using RequestHandler = std::function<std::string(const TestHttpRequest& request)>;
  static inline const std::string kHang = "\x01hang";
  enum class Scheme { kHttps, kHttp };

  explicit HttpsTestServer(Handler handler);
  explicit HttpsTestServer(RequestHandler handler, Scheme scheme = Scheme::kHttps);
  ~HttpsTestServer();

  int port() const { return port_; }
  const std::string& ca_file() const { return cert_file_; }
  std::string url(const std::string& path) const {
    return std::string(scheme_ == Scheme::kHttps ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port_) + path;
  }
  // Every request read so far, in order.
  std::vector<TestHttpRequest> received() const;
  // Connections that reached the handler.
  int requests() const { return requests_.load(); }
  // Blocks (at most 10 s) until a request is waiting in kHang.
  bool wait_for_hang() const;

 private:
  void serve();
  RequestHandler handler_;
  Scheme scheme_ = Scheme::kHttps;
  mutable std::mutex mu_;
  std::vector<TestHttpRequest> received_;
  std::string dir_, cert_file_, key_file_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> hanging_{false};
  std::thread thread_;
  void* ctx_ = nullptr;
};

// "HTTP/1.1 <status>" with the headers and body, Content-Length added unless `chunked`.
std::string http_response(int status, const std::string& headers, const std::string& body,
                          bool chunked = false);

}  // namespace qv::testing

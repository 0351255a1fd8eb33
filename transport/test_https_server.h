// A loopback HTTPS server for tests: a fresh self-signed certificate for 127.0.0.1, one
// connection at a time, answers from a handler given the request path. Stops when
// destroyed; every wait in it is bounded.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qv::testing {

class HttpsTestServer {
 public:
  // The raw HTTP response for a path; kHang keeps the connection open without answering
  // until the server stops.
  using Handler = std::function<std::string(const std::string& path)>;
  static inline const std::string kHang = "\x01hang";

  explicit HttpsTestServer(Handler handler);
  ~HttpsTestServer();

  int port() const { return port_; }
  const std::string& ca_file() const { return cert_file_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Connections that reached the handler.
  int requests() const { return requests_.load(); }
  // Blocks (at most 10 s) until a request is waiting in kHang.
  bool wait_for_hang() const;

 private:
  void serve();
  Handler handler_;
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

#include "transport/test_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qv::testing {

namespace {

std::string make_temp_dir() {
  const char* base = std::getenv("QV_TEST_TMP");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string templ = (root / "qv-tls-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

}  // namespace

std::string http_response(int status, const std::string& headers, const std::string& body,
                          bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + headers;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t pos = 0; pos < body.size(); pos += 65536) {
      std::string part = body.substr(pos, 65536);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", part.size());
      out += len + part + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return out;
}

HttpsTestServer::HttpsTestServer(Handler handler) : handler_(std::move(handler)) {
  dir_ = make_temp_dir();
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key_file_ +
                    "' -out '" + cert_file_ + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_file(ctx, cert_file_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("certificate");
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool HttpsTestServer::wait_for_hang() const {
  for (int i = 0; i < 1000 && !hanging_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return hanging_;
}

void HttpsTestServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      size_t sp1 = request.find(' ');
      size_t sp2 = request.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "/" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      ++requests_;
      std::string response = handler_(path);
      if (response == kHang) {
        hanging_ = true;
        for (int i = 0; i < 400 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hanging_ = false;
      } else {
        size_t off = 0;
        while (off < response.size()) {
          int n = SSL_write(ssl, response.data() + off, static_cast<int>(response.size() - off));
          if (n <= 0) break;
          off += n;
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace qv::testing

/*
 * Runs a loopback test server on one thread that handles one connection at a time. The constructor
 * can create a self-signed certificate with the openssl tool and a TLS context. It then binds an
 * ephemeral port and starts serve(). For each connection, serve reads the request head and its
 * Content-Length body, records the request under mu_, and writes the handler's string back raw.
 * The destructor sets stop_ and joins the thread; serve's waits are 50 ms polls or reads limited
 * to 5 s, so the join is bounded. It then removes the temporary directory that holds the key and
 * certificate.
 */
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

// QV_TEST_TMP is used when it is set and non-empty, otherwise the system temp directory; mkdtemp
// replaces the six X characters in place, so a new, uniquely named directory is returned.
std::string make_temp_dir() {
  const char* base = std::getenv("QV_TEST_TMP");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string templ = (root / "qv-tls-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

// Lower-cases ASCII only, so header names match in any letter case and other bytes are left
// unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The header values of `name` in a raw request head.
std::vector<std::string> header_values(const std::string& head, const std::string& name) {
  std::vector<std::string> out;
  // Scanning starts at the first CRLF, which skips the request line; each later line up to the
  // next CRLF is one header, and the loop ends when no CRLF follows.
  size_t pos = head.find("\r\n");
  const std::string wanted = lower(name);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == wanted) {
      // Lines without a colon are ignored, and only leading spaces are stripped, so "Accept:  a "
      // yields "a ".
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.push_back(value);
    }
    pos = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> TestHttpRequest::header(const std::string& name) const {
  auto values = header_values(head, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Counts every line with that name, so a header sent twice gives 2 while header() returns only the
// first value.
size_t TestHttpRequest::header_count(const std::string& name) const {
  return header_values(head, name).size();
}

std::string http_response(int status, const std::string& headers, const std::string& body,
                          bool chunked) {
  // The reason phrase is always "X". `headers` must end each of its lines with CRLF, because the
  // framing header is appended directly after it.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + headers;
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // Splits the body into chunks of 65536 bytes with hex lengths. For example, 70000 bytes become
    // "10000" plus 65536 bytes, then "1170" plus 4464 bytes, then the terminating zero chunk.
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

// The path-only handler is wrapped into a RequestHandler, and the server uses the default HTTPS
// scheme.
HttpsTestServer::HttpsTestServer(Handler handler)
    : HttpsTestServer(RequestHandler([h = std::move(handler)](const TestHttpRequest& r) {
        return h(r.path);
      })) {}

HttpsTestServer::HttpsTestServer(RequestHandler handler, Scheme scheme)
    : handler_(std::move(handler)), scheme_(scheme) {
  dir_ = make_temp_dir();
  cert_file_ = dir_ + "/cert.pem";
  key_file_ = dir_ + "/key.pem";
  if (scheme_ == Scheme::kHttps) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 -keyout '" + key_file_ +
                      "' -out '" + cert_file_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx, cert_file_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("certificate");
    // A non-null ctx_ is what makes serve speak TLS; plain HTTP leaves it null.
    ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free port, which getsockname then reads back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so serve only sees fields that are already set.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // stop_ is set before the join, because serve only exits when its loop sees the flag.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool HttpsTestServer::wait_for_hang() const {
  // 1000 waits of 10 ms give at most 10 s; the result is false if no connection entered the hang
  // state in time.
  for (int i = 0; i < 1000 && !hanging_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return hanging_;
}

std::vector<TestHttpRequest> HttpsTestServer::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void HttpsTestServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // A short poll timeout lets the loop re-check stop_ about every 50 ms while no client
    // connects.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A 5 s receive timeout stops a silent client from blocking the reads below for longer than
    // that.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, fd);
    }
    auto recv_some = [&](char* buf, int size) -> int {
      if (ssl) return SSL_read(ssl, buf, size);
      return static_cast<int>(::recv(fd, buf, static_cast<size_t>(size), 0));
    };
    // Stops at the first failed write. MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE.
    auto send_all = [&](const std::string& data) {
      size_t off = 0;
      while (off < data.size()) {
        int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                    : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    };
    // A failed TLS handshake skips the handler, so nothing is recorded or counted.
    if (!ssl || SSL_accept(ssl) == 1) {
      std::string request;
      char buf[65536];
      size_t head_end;
      // Reads until the blank line that ends the head, giving up once 1 MiB has arrived or a read
      // fails.
      while ((head_end = request.find("\r\n\r\n")) == std::string::npos && request.size() < 1048576) {
        int n = recv_some(buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      TestHttpRequest parsed;
      if (head_end != std::string::npos) {
        // The head keeps the last header's CRLF so that header_values sees where that header ends.
        // The body starts with any bytes that were read together with the head.
        parsed.head = request.substr(0, head_end + 2);
        parsed.body = request.substr(head_end + 4);
        if (auto length = parsed.header("content-length")) {
          size_t want = std::stoul(*length);
          while (parsed.body.size() < want) {
            int n = recv_some(buf, sizeof buf);
            if (n <= 0) break;
            parsed.body.append(buf, static_cast<size_t>(n));
          }
        }
      } else {
        // Without a blank line, all received data becomes the head and the body stays empty.
        parsed.head = request;
      }
      // Method and path come from the first two spaces of the request line; for example, "GET /a?b
      // HTTP/1.1" gives "GET" and "/a?b".
      size_t sp1 = request.find(' ');
      size_t sp2 = request.find(' ', sp1 + 1);
      parsed.method = sp1 == std::string::npos ? "" : request.substr(0, sp1);
      parsed.path = sp1 == std::string::npos ? "/" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // The request is recorded before the handler runs, so received() also lists requests that
        // are left hanging.
        received_.push_back(parsed);
      }
      ++requests_;
      std::string response = handler_(parsed);
      // The response counts as a hang only when it ends with kHang; a response that is exactly
      // kHang sends nothing.
      const bool hang = response.size() >= kHang.size() &&
                        response.compare(response.size() - kHang.size(), kHang.size(), kHang) == 0;
      if (hang) {
        send_all(response.substr(0, response.size() - kHang.size()));
        hanging_ = true;
        // Until the client goes away (or sends anything more) or the server stops.
        for (int i = 0; i < 400 && !stop_; ++i) {
          // Any readable data or peer hang-up ends the wait; at most 400 polls of 50 ms means 20
          // s.
          pollfd peer{fd, POLLIN | POLLRDHUP, 0};
          if (::poll(&peer, 1, 50) > 0) break;
        }
        hanging_ = false;
      } else {
        send_all(response);
        // Sends the TLS close_notify before the socket is closed.
        if (ssl) SSL_shutdown(ssl);
      }
    }
    // The SSL object and socket are freed for every connection, including failed handshakes and
    // hung ones.
    if (ssl) SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace qv::testing

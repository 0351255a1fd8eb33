// The two HTTP requests of the account sign-in, through libcurl: bounded in time
// (12 s to connect, 30 s in all), no redirects followed, http and https only, and a cap on
// the answer's size. Thread-safe: each request has its own handle.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace qv {

inline constexpr std::chrono::seconds kAccountConnectTimeout{12};
inline constexpr std::chrono::seconds kAccountRequestTimeout{30};
inline constexpr size_t kAccountReplyMaxBytes = 1024 * 1024;

struct AccountHttpReply {
  long status = 0;
  std::string body;
};

// Which step of a request failed: reaching the service and getting its answer, or
// reading the answer's body once the status line had arrived.
enum class AccountHttpStage { kSend, kReadBody };

struct AccountHttpError {
  AccountHttpStage stage = AccountHttpStage::kSend;
  std::string text;  // the HTTP client's own error text
};

struct AccountHttpResult {
  bool ok = false;
  AccountHttpReply reply;
  AccountHttpError error;
};

// `method` is "GET" or "POST"; `headers` are "Name: value" lines.
AccountHttpResult account_http_request(const std::string& method, const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const std::string& body);

}  // namespace qv

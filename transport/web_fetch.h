// Web fetch: one HTTPS GET of a public page for the agent, with redirects followed by
// hand (each hop checked again), a 15-second budget for the whole chain, a 2 MiB body cap,
// text content types only, and a guard that refuses the local machine and private or
// special-purpose networks, also behind host names: the vetted addresses are pinned for
// the transfer and every socket's address is checked again before it connects.
// Cancellable through the command registration of its request id.
// Thread-safe: each fetch is independent and blocks its thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "tools/process/command_state.h"

namespace qv {

inline constexpr size_t kWebFetchBodyCap = 2097152;
inline constexpr int kWebFetchMaxRedirects = 5;

struct WebFetchResult {
  std::string url;           // final URL after redirects, normalised
  std::string content_type;  // header value as received, or empty
  std::string body;
};

// {"url", "content_type", "bytes": [0..255, ...]} in this order.
OrderedJson serialize_web_fetch_result(const WebFetchResult& result);

bool is_public_address(const in_addr& addr);
bool is_public_address(const in6_addr& addr);
bool is_public_address(const sockaddr* addr);

// Which peer addresses a fetch may reach. Only tests replace the default.
using AddressPolicy = std::function<bool(const sockaddr* addr)>;

struct WebFetchOptions {
  AddressPolicy address_allowed = [](const sockaddr* a) { return is_public_address(a); };
  // Extra trust anchors (tests with a loopback server); empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds budget{15000};
};

// The parsed, normalised URL, or the refusal text.
Result<std::string> validate_web_url(const std::string& url,
                                     const WebFetchOptions& options = WebFetchOptions());

// `registration` (may be null) carries the cancel flag; a cancelled fetch fails with
// "Request cancelled" at once.
Result<WebFetchResult> fetch_web_text(const std::string& url, CommandRegistration* registration,
                                      const WebFetchOptions& options = WebFetchOptions());

}  // namespace qv

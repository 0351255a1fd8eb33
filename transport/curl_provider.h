// The curl provider transport: one HTTPS request of the agent engine to a model provider,
// performed by the system curl program (/usr/bin/curl) as a child process. The request
// reaches curl as a config text on its standard input (never on its command line, where
// other users could read keys) and the body on an inherited pipe, so bodies far beyond
// curl's config-line limit pass. Two modes: buffered (the whole body answered at the end)
// and stream (the response headers and body bytes pushed to a per-call channel while they
// arrive). Running transfers are kept by request id in `CurlRequestState` for abort.
// Thread-safety: any number of transfers may run at once, each blocking its own thread
// and using two reader threads; `CurlRequestState` and `abort_curl_provider_fetch` are
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/call_channel.h"
#include "common/json.h"
#include "common/result.h"
#include "platform/spawn.h"

namespace qv {

inline constexpr size_t kCurlRequestBodyLimit = 25165824;  // 24 MiB
inline constexpr size_t kCurlResponseLimit = 33554432;     // 32 MiB
inline constexpr size_t kCurlHeaderLimit = 65536;
inline constexpr size_t kCurlStreamReadSize = 8192;
inline constexpr size_t kCurlErrorDrainLimit = 8193;

struct CurlProviderRequest {
  std::optional<uint64_t> connect_timeout_ms;
  std::string request_id;
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct CurlProviderResponse {
  uint16_t status = 0;
  std::string status_text;  // always empty
  std::string body;         // empty in stream mode
};

enum class CurlMode { kBuffered, kStream };

// Decodes the command argument `request` (camelCase keys, others ignored). A missing or
// mistyped member rejects the call before anything runs.
Result<CurlProviderRequest> read_curl_provider_request(const Json& request,
                                                       std::string_view command);

// {"status", "statusText", "body"} in this order.
OrderedJson serialize_curl_provider_response(const CurlProviderResponse& response);

// 1 to 128 ASCII letters, digits, "_" or "-".
Status validate_curl_request_id(std::string_view request_id);

// Every rule on the request, in order, stopping at the first failure.
Status validate_curl_provider_request(const CurlProviderRequest& request);

// "__QUELVARIN_HTTP_STATUS_" + id + "__": curl prints it and the status code last.
std::string curl_status_marker(std::string_view request_id);

// The connect time-out argument: the clamped milliseconds (3,000..60,000; absent: 12,000)
// as seconds with exactly three decimals.
std::string curl_connect_timeout_argument(std::optional<uint64_t> connect_timeout_ms);

// The config text handed to curl on its standard input; the body itself goes through
// descriptor 3 ("/dev/fd/3").
Result<std::string> build_curl_provider_config(const CurlProviderRequest& request, CurlMode mode);

// curl's arguments after the program name.
std::vector<std::string> curl_provider_arguments(const CurlProviderRequest& request);

struct CurlStatusSplit {
  uint16_t status = 0;
  size_t marker_pos = 0;  // where the body ends
};

// Finds the last status marker in curl's output and reads the code after it.
Result<CurlStatusSplit> split_curl_status(std::string_view output, std::string_view marker);

// The stream-mode reader of curl's output (header blocks, then body) as a push decoder:
// one `feed` per read, `finish` at the end of the output. Sends the headers event once,
// for the first block with status 200 or more, then data events. The status marker at
// the end of the output is never sent: bytes that may still turn out to be the marker
// are held back until the next read or the end shows what they are.
class CurlStreamDecoder {
 public:
  CurlStreamDecoder(std::string marker, CallChannel& channel);

  Status feed(std::string_view bytes);
  Status finish();

  bool headers_sent() const { return phase_ == Phase::kBody; }
  // Everything after the final header block, the marker included.
  const std::string& body() const { return body_; }

 private:
  enum class Phase { kStatus, kHeaders, kBody };
  Status take_line(std::string_view line);
  Status take_body(std::string_view bytes);
  Status forward(size_t end);
  size_t forwardable_end() const;
  bool send(const std::string& text);

  std::string marker_;
  CallChannel& channel_;
  Phase phase_ = Phase::kStatus;
  std::string line_;
  size_t header_bytes_ = 0;
  uint16_t block_status_ = 0;
  std::vector<std::pair<std::string, std::string>> kept_;
  std::string body_;
  size_t forwarded_ = 0;
};

// One running curl child, shared by its transfer, the transfer's readers and aborts.
struct CurlTransferChild {
  explicit CurlTransferChild(ChildProcess started) : process(std::move(started)) {}
  std::mutex mu;
  ChildProcess process;
};

// The running provider transfers by request id. The map lock is only held to insert,
// look up or remove, never while a child's lock is taken.
class CurlRequestState {
 public:
  // Registers a started transfer (replacing an entry of the same id). False when the id
  // was aborted before it got here; the caller then stops the child.
  bool insert(const std::string& request_id, std::shared_ptr<CurlTransferChild> child);
  // Removes the entry when it is still this child's (a replacement stays).
  void remove(const std::string& request_id, const CurlTransferChild* child);
  std::shared_ptr<CurlTransferChild> find(const std::string& request_id) const;
  // The running child to stop for an abort; when none runs under the id (yet), the abort
  // is remembered so that a transfer registering under it later is stopped at once.
  std::shared_ptr<CurlTransferChild> abort_target(const std::string& request_id);
  bool abort_pending(const std::string& request_id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CurlTransferChild>> running_;
  // Aborts that came before their transfer registered: ids are fresh per request, so an
  // entry only ever matches the transfer it was meant for. Bounded in number and age.
  mutable std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> early_aborts_;
  void prune_locked(std::chrono::steady_clock::time_point now) const;
};

struct CurlTransportOptions {
  // The system curl; only tests point elsewhere.
  std::filesystem::path curl_program = "/usr/bin/curl";
};

Result<CurlProviderResponse> curl_provider_fetch(
    const CurlProviderRequest& request, CurlRequestState& state,
    const CurlTransportOptions& options = CurlTransportOptions());

// Sends the CurlStreamEvent messages on `on_chunk` while the transfer runs; answers the
// response with an empty body.
Result<CurlProviderResponse> curl_provider_stream(
    const CurlProviderRequest& request, CurlRequestState& state, CallChannel& on_chunk,
    const CurlTransportOptions& options = CurlTransportOptions());

// Stops a running transfer; an unknown or finished id is no error.
Status abort_curl_provider_fetch(std::string_view request_id, CurlRequestState& state);

}  // namespace qv

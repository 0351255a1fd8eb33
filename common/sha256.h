// SHA-256 and content fingerprints ("sha256:" + 64 lower-case hex digits).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// "sha256:<hex>" of the bytes.
std::string content_fingerprint(std::string_view data);

// The fingerprint of an absent file.
inline constexpr std::string_view kMissingFingerprint = "missing";

// Incremental digest for streamed content.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string hex_lower(const uint8_t* data, size_t size);

}  // namespace qv

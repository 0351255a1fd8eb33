/*
 * SHA-256 through OpenSSL, with one-shot digests for whole buffers and an EVP context for streamed
 * input. Both are rendered by hex_lower as two lower-case digits per byte. A stream is updated any
 * number of times and finished once, and its destructor frees the context.
 */
#include "common/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qv {

std::string hex_lower(const uint8_t* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so byte 0xAB gives "ab".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return hex_lower(d.data(), d.size());
}

std::string content_fingerprint(std::string_view data) { return "sha256:" + sha256_hex(data); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Stream::finish_hex() {
  // EVP_MAX_MD_SIZE holds any digest; for SHA-256, len is set to 32, giving 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hex_lower(md, len);
}

}  // namespace qv

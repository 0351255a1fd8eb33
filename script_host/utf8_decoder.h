// A streaming UTF-8 decoder that follows the Encoding Standard's UTF-8 decoder: every
// maximal invalid subpart becomes one U+FFFD, an incomplete sequence is carried to the
// next chunk, and a leading byte-order mark is dropped unless the caller keeps it.
// One decoder per stream; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::script {

class Utf8StreamDecoder {
 public:
  explicit Utf8StreamDecoder(bool keep_bom) : keep_bom_(keep_bom) {}

  // Appends the text of `bytes` (UTF-8) to `out`. `last` ends the stream. With `fatal`
  // the first malformed sequence stops decoding and false is answered. The caller
  // decides what happens to the state afterwards (reset()).
  bool decode(std::string_view bytes, bool last, bool fatal, std::string& out);
  void reset() { *this = Utf8StreamDecoder(keep_bom_); }

 private:
  void emit(uint32_t cp, std::string& out);
  // Forgets the sequence in progress (after it turned out malformed or incomplete).
  void drop_sequence();

  bool keep_bom_;
  bool bom_checked_ = false;
  uint32_t code_point_ = 0;
  int needed_ = 0;
  int seen_ = 0;
  uint8_t lower_ = 0x80;
  uint8_t upper_ = 0xBF;
};

}  // namespace qv::script

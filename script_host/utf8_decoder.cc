/*
 * Decodes UTF-8 that arrives in chunks, keeping a partly read sequence across decode calls, and
 * appends the code points to out as UTF-8. Bytes outside the allowed ranges become U+FFFD, or make
 * decode return false when fatal is set. A leading U+FEFF is dropped once unless keep_bom_ is set.
 */
#include "script_host/utf8_decoder.h"

#include "common/utf8.h"

namespace qv::script {

void Utf8StreamDecoder::emit(uint32_t cp, std::string& out) {
  if (!bom_checked_) {
    bom_checked_ = true;
    // Only the first code point emitted is checked, so a later U+FEFF is kept.
    if (cp == 0xFEFF && !keep_bom_) return;
  }
  utf8_append(out, cp);
}

void Utf8StreamDecoder::drop_sequence() {
  code_point_ = 0;
  needed_ = seen_ = 0;
  lower_ = 0x80;
  upper_ = 0xBF;
}

bool Utf8StreamDecoder::decode(std::string_view bytes, bool last, bool fatal, std::string& out) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<uint8_t>(bytes[i]);
    if (needed_ == 0) {
      // The common case: a run of ASCII after the first code point.
      if (b < 0x80 && bom_checked_) {
        size_t j = i;
        while (j < bytes.size() && static_cast<uint8_t>(bytes[j]) < 0x80) ++j;
        out.append(bytes.data() + i, j - i);
        i = j;
        continue;
      }
      ++i;
      if (b < 0x80) {
        emit(b, out);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        code_point_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // Narrowing the second byte's range refuses overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4). For example, ED A0 would start U+D800 and is refused.
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        code_point_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        code_point_ = b & 0x07;
      } else {
        if (fatal) return false;
        emit(0xFFFD, out);
      }
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The byte starts over on its own: it is not consumed here.
      drop_sequence();
      if (fatal) return false;
      emit(0xFFFD, out);
      continue;
    }
    ++i;
    lower_ = 0x80;
    upper_ = 0xBF;
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    if (++seen_ == needed_) {
      uint32_t cp = code_point_;
      code_point_ = 0;
      needed_ = seen_ = 0;
      emit(cp, out);
    }
  }
  // An unfinished sequence at the end of input becomes a single U+FFFD.
  if (last && needed_ != 0) {
    drop_sequence();
    if (fatal) return false;
    emit(0xFFFD, out);
  }
  return true;
}

}  // namespace qv::script

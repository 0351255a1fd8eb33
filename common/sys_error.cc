#include "common/sys_error.h"

#include <cstring>

namespace qv {

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : std::string("errno ") + std::to_string(err);
}

std::string with_system_error(std::string_view message, int err) {
  std::string out(message);
  out += "：";
  out += system_error_text(err);
  return out;
}

}  // namespace qv

/*
 * Views the embedded help bytes without copying, using their recorded size rather than any
 * terminating NUL.
 */
#include "app/help_text.h"

#include <cstddef>

namespace qv::embedded {
extern const unsigned char help_text_data[];
extern const std::size_t help_text_data_size;
}  // namespace qv::embedded

namespace qv {

std::string_view help_text() {
  return {reinterpret_cast<const char*>(embedded::help_text_data), embedded::help_text_data_size};
}

}  // namespace qv

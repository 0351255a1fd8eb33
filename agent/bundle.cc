#include "agent/bundle.h"

#include <cstddef>

namespace qv::embedded {
extern const unsigned char agent_bundle_js[];
extern const std::size_t agent_bundle_js_size;
}  // namespace qv::embedded

namespace qv {

std::string_view agent_bundle_source() {
  return {reinterpret_cast<const char*>(embedded::agent_bundle_js), embedded::agent_bundle_js_size};
}

}  // namespace qv

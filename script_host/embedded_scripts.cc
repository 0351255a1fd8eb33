#include "script_host/embedded_scripts.h"

#include <cstddef>

namespace qv::embedded {
extern const unsigned char timers_shim_js[];
extern const std::size_t timers_shim_js_size;
extern const unsigned char invoke_wrapper_js[];
extern const std::size_t invoke_wrapper_js_size;
}  // namespace qv::embedded

namespace qv::script {

std::string_view embedded_script(EmbeddedScript which) {
  switch (which) {
    case EmbeddedScript::kTimersShim:
      return {reinterpret_cast<const char*>(embedded::timers_shim_js), embedded::timers_shim_js_size};
    case EmbeddedScript::kInvokeWrapper:
      return {reinterpret_cast<const char*>(embedded::invoke_wrapper_js),
              embedded::invoke_wrapper_js_size};
  }
  return {};
}

}  // namespace qv::script

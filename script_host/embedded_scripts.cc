/*
 * Exposes the scripts and bytecode that are linked in as byte arrays under qv::embedded, each
 * paired with its own size symbol. Every accessor returns a string_view over that static storage,
 * valid for the whole run. The view's length comes only from the size symbol, so nothing relies on
 * a terminating NUL. Engine::eval copies text for that reason before evaluating.
 */
#include "script_host/embedded_scripts.h"

#include <cstddef>

namespace qv::embedded {
extern const unsigned char timers_shim_js[];
extern const std::size_t timers_shim_js_size;
extern const unsigned char invoke_wrapper_js[];
extern const std::size_t invoke_wrapper_js_size;
extern const unsigned char crypto_shim_js[];
extern const std::size_t crypto_shim_js_size;
extern const unsigned char text_encoding_shim_js[];
extern const std::size_t text_encoding_shim_js_size;
extern const unsigned char compat_shim_js[];
extern const std::size_t compat_shim_js_size;
extern const unsigned char prelude_bytecode[];
extern const std::size_t prelude_bytecode_size;
extern const unsigned char agent_bundle_bytecode[];
extern const std::size_t agent_bundle_bytecode_size;
}  // namespace qv::embedded

namespace qv::script {

// Maps each enumerator to its array and size; all five enumerators have a case.
std::string_view embedded_script(EmbeddedScript which) {
  switch (which) {
    case EmbeddedScript::kTimersShim:
      return {reinterpret_cast<const char*>(embedded::timers_shim_js), embedded::timers_shim_js_size};
    case EmbeddedScript::kInvokeWrapper:
      return {reinterpret_cast<const char*>(embedded::invoke_wrapper_js),
              embedded::invoke_wrapper_js_size};
    case EmbeddedScript::kCryptoShim:
      return {reinterpret_cast<const char*>(embedded::crypto_shim_js), embedded::crypto_shim_js_size};
    case EmbeddedScript::kTextEncodingShim:
      return {reinterpret_cast<const char*>(embedded::text_encoding_shim_js),
              embedded::text_encoding_shim_js_size};
    case EmbeddedScript::kCompatShim:
      return {reinterpret_cast<const char*>(embedded::compat_shim_js), embedded::compat_shim_js_size};
  }
  // Reached only for a value outside the enumerators; the view is empty.
  return {};
}

// Used by evaluate_bundle when the run supplies neither bundle bytecode nor bundle source.
std::string_view embedded_agent_bundle_bytecode() {
  return {reinterpret_cast<const char*>(embedded::agent_bundle_bytecode),
          embedded::agent_bundle_bytecode_size};
}

std::string_view embedded_prelude_bytecode() {
  return {reinterpret_cast<const char*>(embedded::prelude_bytecode), embedded::prelude_bytecode_size};
}

}  // namespace qv::script

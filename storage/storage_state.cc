/*
 * Sends storage events to every window a sink reports and ignores delivery failures; key-change
 * events skip the companion window unless the key is a companion key.
 */
#include "storage/storage_state.h"

#include "common/json.h"
#include "storage/kv_store.h"

namespace qv {

void broadcast_event(StorageEventSink& sink, std::string_view event,
                     const std::string& payload_json) {
  for (const std::string& window : sink.window_labels()) {
    // Delivery failures change nothing; the command has already succeeded.
    (void)sink.emit_to(window, event, payload_json);
  }
}

void broadcast_kv_change(StorageEventSink& sink, std::string_view key) {
  // The payload is the key as a compact JSON string.
  const std::string payload = to_compact(Json(std::string(key)));
  const bool companion_key = is_companion_kv_key(key);
  for (const std::string& window : sink.window_labels()) {
    if (window == "companion" && !companion_key) continue;
    (void)sink.emit_to(window, "quelvarin:kv-changed", payload);
  }
}

}  // namespace qv

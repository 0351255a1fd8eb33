// A per-call channel: how a command that runs for a while (a streamed provider response)
// hands messages to its caller while it runs, before its one answer. The caller owns the
// receiving side: the desktop dispatcher turns a page channel argument into one, a script
// host into a queue its interpreter thread drains, tests into a recorder.
// Thread-safety: `send` may be called from any thread, one message at a time per channel;
// messages must reach the receiver in the order sent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/json.h"

namespace qv {

class CallChannel {
 public:
  virtual ~CallChannel() = default;
  // Delivers one message, a compact JSON text. False once the receiving side is gone; the
  // sender then stops and reports it.
  virtual bool send(const std::string& json_text) = 0;
};

// Turns a command's channel argument (whatever the caller put there, for example the page
// channel's reference) into the channel; nullptr when it names none.
using CallChannelOpener = std::function<std::shared_ptr<CallChannel>(const Json& argument)>;

}  // namespace qv

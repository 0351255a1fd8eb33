// Standard base64 (RFC 4648 alphabet, with "=" padding), for binary payloads carried in
// JSON text (attachments, frames). Stateless and reentrant.
#pragma once

#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);

}  // namespace qv

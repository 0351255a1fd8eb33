// Standard base64 (RFC 4648 alphabet, with "=" padding), for binary payloads carried in
// JSON text (attachments, frames). Stateless and reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string base64_encode(std::string_view bytes);

// Decodes standard base64 in its one canonical form: a length that is a multiple of 4, at
// most two "=" at the end, and zero bits under the padding. nullopt for anything else.
std::optional<std::string> base64_decode_canonical(std::string_view text);

}  // namespace qv

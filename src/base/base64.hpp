#pragma once
// Base64 with the standard alphabet, and its URL-safe form (RFC 4648,
// section 5) for opaque page tokens.

#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

std::string base64_encode(std::string_view bytes, bool pad = true);
// Padded or unpadded, canonical (unused bits zero); nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/"), never padded.
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, canonical (unused bits
// zero); nullopt for anything else, the empty text included only when it
// encodes nothing.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qor::base

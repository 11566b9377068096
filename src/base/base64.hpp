#pragma once
// Base64 with the standard alphabet, and its URL-safe form (RFC 4648,
// section 5) for opaque page tokens and JSON Web Tokens.

#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

std::string base64_encode(std::string_view bytes, bool pad = true);
// Padded or unpadded, canonical (unused bits zero); nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/"), never padded.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), never padded, canonical (unused bits zero);
// nullopt for anything else, a "=" included.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qor::base

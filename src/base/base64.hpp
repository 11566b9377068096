#pragma once
// Base64 with the standard alphabet, and the URL-safe alphabet without
// padding that JSON Web Tokens and keys use.

#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

std::string base64_encode(std::string_view bytes, bool pad = true);
// Padded or unpadded, canonical (unused bits zero); nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), never padded, canonical (unused bits zero);
// nullopt for anything else, a "=" included.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace qor::base

#pragma once
// Percent-encoding ("%XX") of text, and the form encoding of query strings
// and form bodies.

#include <optional>
#include <string>
#include <string_view>

namespace qor::base {

// "%20" -> " " (either hex case); malformed escapes stay as they are.
std::string percent_decode(std::string_view text);
// A form-encoded name or value as bytes: "+" is a space, then
// percent-decoding (a "%2B" is still "+", malformed escapes stay as they
// are). For values compared byte for byte, where a replacement character
// could make two different inputs equal.
std::string form_decode_bytes(std::string_view text);
// form_decode_bytes, then every byte that is not well-formed UTF-8 becomes
// U+FFFD: a form-encoded name or value read as text.
std::string form_decode(std::string_view text);
// "%20" -> " " (either hex case); nullopt when a '%' is not followed by two
// hex digits.
std::optional<std::string> percent_decode_strict(std::string_view text);
// Every byte outside printable ASCII, and '%' itself, as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, a space is "+"
// (or "%20" with FormSpace::Escaped), every other byte "%XX" (upper-case hex).
enum class FormSpace { Plus, Escaped };
void append_form_urlencoded(std::string& out, std::string_view text,
                            FormSpace space = FormSpace::Plus);
std::string form_urlencode(std::string_view text, FormSpace space = FormSpace::Plus);

// The URI's unreserved bytes (A-Z a-z 0-9 - . _ ~) stay, every other byte is
// "%XX" (upper-case hex): text that fits a path segment, a query value or an
// extended header parameter (filename*=UTF-8''...) whatever it holds.
std::string percent_encode_unreserved(std::string_view text);

}  // namespace qor::base

#pragma once
// The deployment's credential key file (named by QOR_CREDENTIAL_KEY_FILE): 64
// hexadecimal characters, white space around them allowed, decoding to the 32
// bytes of an AES-256 key. One loader; each user maps its failures to its own
// messages and decides whether an unset variable is an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "transport/secret.hpp"

namespace qor::agent::store {

inline constexpr std::string_view kCredentialKeyFileVariable = "QOR_CREDENTIAL_KEY_FILE";

enum class CredentialKeyError : std::uint8_t {
  Unreadable,  // no such file, no permission, not UTF-8, or an empty path
  Length,      // after trimming, not exactly 64 bytes, or not all ASCII
  Digit,       // a character that is not a hexadecimal digit
};

// Reads the file at `path`: the whole text (UTF-8), trimmed of Unicode white
// space at both ends, then 64 hexadecimal digits (either case, high nibble
// first). The 32 key bytes are returned as a secret. When the file is
// Unreadable and `reason` is given, it receives why: the operating system's
// text ("Permission denied (os error 13)") or what the content broke.
[[nodiscard]] std::expected<::qor::transport::Secret, CredentialKeyError> read_credential_key_file(
    std::string_view path, std::string* reason = nullptr);

// The value of QOR_CREDENTIAL_KEY_FILE, or nullopt when the variable is unset.
std::optional<std::string_view> credential_key_file_from_env();

}  // namespace qor::agent::store

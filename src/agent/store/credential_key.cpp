/*
 * Loads a 32-byte key from a file that holds it as 64 hex digits, with surrounding whitespace
 * allowed. The file text and the finished key are held in Secret objects. Failures to read the
 * file or to decode it as UTF-8 are Unreadable and fill the caller's reason; Length and Digit
 * errors leave the reason untouched.
 */
#include "agent/store/credential_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hex.hpp"
#include "core/unicode.hpp"

namespace qor::agent::store {

namespace {

// The whole file, held as a secret from the first byte so that the key text
// is wiped on release. Bounded: a key file is small, so more than 1 MiB is
// refused as unreadable rather than read into memory.
std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::optional<transport::Secret> read_file(const std::string& path, std::string& reason) {
  constexpr std::size_t kMaxSize = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = os_text(errno);
    return std::nullopt;
  }
  // Allocated at full size up front, so the buffer never grows and leaves no stray copy of the key
  // text behind. The one byte above the limit tells a file of exactly 1 MiB, which is accepted,
  // from a larger one.
  transport::Secret out{std::string(kMaxSize + 1, '\0')};
  std::string& buf = const_cast<std::string&>(out.expose());
  std::size_t used = 0;
  bool ok = true;
  while (used < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      // errno is turned into text before close(), which may overwrite it.
      reason = os_text(errno);
    }
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (ok && used > kMaxSize) reason = "larger than 1 MiB";
  if (!ok || used > kMaxSize) return std::nullopt;
  for (std::size_t i = used; i < buf.size(); ++i) buf[i] = '\0';
  buf.resize(used);
  return out;
}

}  // namespace

std::expected<transport::Secret, CredentialKeyError> read_credential_key_file(std::string_view path,
                                                                              std::string* reason) {
  std::string why;
  auto unreadable = [&](std::string text) {
    if (reason != nullptr) *reason = std::move(text);
    return std::unexpected(CredentialKeyError::Unreadable);
  };
  if (path.empty()) return unreadable("empty path");
  auto text = read_file(std::string(path), why);
  if (!text) return unreadable(std::move(why));
  if (!core::unicode::is_valid_utf8(text->expose())) return unreadable("not UTF-8 text");
  // digits is a view into text, which must stay alive until decoding is done.
  const std::string_view digits = core::unicode::trim(text->expose());
  if (digits.size() != 64) return std::unexpected(CredentialKeyError::Length);
  for (char c : digits) {
    // 64 bytes that include a multi-byte character are fewer than 64 characters, so this counts as
    // a wrong length and not as a bad digit.
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(CredentialKeyError::Length);
  }
  std::string key(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = base::hex_value(digits[2 * i]);
    const int low = base::hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The digits decoded so far are part of the key, so they are handed to a Secret and not left
      // to a plain string's destructor.
      transport::Secret wipe{std::move(key)};
      return std::unexpected(CredentialKeyError::Digit);
    }
    // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167.
    key[i] = static_cast<char>((high << 4) | low);
  }
  return transport::Secret(std::move(key));
}

// A variable set to nothing gives an empty view, not nullopt, and read_credential_key_file() then
// reports "empty path". The view points into the process environment, so a later setenv or
// unsetenv can invalidate it.
std::optional<std::string_view> credential_key_file_from_env() {
  const char* value = std::getenv(std::string(kCredentialKeyFileVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace qor::agent::store

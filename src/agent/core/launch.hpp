#pragma once
// The private launch configuration of a binding (model credentials and
// settings), and the authenticated cipher that seals it for storage.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/check.hpp"
#include "agent/core/identity.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "transport/secret.hpp"

namespace qor::agent::launch {

struct LaunchConfig {
  std::string credential_version;
  std::map<std::string, std::string> env;  // API_KEY, API_BASE, MODEL_NAME, MODEL_PROVIDER

  // Identity rule on the credential version ("credential version"), then 1
  // to 4 known env names with values of 1 to 8192 bytes without NUL
  // ("invalid private model configuration").
  [[nodiscard]] Check validate() const;

  // Compact JSON: "credential_version", then "env" in byte order of the key.
  // This is the plaintext that gets sealed: it holds the API key, so it is
  // never logged.
  std::string to_text() const;

  bool operator==(const LaunchConfig&) const = default;
};

json::Status read_json(json::Reader& r, LaunchConfig& out);
[[nodiscard]] json::Result<LaunchConfig> read_launch_config(std::string_view text);
void write_json(json::TextWriter& w, const LaunchConfig& config);

// The associated data that ties a sealed launch configuration to one binding
// incarnation: [{"tenant":..,"template":..,"version":..,"binding_id":..},"generation"]
std::string associated_data(const Scope& scope, std::string_view generation);

// AES-256-GCM with a 96-bit random nonce and a 128-bit tag. Sealed form:
// nonce (12) || ciphertext || tag (16), always 28 bytes longer than the
// plaintext; the associated data is not part of it. Immutable after
// construction: seal and open may run concurrently on one shared cipher.
class CredentialCipher {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

  // The key is exactly 32 bytes; any other length is "invalid credential key".
  [[nodiscard]] static std::expected<CredentialCipher, std::string> create(
      const ::qor::transport::Secret& key);

  // "credential randomness unavailable" or "credential encryption failed" on failure.
  [[nodiscard]] std::expected<std::string, std::string> seal(std::string_view associated_data,
                                                             std::string_view plaintext) const;
  // "invalid encrypted credential" below 28 bytes; "credential decryption
  // failed" for another key, other associated data or any changed byte.
  [[nodiscard]] std::expected<std::string, std::string> open(std::string_view associated_data,
                                                             std::string_view sealed) const;

 private:
  explicit CredentialCipher(::qor::transport::Secret key) : key_(std::move(key)) {}
  [[nodiscard]] std::expected<std::string, std::string> seal_with(std::string_view nonce,
                                                                  std::string_view associated_data,
                                                                  std::string_view plaintext) const;

  ::qor::transport::Secret key_;
};

}  // namespace qor::agent::launch

#pragma once
// Signed download tokens: verification only (tokens are issued by whoever
// holds the same secret), the claims and their checks, the signing key, the
// asset registration that backs a verified-asset download, and the final
// consistency check against what the environment reports about the file.
// Everything here is pure computation over bytes, JSON and the current time;
// the reads happen in download_runtime.
//
// Token: BASE64URL(JSON claims, padded) "." HEX(HMAC-SHA256(key, payload)),
// the tag computed over the payload text exactly as it appears.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/core/error.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::transfer {

inline constexpr std::size_t kMaxTokenBytes = 16384;
// Secret and registration files, and an inline secret.
inline constexpr std::size_t kMaxSecretBytes = 65536;
inline constexpr std::size_t kMaxRegistrationBytes = 65536;
inline constexpr std::size_t kMinSecretCharacters = 32;

struct TokenError {
  // Order matters: the HTTP answers are chosen by it.
  enum class Kind : std::uint8_t {
    Secret,        // "invalid download signing secret"
    Signature,     // "invalid download token signature"
    Invalid,       // "invalid download token: " + detail
    Expired,       // "download authorization expired"
    Session,       // "download session mismatch"
    Registration,  // "download asset registration is missing, inactive or inconsistent"
    File,          // "download file is unavailable or inconsistent"
    TooLarge,      // "download verification input exceeds its size limit"
  };
  Kind kind = Kind::Invalid;
  // For Invalid only: one of the fixed detail texts ("encoding", "JSON",
  // "expiry required", ...), with static storage.
  std::string_view detail;

  static TokenError invalid(std::string_view detail) { return {Kind::Invalid, detail}; }
  std::string display() const;
  bool operator==(const TokenError&) const = default;
};

// Where the signing secret comes from: the text of the template, or a file
// inside the environment whose bytes the caller reads.
struct SecretFile {
  std::string path;
  bool operator==(const SecretFile&) const = default;
};
using SecretSource = std::variant<transport::Secret, SecretFile>;

struct Asset {
  std::string asset_id;  // 32 lowercase hex digits
  std::string digest;    // "sha256:" and 64 lowercase hex digits
  std::uint64_t size = 0;
  double expires_at = 0;
  bool operator==(const Asset&) const = default;
};

struct CheckedDownload {
  std::optional<double> expiry;
  std::string path;
  std::string name;
  std::uint64_t size = 0;  // as the environment reported it
  bool verified = false;
  bool operator==(const CheckedDownload&) const = default;
};

struct SignedDownload {
  std::optional<double> expiry;  // Unix seconds, fractions allowed
  std::string path;              // normalised absolute path
  std::string sid;               // as given
  std::string name;              // offered file name, never empty
  std::optional<Asset> asset;    // verified-asset tokens only

  // Nothing for a plain download; otherwise the registration file's path
  // (the asset root, "/", the asset id, ".json"). Registration when the file
  // does not lie directly in the asset root or is a dot-file.
  [[nodiscard]] std::expected<std::optional<std::string>, TokenError> registration_path(
      std::string_view asset_root) const;

  // The last check, against the registration's bytes (verified assets) and
  // what the environment reports about the file.
  [[nodiscard]] std::expected<CheckedDownload, TokenError> check_file(
      std::string_view asset_root, std::optional<std::string_view> registration, double now,
      std::uint64_t size, bool regular_file) const;

  bool operator==(const SignedDownload&) const = default;
};

class DownloadVerifier {
 public:
  // An inline secret is used as given; a file's text is trimmed of white
  // space first (`file_bytes` nothing when there is no file). At least 32
  // characters, at most 65536 bytes.
  [[nodiscard]] static std::expected<DownloadVerifier, TokenError> from_config(
      const SecretSource& secret, std::optional<std::string_view> file_bytes);

  // Size, signature, encoding, then the claims in a fixed order, then the
  // time. With a non-blank `session` the token's "sid" must match it.
  [[nodiscard]] std::expected<SignedDownload, TokenError> verify(
      std::string_view token, std::optional<std::string_view> session, double now) const;

 private:
  explicit DownloadVerifier(transport::Secret key) : key_(std::move(key)) {}
  transport::Secret key_;
};

// The text trimmed of white space and lower-cased when it is exactly `n`
// hexadecimal digits; nothing otherwise.
[[nodiscard]] std::optional<std::string> normalized_hex(std::string_view text, std::size_t n);
// The last "/"-separated segment after trailing "/" are removed; "download"
// when nothing is left.
[[nodiscard]] std::string basename(std::string_view text);
// A finite, non-negative JSON number as seconds.
[[nodiscard]] std::optional<double> timestamp(const nlohmann::json& value);

// An absolute directory without ".." segments, normalised ("/a//b/./c/" is
// "/a/b/c"). Invalid "template env requires NAME" without a value, or
// "NAME requires an absolute Environment directory without parent traversal".
[[nodiscard]] std::expected<std::string, agent::Error> absolute_directory(
    std::optional<std::string_view> value, std::string_view name);

}  // namespace qor::ingress::transfer

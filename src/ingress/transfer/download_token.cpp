/*
 * Turns a signed token into a download that may be served, in stages that callers run in order. A
 * DownloadVerifier is built from the secret, and its verify checks the signature before it decodes
 * any claim, giving a SignedDownload. For a token with an asset, registration_path then names the
 * JSON file the caller must read, and check_file compares its bytes and the reported file size
 * with the claims to give a CheckedDownload. Nothing is kept between calls except a keyless HMAC
 * context for each thread.
 */
#include "ingress/transfer/download_token.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.hpp"
#include "core/unicode.hpp"
#include "json/reader.hpp"

namespace qor::ingress::transfer {
namespace {

using Kind = TokenError::Kind;

constexpr std::string_view kVerifiedKind = "verified_asset_v1";
constexpr std::size_t kTagHex = 64;

std::unexpected<TokenError> fail(Kind kind) { return std::unexpected(TokenError{kind, {}}); }
std::unexpected<TokenError> invalid(std::string_view detail) {
  return std::unexpected(TokenError::invalid(detail));
}

// Capital letters give -1, so a signature tag has a single accepted spelling; normalized_hex
// lowers its input before it calls this.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lowercase hexadecimal of exactly 64 digits into 32 bytes.
std::optional<std::array<unsigned char, 32>> tag_bytes(std::string_view hex) {
  if (hex.size() != kTagHex) return std::nullopt;
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

// URL-safe alphabet, "=" padding required (length a multiple of 4),
// canonical.
std::optional<std::string> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    // Refused before the swap, since afterwards a "+" that was sent could not be told from a "-":
    // "ab-_" is decoded as "ab+/", while "ab+/" itself is refused.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return base::base64_decode(standard);
}

// A JSON object of at most 128 levels, or the detail of why not.
std::expected<nlohmann::json, std::string_view> claims_object(std::string_view bytes) {
  auto value = json::parse_value(bytes);
  if (!value) return std::unexpected("JSON");
  if (!value->is_object()) return std::unexpected("object required");
  return std::move(*value);
}

// NaN must not get through: comparisons with it are false, so expired() would report a token as
// still valid.
bool valid_now(double now) { return std::isfinite(now) && now >= 0; }

// Verified assets expire to the fraction, plain downloads by whole seconds. With expiry 100.2 and
// now 100.9 a verified token has expired, but a plain one compares 100 with 100 and holds until
// 101.
bool expired(double expiry, double now, bool verified) {
  if (verified) return now > expiry;
  return std::trunc(now) > std::trunc(expiry);
}

// The pointer refers into `object`, which must outlive it and stay unchanged. A missing member and
// one of another type both give null.
const std::string* string_member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Needed before a value is read as unsigned: a signed -1 would otherwise turn into
// 18446744073709551615.
bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// HMAC-SHA-256 of `message` under `key` into `out`; its length, or nothing
// when the library fails. A download verifies a token before every chunk:
// the algorithm and the digest are looked up once per thread, in a keyless
// context that each call copies and keys, so no key outlives its call.
std::optional<std::size_t> hmac_sha256(std::string_view key, std::string_view message,
                                       std::array<unsigned char, EVP_MAX_MD_SIZE>& out) {
  // A failure at any step leaves `ctx` null, and as the object is built once per thread, later
  // calls on that thread fail as well.
  struct Template {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    Template() {
      mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (mac == nullptr) return;
      ctx = EVP_MAC_CTX_new(mac);
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end()};
      if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Template() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;
  };
  thread_local const Template keyless;
  if (keyless.ctx == nullptr) return std::nullopt;
  // The copy carries the chosen digest over, which is why EVP_MAC_init gets no parameters below.
  // The unique_ptr frees the keyed copy on each way out, also when a later step fails.
  const std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_dup(keyless.ctx),
                                                                 EVP_MAC_CTX_free);
  std::size_t size = 0;
  if (!ctx ||
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1)
    return std::nullopt;
  return size;
}

// The key: the secret's bytes, at least 32 characters and at most 65536 bytes.
std::expected<transport::Secret, TokenError> key_of(std::string_view text) {
  // The byte limit comes first, so the counting is bounded. The minimum is in characters, not
  // bytes: 31 two-byte characters are 62 bytes and still too short.
  if (text.size() > kMaxSecretBytes) return fail(Kind::TooLarge);
  if (core::unicode::count_characters(text) < kMinSecretCharacters) return fail(Kind::Secret);
  return transport::Secret(std::string(text));
}

}  // namespace

std::string TokenError::display() const {
  switch (kind) {
    case Kind::Secret:
      return "invalid download signing secret";
    case Kind::Signature:
      return "invalid download token signature";
    case Kind::Invalid:
      return "invalid download token: " + std::string(detail);
    case Kind::Expired:
      return "download authorization expired";
    case Kind::Session:
      return "download session mismatch";
    case Kind::Registration:
      return "download asset registration is missing, inactive or inconsistent";
    case Kind::File:
      return "download file is unavailable or inconsistent";
    case Kind::TooLarge:
      return "download verification input exceeds its size limit";
  }
  return "invalid download token: " + std::string(detail);
}

// The length is checked after trimming: " AB12 " with n = 4 gives "ab12", while "ab1" and "ab1g"
// give nothing.
std::optional<std::string> normalized_hex(std::string_view text, std::size_t n) {
  const auto trimmed = core::unicode::trim(text);
  if (trimmed.size() != n) return std::nullopt;
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (hex_value(c) < 0) return std::nullopt;
  }
  return out;
}

std::string basename(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.empty()) return "download";
  return std::string(text);
}

// Integers become doubles, so those beyond 2^53 may be rounded. A -0.0 passes the range check and
// leaves as plain 0.0.
std::optional<double> timestamp(const nlohmann::json& value) {
  double seconds = 0;
  if (value.is_number_unsigned()) {
    seconds = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    seconds = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    seconds = value.get<double>();
  } else {
    return std::nullopt;
  }
  if (!valid_now(seconds)) return std::nullopt;
  return seconds == 0 ? 0.0 : seconds;
}

// Rebuilds the path from its segments. ".." is refused instead of resolved, and only as a whole
// segment, so "/a/..b" passes. verify uses this for file paths too, where a trailing slash is
// dropped: "/a/f.txt/" becomes "/a/f.txt".
std::expected<std::string, agent::Error> absolute_directory(std::optional<std::string_view> value,
                                                            std::string_view name) {
  if (!value) {
    return std::unexpected(
        agent::Error(agent::ErrorKind::Invalid, "template env requires " + std::string(name)));
  }
  const auto refused = [&] {
    return std::unexpected(
        agent::Error(agent::ErrorKind::Invalid,
                     std::string(name) +
                         " requires an absolute Environment directory without parent traversal"));
  };
  const std::string_view text = *value;
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) {
    return refused();
  }
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment == "..") return refused();
    if (segment.empty() || segment == ".") continue;
    out.push_back('/');
    out.append(segment);
  }
  // Inputs such as "/" or "/./" leave no segment, so the root has to be put back.
  if (out.empty()) out = "/";
  return out;
}

// A file's size is measured before trimming, so surrounding white space counts towards the limit.
// The trim lets a secret file end in a newline without changing the key. `file_bytes` is ignored
// for an inline secret.
std::expected<DownloadVerifier, TokenError> DownloadVerifier::from_config(
    const SecretSource& secret, std::optional<std::string_view> file_bytes) {
  if (const auto* text = std::get_if<transport::Secret>(&secret)) {
    auto key = key_of(text->expose());
    if (!key) return std::unexpected(key.error());
    return DownloadVerifier(std::move(*key));
  }
  if (!file_bytes) return fail(Kind::Secret);
  if (file_bytes->size() > kMaxSecretBytes) return fail(Kind::TooLarge);
  if (!core::unicode::is_valid_utf8(*file_bytes)) return fail(Kind::Secret);
  auto key = key_of(core::unicode::trim(*file_bytes));
  if (!key) return std::unexpected(key.error());
  return DownloadVerifier(std::move(*key));
}

// The order of the steps decides which error a token with several faults gets: an expired token
// for another session answers Session, because the time is compared last.
std::expected<SignedDownload, TokenError> DownloadVerifier::verify(
    std::string_view token, std::optional<std::string_view> session, double now) const {
  if (token.size() > kMaxTokenBytes) return fail(Kind::TooLarge);
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return fail(Kind::Signature);
  const auto payload = token.substr(0, dot);
  const auto tag = tag_bytes(token.substr(dot + 1));
  if (!tag) return fail(Kind::Signature);

  // Nothing is decoded or parsed until the tag matches. A library failure counts as a wrong
  // signature. CRYPTO_memcmp takes the same time wherever the first difference lies, and the
  // length test before it ensures that all 32 compared bytes were written by the HMAC.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  const auto mac_size = hmac_sha256(key_.expose(), payload, mac);
  if (!mac_size || *mac_size != tag->size() ||
      CRYPTO_memcmp(mac.data(), tag->data(), tag->size()) != 0) {
    return fail(Kind::Signature);
  }

  const auto decoded = decode_padded(payload);
  if (!decoded) return invalid("encoding");
  auto parsed = claims_object(*decoded);
  if (!parsed) return invalid(parsed.error());
  const nlohmann::json& claims = *parsed;

  // Presence alone is enough to refuse, even with a null value, whereas a null "kind" below is
  // treated as absent.
  if (claims.contains("purpose")) return invalid("unsupported purpose");
  bool verified = false;
  if (const auto kind = claims.find("kind"); kind != claims.end() && !kind->is_null()) {
    if (!kind->is_string() || kind->get_ref<const std::string&>() != kVerifiedKind) {
      return invalid("unsupported kind");
    }
    verified = true;
  }

  SignedDownload out;
  const auto* path = string_member(claims, "path");
  if (path == nullptr) return invalid("required string claim");
  auto normalised = absolute_directory(*path, "path");
  if (!normalised) return invalid("absolute file path required");
  out.path = std::move(*normalised);

  // The claim is required even when there is no session to compare. The comparison ignores
  // surrounding white space, but `out.sid` keeps it.
  const auto* sid = string_member(claims, "sid");
  if (sid == nullptr) return invalid("required string claim");
  out.sid = *sid;
  if (session && !core::unicode::is_blank(*session)) {
    if (core::unicode::trim(*sid) != core::unicode::trim(*session)) return fail(Kind::Session);
  }

  // An "exp" that is present must be a valid time; null is an error here and does not count as
  // absent.
  if (const auto exp = claims.find("exp"); exp != claims.end()) {
    const auto seconds = timestamp(*exp);
    if (!seconds) return invalid("expiry");
    out.expiry = *seconds;
  } else {
    // "path" and "sid" are known to be present, so size 2 means these and nothing else; a third
    // claim is accepted only if it is "download_http_base". A token with a "kind" claim, even a
    // null one, therefore cannot do without "exp".
    const bool shape =
        claims.size() == 2 || (claims.size() == 3 && claims.contains("download_http_base"));
    bool strings = true;
    for (const auto& [name, value] : claims.items()) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) strings = false;
    }
    if (!shape || !strings) return invalid("expiry required");
  }

  if (verified) {
    Asset asset;
    const auto* id = string_member(claims, "asset_id");
    if (id == nullptr) return invalid("required string claim");
    auto hex = normalized_hex(*id, 32);
    if (!hex) return invalid("asset ID");
    asset.asset_id = std::move(*hex);

    const auto* digest = string_member(claims, "digest");
    if (digest == nullptr) return invalid("required string claim");
    // Lowered before the prefix test, so "SHA256:" is accepted too. With or without the prefix,
    // the result has the one form that check_file compares exactly with the registration.
    std::string lowered(core::unicode::trim(*digest));
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view digits = lowered;
    if (digits.size() >= 7 && digits.starts_with("sha256:")) digits.remove_prefix(7);
    auto digest_hex = normalized_hex(digits, 64);
    if (!digest_hex) return invalid("digest");
    asset.digest = "sha256:" + *digest_hex;

    const auto size = claims.find("size");
    if (size == claims.end() || !size->is_number_unsigned()) return invalid("size");
    asset.size = size->get<std::uint64_t>();
    if (!out.expiry) return invalid("expiry required");
    asset.expires_at = *out.expiry;

    // Unlike the other asset claims, the name is optional. Only its last segment is offered:
    // "x/y/report.pdf" gives "report.pdf".
    const auto* name = string_member(claims, "name");
    out.name = basename(name != nullptr ? std::string_view(*name) : std::string_view("download"));
    out.asset = std::move(asset);
  } else {
    out.name = basename(out.path);
  }

  if (!valid_now(now)) return invalid("invalid current time");
  if (out.expiry && expired(*out.expiry, now, verified)) return fail(Kind::Expired);
  return out;
}

std::expected<std::optional<std::string>, TokenError> SignedDownload::registration_path(
    std::string_view asset_root) const {
  if (!asset) return std::optional<std::string>{};
  auto root = absolute_directory(asset_root, "asset root");
  if (!root) return fail(Kind::Registration);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return fail(Kind::Registration);
  // For "/report.pdf" the last slash is at 0, and the empty text before it would not equal the
  // root "/", so the parent is spelled out.
  const std::string_view parent =
      slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
  const std::string_view file = std::string_view(path).substr(slash + 1);
  if (parent != *root || file.empty() || file.front() == '.') return fail(Kind::Registration);
  // Stripping leaves the root "/" empty, which avoids a doubled slash in the result; a root of
  // "/srv/assets" stays as it is.
  std::string_view base = *root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::optional<std::string>(std::string(base) + "/" + asset->asset_id + ".json");
}

std::expected<CheckedDownload, TokenError> SignedDownload::check_file(
    std::string_view asset_root, std::optional<std::string_view> registration, double now,
    std::uint64_t size, bool regular_file) const {
  // The time is tested again because the caller's reads lie between verify and this call, and the
  // token may run out meanwhile.
  if (!valid_now(now)) return invalid("invalid current time");
  if (expiry && expired(*expiry, now, asset.has_value())) return fail(Kind::Expired);
  if (!regular_file) return fail(Kind::File);
  CheckedDownload out{
      .expiry = expiry, .path = path, .name = name, .size = size, .verified = false};
  if (!asset) return out;

  // Only the placement check counts here and the path is dropped. Repeating it means the result
  // does not rest on the caller having used registration_path with the same root.
  if (auto again = registration_path(asset_root); !again) return std::unexpected(again.error());
  if (!registration) return fail(Kind::Registration);
  if (registration->size() > kMaxRegistrationBytes) return fail(Kind::TooLarge);
  const auto document = json::parse_value(*registration);
  if (!document) return fail(Kind::Registration);
  const nlohmann::json& r = *document;
  // A document that is not an object gives null for each name, so it fails at "state". The
  // pointers refer into `document`.
  const auto member = [&](std::string_view key) -> const nlohmann::json* {
    if (!r.is_object()) return nullptr;
    const auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };
  const auto* state = member("state");
  if (state == nullptr || !state->is_string() || (*state != "committed" && *state != "staged")) {
    return fail(Kind::Registration);
  }
  const auto* id = member("asset_id");
  if (id == nullptr || !id->is_string() || *id != asset->asset_id) return fail(Kind::Registration);
  const auto* sealed = member("sealed_path");
  if (sealed == nullptr || !sealed->is_string() || *sealed != path) return fail(Kind::Registration);
  const auto* expires = member("expires_at");
  const auto expires_at = expires == nullptr ? std::nullopt : timestamp(*expires);
  // Exact equality of doubles works because both sides went through timestamp: 1700000000 and
  // 1700000000.0 give the same value.
  if (!expires_at || !expiry || *expires_at != *expiry) return fail(Kind::Registration);
  const auto* bytes = member("size_bytes");
  if (bytes == nullptr || !is_non_negative_integer(*bytes) ||
      bytes->get<std::uint64_t>() != asset->size) {
    return fail(Kind::Registration);
  }
  const auto* digest = member("content_digest");
  if (digest == nullptr || !digest->is_string() || *digest != asset->digest) {
    return fail(Kind::Registration);
  }
  // The registration agrees with the token by now, so a differing size is put down to the file and
  // reported as File.
  if (size != asset->size) return fail(Kind::File);
  out.verified = true;
  return out;
}

}  // namespace qor::ingress::transfer

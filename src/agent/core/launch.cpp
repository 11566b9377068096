/*
 * Checks and serialises a launch configuration, and encrypts text with AES-256-GCM. A sealed value
 * is one string of nonce, ciphertext and tag, and `open` cuts it apart by the same sizes.
 * Associated data is authenticated but not stored in the sealed value, so the caller must supply
 * identical bytes again to open it; `associated_data` builds them from a scope and a generation.
 * Cipher failures are reported as fixed messages without detail.
 */
#include "agent/core/launch.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "json/schema.hpp"

namespace qor::agent::launch {
namespace {

// The accepted names, matched exactly. None of them is mandatory by itself; one is enough.
constexpr std::string_view kKeys[] = {"API_KEY", "API_BASE", "MODEL_NAME", "MODEL_PROVIDER"};

// Lets the smart pointer release the context on every return path, the failing ones included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// AES-GCM lengths go through `int`; larger inputs are refused up front.
constexpr std::size_t kMaxLength = 1u << 30;

}  // namespace

Check LaunchConfig::validate() const {
  if (auto c = identifier(credential_version, "credential version"); !c) return c;
  // The 4 is the number of entries in `kKeys`; the two must change together.
  if (env.empty() || env.size() > 4) return fail("invalid private model configuration");
  for (const auto& [key, value] : env) {
    bool known = false;
    for (auto k : kKeys) known = known || key == k;
    // A value of 8192 bytes passes and one of 8193 fails. The message names neither the key nor
    // the value that broke the rule.
    if (!known || value.empty() || value.size() > 8192 || value.find('\0') != std::string::npos) {
      return fail("invalid private model configuration");
    }
  }
  return {};
}

void write_json(json::TextWriter& w, const LaunchConfig& config) {
  w.begin_object().key("credential_version").string(config.credential_version);
  w.key("env").begin_object();
  for (const auto& [key, value] : config.env) w.key(key).string(value);
  w.end_object().end_object();
}

std::string LaunchConfig::to_text() const {
  json::TextWriter w;
  write_json(w, *this);
  return std::move(w).take();
}

json::Status read_json(json::Reader& r, LaunchConfig& out) {
  static const json::Struct<LaunchConfig> reader{
      "LaunchConfig",
      json::UnknownKeys::Refuse,
      {json::required("credential_version", &LaunchConfig::credential_version),
       json::required("env", &LaunchConfig::env)}};
  return reader.read(r, out);
}

json::Result<LaunchConfig> read_launch_config(std::string_view text) {
  return json::parse<LaunchConfig>(text);
}

// Gives an array of the scope object and the generation, such as
// [{"tenant":"t","template":"a","version":"1","binding_id":"b"},"g"]. A value sealed with it does
// not open under another scope or generation. Authentication compares bytes, so the text must come
// out the same every time.
std::string associated_data(const Scope& scope, std::string_view generation) {
  json::TextWriter w;
  w.begin_array();
  write_json(w, scope);
  w.string(generation);
  w.end_array();
  return std::move(w).take();
}

std::expected<CredentialCipher, std::string> CredentialCipher::create(
    const qor::transport::Secret& key) {
  // The cipher calls receive the key as a bare pointer with no length, so its size has to be
  // settled here.
  if (key.expose().size() != kKeySize)
    return std::unexpected(std::string("invalid credential key"));
  return CredentialCipher(key);
}

// Draws a new random nonce on each call, so the same plaintext seals differently each time. GCM
// breaks down when a nonce repeats under one key, which is why a failing generator ends the call
// instead of falling back to some other value.
std::expected<std::string, std::string> CredentialCipher::seal(std::string_view associated_data,
                                                               std::string_view plaintext) const {
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    return std::unexpected(std::string("credential randomness unavailable"));
  }
  return seal_with(std::string_view(reinterpret_cast<const char*>(nonce), kNonceSize),
                   associated_data, plaintext);
}

// The nonce must hold exactly `kNonceSize` bytes and must not have been used with this key before.
std::expected<std::string, std::string> CredentialCipher::seal_with(
    std::string_view nonce, std::string_view associated_data, std::string_view plaintext) const {
  const auto failed = [] { return std::unexpected(std::string("credential encryption failed")); };
  if (plaintext.size() > kMaxLength || associated_data.size() > kMaxLength) return failed();
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  // GCM adds no padding, so the ciphertext is as long as the plaintext. Five bytes of plaintext
  // occupy the five bytes after the nonce, and the tag starts at `kNonceSize` + 5.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  // The order matters: cipher first, then the nonce length, and only then key and nonce, because
  // the nonce is read using the length set before.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_.expose()), bytes(nonce)) != 1) {
    return failed();
  }
  // A null output pointer marks the input as associated data, which must be fed in before any
  // plaintext.
  if (!associated_data.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(associated_data),
                        static_cast<int>(associated_data.size())) != 1) {
    return failed();
  }
  int written = 0;
  // Empty plaintext needs no update; the sealed result is then the nonce and the tag alone.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &len, bytes(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return failed();
    }
    written = len;
  }
  // Writes no further bytes in GCM mode but completes the tag, which can be fetched only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + written, &len) != 1) return failed();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + plaintext.size()) != 1) {
    return failed();
  }
  return out;
}

std::expected<std::string, std::string> CredentialCipher::open(std::string_view associated_data,
                                                               std::string_view sealed) const {
  // Must come before the cuts below: they subtract from an unsigned size, which would wrap around
  // for shorter input.
  if (sealed.size() < kOverhead)
    return std::unexpected(std::string("invalid encrypted credential"));
  const auto failed = [] { return std::unexpected(std::string("credential decryption failed")); };
  if (sealed.size() > kMaxLength || associated_data.size() > kMaxLength) return failed();
  const auto nonce = sealed.substr(0, kNonceSize);
  const auto ciphertext = sealed.substr(kNonceSize, sealed.size() - kOverhead);
  const auto tag = sealed.substr(sealed.size() - kTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  std::string plain(ciphertext.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_.expose()), bytes(nonce)) != 1) {
    return failed();
  }
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(associated_data),
                        static_cast<int>(associated_data.size())) != 1) {
    return failed();
  }
  int written = 0;
  if (!ciphertext.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), p, &len, bytes(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1) {
      return failed();
    }
    written = len;
  }
  // The control call takes a non-const pointer, so it is given a copy of the tag and not the
  // caller's view.
  std::string tag_copy(tag);
  // The update above has already produced plaintext, but only the final call compares the tag, so
  // `plain` must not be used before it succeeds. A wrong key, a changed byte and different
  // associated data all fail here with the same message.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), p + written, &len) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return failed();
  }
  return plain;
}

}  // namespace qor::agent::launch

/*
 * Computes SHA-256 with one algorithm handle shared by all threads and a context per thread,
 * turning to a one-shot digest when the kept context fails.
 */
#include "transport/digest.hpp"

#include <openssl/evp.h>

namespace qor::transport {

namespace {

const EVP_MD* sha256_md() {
  // Set once, even when several threads call first together, and kept for the life of the process.
  // If the fetch fails, EVP_sha256() serves instead.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

class DigestContext {
 public:
  // The allocation can yield null; digest() tests for that and returns false.
  DigestContext() : ctx_(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  // A copy would free the same context twice.
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  bool digest(std::string_view bytes, unsigned char* out) {
    unsigned int size = 0;
    return ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) == 1 &&
           EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(ctx_, out, &size) == 1;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Sha256 sha256(std::string_view bytes) {
  Sha256 digest{};
  thread_local DigestContext context;
  if (!context.digest(bytes, digest.data())) {
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, sha256_md(), nullptr);
  }
  return digest;
}

}  // namespace qor::transport

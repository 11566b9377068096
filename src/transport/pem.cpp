#include "transport/pem.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <array>

namespace qor::transport::pem {

std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

std::expected<std::vector<Block>, std::string> blocks(const std::string& text,
                                                      std::string_view malformed) {
  std::vector<Block> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return std::unexpected(openssl_error("out of memory"));
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return std::unexpected(openssl_error(malformed));
    }
    out.push_back(
        Block{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  return out;
}

X509Ptr decode_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

PkeyPtr decode_key(const Block& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  EVP_PKEY* key = nullptr;
  if (block.type == "PRIVATE KEY") {
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  } else if (block.type == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  }
  return PkeyPtr(key, &EVP_PKEY_free);
}

bool is_private_key(const std::string& type) {
  return type == "RSA PRIVATE KEY" || type == "PRIVATE KEY" || type == "EC PRIVATE KEY";
}

}  // namespace qor::transport::pem

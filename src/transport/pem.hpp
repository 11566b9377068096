#pragma once
// PEM and DER decoding on OpenSSL shared by the TLS set-ups (internal RPC
// links, the relay pool): blocks of a PEM text, certificates, private keys,
// and the text of the last OpenSSL error.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::transport::pem {

// The message of the most recent OpenSSL error, clearing the queue;
// `fallback` when the queue is empty.
std::string openssl_error(std::string_view fallback);

struct Block {
  std::string type;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Every PEM block of the text, in order. Text between blocks is ignored; a
// block whose body does not decode fails with OpenSSL's reason, or
// `malformed` when it names none.
[[nodiscard]] std::expected<std::vector<Block>, std::string> blocks(const std::string& text,
                                                                    std::string_view malformed);

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Null when the bytes do not decode (the OpenSSL error queue says why).
X509Ptr decode_certificate(const std::string& der);
// A key block of any of the three private key formats; null when it does not
// decode.
PkeyPtr decode_key(const Block& block);

bool is_private_key(const std::string& type);

}  // namespace qor::transport::pem

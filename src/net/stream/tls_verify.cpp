#include "net/stream/tls_verify.hpp"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <string>

namespace qor::net::stream {
namespace {

enum class Refusal : int { Untrusted = 1, NameMismatch, Expired, NotYetValid };

std::string_view cause_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::Untrusted:
      return tls_cause::kUntrusted;
    case Refusal::NameMismatch:
      return tls_cause::kNameMismatch;
    case Refusal::Expired:
      return tls_cause::kExpired;
    case Refusal::NotYetValid:
      return tls_cause::kNotYetValid;
  }
  return tls_cause::kUntrusted;
}

Refusal refusal_of(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return Refusal::NameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return Refusal::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Refusal::NotYetValid;
    default:
      return Refusal::Untrusted;
  }
}

class VerifyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "qor.tls_verify"; }
  std::string message(int value) const override {
    return "certificate verify failed: " + std::string(cause_of(static_cast<Refusal>(value)));
  }
};

const VerifyCategory& verify_category() {
  static const VerifyCategory category;
  return category;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string_view verify_cause(long result) {
  if (result == X509_V_OK) return {};
  return cause_of(refusal_of(result));
}

boost::system::error_code handshake_error(const boost::system::error_code& ec, const SSL* ssl) {
  if (!ec || ssl == nullptr) return ec;
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return ec;
  return {static_cast<int>(refusal_of(result)), verify_category()};
}

bool verify_peer_name(SSL* ssl, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address literal is checked against the certificate's IP addresses;
  // it is never sent as SNI, which carries host names only.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return true;
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string_view tls_cause_in(std::string_view text) {
  for (const auto cause : {tls_cause::kNameMismatch, tls_cause::kExpired, tls_cause::kNotYetValid,
                           tls_cause::kUntrusted}) {
    if (contains(text, cause)) return cause;
  }
  if (contains(text, "certificate verify failed")) return tls_cause::kUntrusted;
  // The alerts a server sends when it refuses the client's certificate.
  static constexpr std::array<std::string_view, 5> kAlerts = {
      "alert bad certificate", "alert unknown ca", "alert certificate required",
      "alert certificate unknown", "alert certificate expired"};
  for (const auto alert : kAlerts) {
    if (contains(text, alert)) return tls_cause::kRefusedByPeer;
  }
  if (contains(text, "SSL") || contains(text, "TLS")) return tls_cause::kHandshake;
  return {};
}

}  // namespace qor::net::stream

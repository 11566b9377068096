#pragma once
// Why a TLS client's handshake failed, in the fixed words every client's log
// shares: a certificate the configured CA does not sign is told apart from
// one that names another server, one that has expired, one not yet valid,
// and a peer that refused this side's own certificate.

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string_view>

namespace qor::net::stream {

namespace tls_cause {
inline constexpr std::string_view kUntrusted = "certificate not trusted by the configured CA";
inline constexpr std::string_view kNameMismatch = "certificate does not match the server name";
inline constexpr std::string_view kExpired = "certificate expired";
inline constexpr std::string_view kNotYetValid = "certificate not yet valid";
// The peer's alert about the certificate this side presented (mutual TLS).
inline constexpr std::string_view kRefusedByPeer = "certificate refused by the peer";
inline constexpr std::string_view kHandshake = "TLS handshake failed";
}  // namespace tls_cause

// The cause of OpenSSL's verification result of a refused peer certificate
// (SSL_get_verify_result): a host name or IP address mismatch, expired, not
// yet valid, and every other refusal (unknown issuer, self-signed, a bad
// signature) as kUntrusted. Empty for X509_V_OK.
[[nodiscard]] std::string_view verify_cause(long result);

// What a client handshake on `ssl` that failed with `ec` reports: when the
// peer's certificate was refused, a code whose message is "certificate verify
// failed: " and the cause; otherwise `ec` itself.
[[nodiscard]] boost::system::error_code handshake_error(const boost::system::error_code& ec,
                                                        const SSL* ssl);

// Checks the peer's certificate for `name` on `ssl` (not yet handshaken): a
// DNS name (also sent as SNI), or an IP address written as one. False when
// OpenSSL refuses the name.
[[nodiscard]] bool verify_peer_name(SSL* ssl, const std::string& name);

// The TLS cause a failure's text names: one of the verification causes when
// the text carries it, kUntrusted for a bare "certificate verify failed",
// kRefusedByPeer for the peer's alert about a certificate, kHandshake for
// another text naming SSL or TLS; empty for any other text.
[[nodiscard]] std::string_view tls_cause_in(std::string_view text);

}  // namespace qor::net::stream

#include "transport/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <mutex>

#include "core/unicode.hpp"
#include "json/schema.hpp"
#include "process/io_error.hpp"
#include "transport/pem.hpp"
#include "transport/rpc.hpp"

namespace qor::transport {
namespace {

[[nodiscard]] std::expected<std::string, TlsSetupError> read_whole(const std::string& path) {
  auto bytes = process::read_file(path);
  if (!bytes) return std::unexpected(TlsSetupError{bytes.error().display(), path});
  return std::move(*bytes);
}

using pem::openssl_error;
using PemBlock = pem::Block;
using pem::X509Ptr;

[[nodiscard]] std::expected<std::vector<PemBlock>, TlsSetupError> pem_blocks(
    const std::string& text) {
  auto blocks = pem::blocks(text, "malformed PEM block");
  if (!blocks) return std::unexpected(TlsSetupError{std::move(blocks.error())});
  return std::move(*blocks);
}

[[nodiscard]] std::expected<X509Ptr, TlsSetupError> checked_certificate(const std::string& der) {
  auto cert = pem::decode_certificate(der);
  if (!cert) return std::unexpected(TlsSetupError{openssl_error("invalid certificate")});
  return cert;
}

[[nodiscard]] std::expected<pem::PkeyPtr, TlsSetupError> checked_key(const PemBlock& block) {
  auto key = pem::decode_key(block);
  if (!key) return std::unexpected(TlsSetupError{openssl_error("invalid private key")});
  return key;
}

bool is_private_key_block(const std::string& type) { return pem::is_private_key(type); }

// The suites of the HTTPS listeners (http_server_acceptor), for TLS 1.2 and
// 1.3, chosen in the server's order: ECDHE key exchange and AEAD ciphers
// only (no CBC, no static RSA); AES-GCM before ChaCha20-Poly1305.
constexpr const char* kServerCiphersTls12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kServerCiphersTls13 =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The context of an acceptor together with the ALPN list its callback reads.
struct AcceptorState {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
  std::vector<std::string> alpn;
};

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  const auto* state = static_cast<const AcceptorState*>(arg);
  if (state->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  // The server's order decides: the first of our protocols the client offers.
  for (const auto& proto : state->alpn) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == proto.size() && std::memcmp(in + i + 1, proto.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

}  // namespace

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

std::expected<ClientTlsConfig, TlsSetupError> grpc_client_config(const std::string& ca,
                                                                 const std::string& certificate,
                                                                 const std::string& private_key,
                                                                 const std::string& server_name) {
  install_crypto_provider();
  if (core::unicode::is_blank(server_name))
    return std::unexpected(TlsSetupError{"TLS server_name required"});
  ClientTlsConfig config;
  auto ca_bytes = read_whole(ca);
  if (!ca_bytes) return std::unexpected(ca_bytes.error());
  config.ca = std::move(*ca_bytes);
  auto cert = read_whole(certificate);
  if (!cert) return std::unexpected(cert.error());
  config.certificate = std::move(*cert);
  auto key = read_whole(private_key);
  if (!key) return std::unexpected(key.error());
  config.private_key = Secret(std::move(*key));
  config.server_name = server_name;
  return config;
}

json::Status read_json(json::Reader& r, TlsFiles& out) {
  static const json::Struct<TlsFiles> kTlsFiles{
      "TlsFiles",
      json::UnknownKeys::Refuse,
      {json::defaulted("mode", &TlsFiles::mode), json::defaulted("ca", &TlsFiles::ca),
       json::defaulted("certificate", &TlsFiles::certificate),
       json::defaulted("private_key", &TlsFiles::private_key),
       json::defaulted("server_name", &TlsFiles::server_name),
       json::defaulted("peers", &TlsFiles::peers)}};
  return kTlsFiles.read(r, out);
}

json::Result<TlsFiles> TlsFiles::parse(std::string_view text) {
  return json::parse<TlsFiles>(text,
                               [](json::Reader& r, TlsFiles& out) { return read_json(r, out); });
}

std::expected<std::tuple<ClientTlsConfig, ServerTlsConfig, Peers>, TlsSetupError> TlsFiles::load()
    const {
  install_crypto_provider();
  if (core::unicode::is_blank(server_name))
    return std::unexpected(TlsSetupError{"TLS server_name required"});
  auto cert = read_whole(certificate);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_whole(private_key);
  if (!key) return std::unexpected(key.error());
  if (peers.empty()) return std::unexpected(TlsSetupError{"TLS peer identities required"});

  std::vector<std::pair<std::string, Principal>> identities;
  for (const auto& [role, path] : peers) {  // std::map: ascending byte order of roles
    auto principal = Principal::from_role(role);
    if (!principal) return std::unexpected(TlsSetupError{"invalid TLS peer role"});
    auto identity = read_whole(path);
    if (!identity) return std::unexpected(identity.error());
    identities.emplace_back(std::move(*identity), std::move(*principal));
  }

  auto client = grpc_client_config(ca, certificate, private_key, server_name);
  if (!client) return std::unexpected(client.error());
  auto client_ca = read_whole(ca);
  if (!client_ca) return std::unexpected(client_ca.error());
  ServerTlsConfig server{std::move(*cert), Secret(std::move(*key)), std::move(*client_ca)};
  return std::tuple{std::move(*client), std::move(server), Peers::make(std::move(identities))};
}

std::expected<std::tuple<RpcClient, std::optional<ServerTlsConfig>, Peers>, TlsSetupError>
TlsFiles::load_rpc(const Principal& principal) const {
  if (mode == SecurityMode::Network) {
    return std::tuple{RpcClient::network(principal), std::optional<ServerTlsConfig>(),
                      Peers::network()};
  }
  auto loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  auto& [client, server, table] = *loaded;
  return std::tuple{RpcClient::mtls(std::move(client)),
                    std::optional<ServerTlsConfig>(std::move(server)), std::move(table)};
}

std::expected<TlsAcceptor, TlsSetupError> http_server_acceptor(
    const std::string& certificate, const std::string& private_key,
    const std::optional<std::string>& client_ca, const std::vector<std::string>& alpn) {
  install_crypto_provider();

  auto cert_text = read_whole(certificate);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto cert_blocks = pem_blocks(*cert_text);
  if (!cert_blocks) return std::unexpected(of_file(cert_blocks.error(), certificate));
  std::erase_if(*cert_blocks, [](const PemBlock& b) { return b.type != "CERTIFICATE"; });
  if (cert_blocks->empty()) {
    return std::unexpected(TlsSetupError{"TLS certificate file is empty", certificate});
  }

  auto key_text = read_whole(private_key);
  if (!key_text) return std::unexpected(key_text.error());
  auto key_blocks = pem_blocks(*key_text);
  if (!key_blocks) return std::unexpected(of_file(key_blocks.error(), private_key));
  auto key_block = std::find_if(key_blocks->begin(), key_blocks->end(),
                                [](const PemBlock& b) { return is_private_key_block(b.type); });
  if (key_block == key_blocks->end())
    return std::unexpected(TlsSetupError{"TLS private key is empty", private_key});

  auto state = std::make_shared<AcceptorState>();
  SSL_CTX* ctx = state->context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A public front door: AEAD suites with forward secrecy only, in our order.
  if (SSL_CTX_set_cipher_list(ctx, kServerCiphersTls12) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kServerCiphersTls13) != 1) {
    return std::unexpected(TlsSetupError{openssl_error("cipher suites rejected")});
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);

  if (client_ca) {
    auto ca_text = read_whole(*client_ca);
    if (!ca_text) return std::unexpected(ca_text.error());
    auto ca_blocks = pem_blocks(*ca_text);
    if (!ca_blocks) return std::unexpected(of_file(ca_blocks.error(), *client_ca));
    std::erase_if(*ca_blocks, [](const PemBlock& b) { return b.type != "CERTIFICATE"; });
    if (ca_blocks->empty()) {
      return std::unexpected(TlsSetupError{"TLS client CA file is empty", *client_ca});
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& block : *ca_blocks) {
      auto anchor = checked_certificate(block.der);
      if (!anchor) return std::unexpected(anchor.error());
      if (X509_STORE_add_cert(store, anchor->get()) != 1) {
        return std::unexpected(TlsSetupError{openssl_error("invalid trust anchor")});
      }
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  auto leaf = checked_certificate(cert_blocks->front().der);
  if (!leaf) return std::unexpected(of_file(leaf.error(), certificate));
  if (SSL_CTX_use_certificate(ctx, leaf->get()) != 1) {
    return std::unexpected(TlsSetupError{openssl_error("certificate rejected"), certificate});
  }
  for (std::size_t i = 1; i < cert_blocks->size(); ++i) {
    auto chain = checked_certificate((*cert_blocks)[i].der);
    if (!chain) return std::unexpected(of_file(chain.error(), certificate));
    if (SSL_CTX_add1_chain_cert(ctx, chain->get()) != 1) {
      return std::unexpected(
          TlsSetupError{openssl_error("certificate chain rejected"), certificate});
    }
  }
  auto key = checked_key(*key_block);
  if (!key) return std::unexpected(of_file(key.error(), private_key));
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(
        TlsSetupError{openssl_error("private key does not match certificate"), private_key});
  }

  state->alpn = alpn;
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, state.get());

  // The context shares ownership of the state that its ALPN callback reads.
  return TlsAcceptor(std::shared_ptr<boost::asio::ssl::context>(state, &state->context));
}

}  // namespace qor::transport

// The node-relay pool settings, with the mutual-TLS client configuration
// built from the PEM files named in the ingress configuration.

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <memory>

#include "ingress/config/ingress_config.hpp"
#include "process/io_error.hpp"
#include "transport/pem.hpp"

namespace qor::ingress::config {
namespace {

using Fail = std::unexpected<ConfigError>;
Fail tls_fail(std::string message) { return Fail(ConfigError{std::move(message)}); }

using transport::pem::openssl_error;
using PemBlock = transport::pem::Block;

// An open file descriptor, closed when dropped.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::unique_ptr<File>, std::string> open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(process::IoError::from_errno(errno).display());
  return std::make_unique<File>(fd);
}

// Reads pieces of up to 16 KiB until read returns 0 at the end of the file. The size is checked
// after each append, so exactly 64 MiB passes and the string never holds more than one buffer
// above that.
std::expected<std::string, std::string> read_all(const File& file) {
  std::string out;
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process::IoError::from_errno(errno).display());
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > (64U << 20)) return std::unexpected(std::string("PEM file is too large"));
  }
}

// Opens and reads the PEM blocks of one file; messages are prefixed with
// "open {role}: " and "read {role}: ".
std::expected<std::vector<PemBlock>, ConfigError> read_pem(const std::string& path,
                                                           std::string_view role) {
  auto file = open_file(path);
  if (!file) return tls_fail(fmt::format("open {}: {}", role, file.error()));
  auto text = read_all(**file);
  if (!text) return tls_fail(fmt::format("read {}: {}", role, text.error()));
  auto blocks = transport::pem::blocks(*text, "malformed PEM section");
  if (!blocks) return tls_fail(fmt::format("read {}: {}", role, blocks.error()));
  return std::move(*blocks);
}

using transport::pem::decode_certificate;
using transport::pem::decode_key;

}  // namespace

// Fills the connection counts first, then in mTLS mode loads the CA, certificate and key files in
// that order; the first failure is returned and the half-built context is dropped with its shared
// pointer.
std::expected<H2PoolConfig, ConfigError> IngressConfig::h2_pool_config() const {
  H2PoolConfig out;
  out.initial_connections = h2_connections_per_node;
  out.max_connections = h2_max_connections_per_node;
  // Here tls stays null and server_name unset, and no file is opened.
  if (node_security_mode == IngressNodeSecurityMode::Network) return out;

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  auto ca = read_pem(node_tls_ca, "node TLS CA");
  if (!ca) return std::unexpected(ca.error());
  std::erase_if(*ca, [](const PemBlock& b) { return b.type != "CERTIFICATE"; });
  if (ca->empty()) return tls_fail("node TLS CA contains no certificates");

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // OpenSSL keeps its errors in a queue per thread; entries left by earlier calls could otherwise
  // show up in the message of a failure here.
  ERR_clear_error();
  for (const auto& block : *ca) {
    auto cert = decode_certificate(block.der);
    // The store takes its own reference, so cert may go at the end of each turn.
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      return tls_fail("add node TLS CA: " + openssl_error("certificate refused"));
    }
  }
  // With SSL_VERIFY_NONE, the default, a client would go on with the handshake even when the
  // server's certificate does not lead to a CA in the store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  auto chain = read_pem(node_tls_client_cert, "Relay TLS client certificate");
  if (!chain) return std::unexpected(chain.error());
  std::erase_if(*chain, [](const PemBlock& b) { return b.type != "CERTIFICATE"; });

  auto key_blocks = read_pem(node_tls_client_key, "Relay TLS client key");
  if (!key_blocks) return std::unexpected(key_blocks.error());
  // The first private key in the file is taken and later ones are ignored.
  const auto key_block =
      std::find_if(key_blocks->begin(), key_blocks->end(),
                   [](const PemBlock& b) { return transport::pem::is_private_key(b.type); });
  if (key_block == key_blocks->end()) return tls_fail("Relay TLS client key is empty");

  const auto identity_error = [](std::string_view fallback) {
    return tls_fail("configure Relay TLS client identity: " + openssl_error(fallback));
  };
  ERR_clear_error();
  if (chain->empty()) return identity_error("no client certificate");
  // The file must start with the client's own certificate; those after it are sent along as its
  // chain, in file order.
  auto leaf = decode_certificate(chain->front().der);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return identity_error("client certificate refused");
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    auto extra = decode_certificate((*chain)[i].der);
    // The add1 form takes a reference of its own; the add0 form would take over the one that extra
    // still releases.
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
      return identity_error("client certificate chain refused");
    }
  }
  auto key = decode_key(*key_block);
  // The key comes after the certificate since it has to be checked against the leaf already in the
  // context.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return identity_error("client private key does not match the certificate");
  }

  // ALPN's wire form puts a length byte before each protocol name, so 2 stands before the two
  // letters of h2.
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  // Unlike the calls above, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {
    return identity_error("ALPN refused");
  }
  out.tls = std::move(context);
  out.server_name = node_tls_server_name;
  return out;
}

}  // namespace qor::ingress::config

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

namespace qor::ingress::config {
namespace {

using Fail = std::unexpected<ConfigError>;
Fail fail(std::string message) { return Fail(ConfigError{std::move(message)}); }

// The newest OpenSSL error text, clearing the queue.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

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

struct PemBlock {
  std::string type;
  std::string der;
};

// Every PEM block of the text in order; a block that does not decode fails.
std::expected<std::vector<PemBlock>, std::string> pem_blocks(const std::string& text) {
  std::vector<PemBlock> blocks;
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
      return std::unexpected(openssl_error("malformed PEM section"));
    }
    blocks.push_back(
        PemBlock{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  return blocks;
}

// Opens and reads the PEM blocks of one file; messages are prefixed with
// "open {role}: " and "read {role}: ".
std::expected<std::vector<PemBlock>, ConfigError> read_pem(const std::string& path,
                                                           std::string_view role) {
  auto file = open_file(path);
  if (!file) return fail(fmt::format("open {}: {}", role, file.error()));
  auto text = read_all(**file);
  if (!text) return fail(fmt::format("read {}: {}", role, text.error()));
  auto blocks = pem_blocks(*text);
  if (!blocks) return fail(fmt::format("read {}: {}", role, blocks.error()));
  return std::move(*blocks);
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

X509Ptr decode_certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
}

PkeyPtr decode_key(const PemBlock& block) {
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

bool is_private_key_block(const std::string& type) {
  return type == "RSA PRIVATE KEY" || type == "PRIVATE KEY" || type == "EC PRIVATE KEY";
}

}  // namespace

std::expected<H2PoolConfig, ConfigError> IngressConfig::h2_pool_config() const {
  H2PoolConfig out;
  out.initial_connections = h2_connections_per_node;
  out.max_connections = h2_max_connections_per_node;
  if (node_security_mode == IngressNodeSecurityMode::Network) return out;

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  auto ca = read_pem(node_tls_ca, "node TLS CA");
  if (!ca) return std::unexpected(ca.error());
  std::erase_if(*ca, [](const PemBlock& b) { return b.type != "CERTIFICATE"; });
  if (ca->empty()) return fail("node TLS CA contains no certificates");

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  ERR_clear_error();
  for (const auto& block : *ca) {
    auto cert = decode_certificate(block.der);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      return fail("add node TLS CA: " + openssl_error("certificate refused"));
    }
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  auto chain = read_pem(node_tls_client_cert, "Relay TLS client certificate");
  if (!chain) return std::unexpected(chain.error());
  std::erase_if(*chain, [](const PemBlock& b) { return b.type != "CERTIFICATE"; });

  auto key_blocks = read_pem(node_tls_client_key, "Relay TLS client key");
  if (!key_blocks) return std::unexpected(key_blocks.error());
  const auto key_block =
      std::find_if(key_blocks->begin(), key_blocks->end(),
                   [](const PemBlock& b) { return is_private_key_block(b.type); });
  if (key_block == key_blocks->end()) return fail("Relay TLS client key is empty");

  const auto identity_error = [](std::string_view fallback) {
    return fail("configure Relay TLS client identity: " + openssl_error(fallback));
  };
  ERR_clear_error();
  if (chain->empty()) return identity_error("no client certificate");
  auto leaf = decode_certificate(chain->front().der);
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return identity_error("client certificate refused");
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    auto extra = decode_certificate((*chain)[i].der);
    if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
      return identity_error("client certificate chain refused");
    }
  }
  auto key = decode_key(*key_block);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return identity_error("client private key does not match the certificate");
  }

  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {
    return identity_error("ALPN refused");
  }
  out.tls = std::move(context);
  out.server_name = node_tls_server_name;
  return out;
}

}  // namespace qor::ingress::config

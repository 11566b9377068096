#pragma once
// Trust anchors for verified TLS connections. libpq reads its roots from one
// file (sslrootcert) and this libpq has no way to name the system's roots, so
// the anchors are written to a file of their own: the system's public roots
// followed by the certificates of an optional CA file.

#include <memory>
#include <optional>
#include <string>

#include "net/pg/error.hpp"

namespace qor::net::pg {

class TrustFile {
 public:
  // Writes the file into the temporary folder. The system roots come from
  // OpenSSL's default certificate file (SSL_CERT_FILE when set); a system
  // without one starts from no public roots. `ca_file`, when given, is read
  // whole as PEM: every CERTIFICATE section is added, sections of other kinds
  // (keys, requests, revocation lists) are skipped, and a section that does
  // not decode, or a certificate that does not parse, fails with
  // Kind::Configuration, as does a file that cannot be read.
  [[nodiscard]] static Result<std::shared_ptr<const TrustFile>> create(
      const std::optional<std::string>& ca_file);

  ~TrustFile();
  TrustFile(const TrustFile&) = delete;
  TrustFile& operator=(const TrustFile&) = delete;

  const std::string& path() const { return path_; }
  // How many certificates came from the CA file.
  std::size_t added() const { return added_; }

 private:
  TrustFile(std::string path, std::size_t added) : path_(std::move(path)), added_(added) {}
  std::string path_;
  std::size_t added_;
};

}  // namespace qor::net::pg

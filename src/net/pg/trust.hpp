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
  // Writes the file into a folder of its own in the temporary folder. The system roots come from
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
  // A path beside the file that never exists, in a folder only this process
  // may write: for settings that must name no file (a client certificate
  // libpq would otherwise look for in the home folder).
  std::string absent_path() const { return dir_ + "/absent"; }
  // How many certificates came from the CA file.
  std::size_t added() const { return added_; }

 private:
  TrustFile(std::string dir, std::size_t added)
      : dir_(std::move(dir)), path_(dir_ + "/roots.pem"), added_(added) {}
  std::string dir_;
  std::string path_;
  std::size_t added_;
};

}  // namespace qor::net::pg

/*
 * Builds a private PEM file holding the system's public roots and, after them, the certificates of
 * an optional CA file. The CA file is decoded and checked in full before anything is written to
 * disk, so a bad one leaves nothing behind. The folder and file then belong to the returned
 * object, whose destructor removes both; keep a share of it for as long as its path may still be
 * opened.
 */
#include "net/pg/trust.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "transport/pem.hpp"

namespace qor::net::pg {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

std::string system_roots() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = (env != nullptr && *env != '\0') ? env : X509_get_default_cert_file();
  return read_file(path).value_or(std::string());
}

// The certificate as PEM text; nullopt when the DER is not one whole certificate.
std::optional<std::string> certificate_pem(const std::string& der) {
  // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the DER. A 900-byte
  // certificate followed by 2 stray bytes stops at 900, not 902, and is refused.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  transport::pem::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return std::nullopt;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied out before it is freed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

Result<std::shared_ptr<const TrustFile>> TrustFile::create(
    const std::optional<std::string>& ca_file) {
  std::string content = system_roots();
  // Without a final newline, the first added BEGIN line would run on from the last root's END
  // line.
  if (!content.empty() && content.back() != '\n') content += '\n';
  std::size_t added = 0;
  if (ca_file) {
    auto text = read_file(*ca_file);
    if (!text) return std::unexpected(PgError(PgError::Kind::Configuration, "CA file unreadable"));
    auto blocks = transport::pem::blocks(*text, "malformed PEM section");
    if (!blocks) return std::unexpected(PgError(PgError::Kind::Configuration, blocks.error()));
    for (const auto& block : *blocks) {
      if (block.type != "CERTIFICATE") continue;
      auto pem = certificate_pem(block.der);
      if (!pem) {
        return std::unexpected(
            PgError(PgError::Kind::Configuration, "CA certificate does not parse"));
      }
      content += *pem;
      ++added;
    }
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string dir = (tmp / "qor-pg-XXXXXX").string();
  // mkdtemp replaces the X's inside dir itself, so dir names the real folder only after this call.
  if (::mkdtemp(dir.data()) == nullptr) {
    return std::unexpected(PgError(PgError::Kind::Configuration, "cannot write the trust file"));
  }
  const std::string path = dir + "/roots.pem";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  // A write may take only part of the data: if the first of 100000 bytes takes 60000, the next
  // starts at offset 60000.
  for (std::size_t done = 0; written && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) written = false;
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (fd >= 0) ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return std::unexpected(PgError(PgError::Kind::Configuration, "cannot write the trust file"));
  }
  // The constructor derives the file's path from dir again, so its file name must stay the same as
  // the one written above.
  return std::shared_ptr<const TrustFile>(new TrustFile(std::move(dir), added));
}

TrustFile::~TrustFile() {
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace qor::net::pg

/*
 * Builds certificates in a temporary folder that lives as long as the TestPki object. Most steps
 * run the openssl command line; issue_dated uses the OpenSSL library, because it sets both
 * validity dates itself. The constructor makes the authority's key and certificate, and the
 * issuing methods sign with them, apart from self_signed. Files are named after the `name` given,
 * so a second certificate with the same name overwrites the first. A failing command or library
 * step ends the process instead of returning an error.
 */
#include "testing/certs/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qor::testing {
namespace {

void run(const std::string& command) {
  // The tool's output is discarded, so a failure prints the command itself, without the
  // redirection, ready to be run by hand.
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test certificate command failed: %s\n", command.c_str());
    std::abort();
  }
}

// Makes one shell word of the string, so a space in it does not split the argument. After a
// prefix, as in /CN='a b', the shell joins both parts into one argument.
std::string quote(const std::string& s) { return "'" + s + "'"; }

void make_key(const std::string& path, KeyFormat format) {
  switch (format) {
    case KeyFormat::Pkcs1:
      // Without -traditional, OpenSSL 3 writes the PKCS #8 form, and the file would no longer have
      // the PKCS #1 header.
      run("openssl genrsa -traditional -out " + quote(path) + " 2048");
      break;
    case KeyFormat::Pkcs8:
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quote(path));
      break;
    case KeyFormat::Sec1:
      // Here -noout leaves out the curve parameters block that would otherwise precede the key, so
      // the file holds a single PEM block.
      run("openssl ecparam -name prime256v1 -genkey -noout -out " + quote(path));
      break;
  }
}

}  // namespace

TestPki::TestPki() {
  // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/qor-test-pki.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  ca_key_ = dir_ + "/ca.key";
  ca_cert_ = dir_ + "/ca.pem";
  make_key(ca_key_, KeyFormat::Pkcs8);
  // Verifiers accept certificates signed by this one because it is marked as an authority and its
  // key usage allows signing certificates.
  run("openssl req -x509 -new -key " + quote(ca_key_) + " -subj /CN=qor-test-ca -days 2 -out " +
      quote(ca_cert_) +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, which a destructor must not let out.
  // It takes the private keys away with the folder.
  std::filesystem::remove_all(dir_, ec);
}

IssuedCert TestPki::issue(const std::string& name, KeyFormat format,
                          const std::vector<std::string>& dns_names) {
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& d : dns_names) san += ",DNS:" + d;
  return issue_with_names(name, san, format);
}

IssuedCert TestPki::issue_with_names(const std::string& name, const std::string& san,
                                     KeyFormat format) {
  IssuedCert out{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  make_key(out.private_key, format);
  const std::string csr = dir_ + "/" + name + ".csr";
  // The request carries just the public key and the common name. The extensions come from the file
  // written next, which the signing command reads.
  run("openssl req -new -key " + quote(out.private_key) + " -subj /CN=" + quote(name) + " -out " +
      quote(csr));
  const std::string ext = write(name + ".ext",
                                "basicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth,clientAuth\n"
                                "subjectAltName=" +
                                    san + "\n");
  // -CAcreateserial makes the authority's serial number file if it does not exist yet; later
  // certificates go on from it.
  run("openssl x509 -req -in " + quote(csr) + " -CA " + quote(ca_cert_) + " -CAkey " +
      quote(ca_key_) + " -CAcreateserial -days 2 -out " + quote(out.certificate) + " -extfile " +
      quote(ext));
  return out;
}

namespace {

// The freeing function is part of the type, so the unique_ptr needs no stored pointer to it. The
// parameter must return void, which is why Bio uses BIO_free_all: BIO_free returns int.
template <class T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freed<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freed<BIO, BIO_free_all>>;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "test certificate step failed: %s\n", what);
  std::abort();
}

Bio open_file(const std::string& path, const char* mode) {
  Bio bio(BIO_new_file(path.c_str(), mode));
  if (!bio) broken(path.c_str());
  return bio;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  // X509_add_ext puts a copy into the certificate, at the end for position -1. The local extension
  // is therefore still ours and is freed below.
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) broken("extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

IssuedCert TestPki::issue_dated(const std::string& name,
                                std::chrono::system_clock::time_point not_before,
                                std::chrono::system_clock::time_point not_after) {
  IssuedCert out{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  // The temporary Bio lives until the end of the whole statement, so the file stays open while the
  // key is parsed.
  Key ca_key(PEM_read_bio_PrivateKey(open_file(ca_key_, "r").get(), nullptr, nullptr, nullptr));
  Cert ca(PEM_read_bio_X509(open_file(ca_cert_, "r").get(), nullptr, nullptr, nullptr));
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!ca_key || !ca || !key || !cert) broken("keys");
  // Shared by all TestPki objects in the process; the first certificate gets 1001.
  static long serial = 1000;
  // The version field counts from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    // Certificate times hold whole seconds; a fraction is cut off.
    return static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(not_after)) == nullptr) {
    broken("dates");
  }
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  add_extension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // The signature covers all the fields set above, so it has to come last: a later change to the
  // certificate would make it invalid.
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) broken("signature");
  // Both files are closed when this condition has been evaluated, so they are complete on disk by
  // the time the paths are returned.
  if (PEM_write_bio_X509(open_file(out.certificate, "w").get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(open_file(out.private_key, "w").get(), key.get(), nullptr, nullptr,
                               0, nullptr, nullptr) != 1) {
    broken("writing");
  }
  return out;
}

IssuedCert TestPki::self_signed(const std::string& name) {
  IssuedCert out{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  make_key(out.private_key, KeyFormat::Pkcs8);
  // The names are the same as those from issue(), so a client that refuses this certificate does
  // so because of who signed it and not because of the host name.
  run("openssl req -x509 -new -key " + quote(out.private_key) + " -subj /CN=" + quote(name) +
      " -days 2 -out " + quote(out.certificate) +
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  return out;
}

std::string TestPki::write(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/" + name;
  // The unnamed stream is closed at the end of this statement, so a command started next reads the
  // complete file.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string TestPki::read(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qor::testing

#include "testing/certs/certs.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qor::testing {
namespace {

void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test certificate command failed: %s\n", command.c_str());
    std::abort();
  }
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

void make_key(const std::string& path, KeyFormat format) {
  switch (format) {
    case KeyFormat::Pkcs1:
      run("openssl genrsa -traditional -out " + quote(path) + " 2048");
      break;
    case KeyFormat::Pkcs8:
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quote(path));
      break;
    case KeyFormat::Sec1:
      run("openssl ecparam -name prime256v1 -genkey -noout -out " + quote(path));
      break;
  }
}

}  // namespace

TestPki::TestPki() {
  char tmpl[] = "/tmp/qor-test-pki.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  ca_key_ = dir_ + "/ca.key";
  ca_cert_ = dir_ + "/ca.pem";
  make_key(ca_key_, KeyFormat::Pkcs8);
  run("openssl req -x509 -new -key " + quote(ca_key_) + " -subj /CN=qor-test-ca -days 2 -out " +
      quote(ca_cert_) +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestPki::~TestPki() {
  std::error_code ec;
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
  run("openssl req -new -key " + quote(out.private_key) + " -subj /CN=" + quote(name) + " -out " +
      quote(csr));
  const std::string ext = write(name + ".ext",
                                "basicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth,clientAuth\n"
                                "subjectAltName=" +
                                    san + "\n");
  run("openssl x509 -req -in " + quote(csr) + " -CA " + quote(ca_cert_) + " -CAkey " +
      quote(ca_key_) + " -CAcreateserial -days 2 -out " + quote(out.certificate) + " -extfile " +
      quote(ext));
  return out;
}

IssuedCert TestPki::self_signed(const std::string& name) {
  IssuedCert out{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  make_key(out.private_key, KeyFormat::Pkcs8);
  run("openssl req -x509 -new -key " + quote(out.private_key) + " -subj /CN=" + quote(name) +
      " -days 2 -out " + quote(out.certificate) +
      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  return out;
}

std::string TestPki::write(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string TestPki::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qor::testing

#pragma once
// Test certificates made at test time: a throw-away certificate authority in a
// temporary folder that issues server and client certificates with keys in
// each PEM key format. Test-only; nothing here is fit for production keys.

#include <chrono>
#include <string>
#include <vector>

namespace qor::testing {

enum class KeyFormat {
  Pkcs1,  // "RSA PRIVATE KEY" (RSA 2048)
  Pkcs8,  // "PRIVATE KEY" (EC P-256)
  Sec1,   // "EC PRIVATE KEY" (EC P-256)
};

struct IssuedCert {
  std::string certificate;  // path of the PEM certificate
  std::string private_key;  // path of the PEM key
};

class TestPki {
 public:
  // Creates the folder and the authority (certificate and PKCS #8 key).
  // Aborts the test process when the openssl tool fails.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_certificate() const { return ca_cert_; }

  // A certificate for `name` (also its common name), with subject alternative
  // names localhost and 127.0.0.1 plus `dns_names`, usable by servers and
  // clients, signed by this authority.
  IssuedCert issue(const std::string& name, KeyFormat format = KeyFormat::Pkcs8,
                   const std::vector<std::string>& dns_names = {});

  // A certificate whose subject alternative names are exactly `san`
  // ("DNS:a.test,IP:127.0.0.1"), signed by this authority.
  IssuedCert issue_with_names(const std::string& name, const std::string& san,
                              KeyFormat format = KeyFormat::Pkcs8);

  // Like `issue` (EC key, the same names), valid from `not_before` to
  // `not_after` instead of from now: for certificates not yet valid or
  // expired.
  IssuedCert issue_dated(const std::string& name, std::chrono::system_clock::time_point not_before,
                         std::chrono::system_clock::time_point not_after);

  // A self-signed certificate from another, unrelated authority.
  IssuedCert self_signed(const std::string& name);

  // Writes `content` to dir/name and returns the path.
  std::string write(const std::string& name, const std::string& content) const;
  // Reads a file made here.
  static std::string read(const std::string& path);

 private:
  std::string dir_;
  std::string ca_cert_;
  std::string ca_key_;
};

}  // namespace qor::testing

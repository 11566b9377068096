#pragma once
// Certificates for the mTLS tests, made with the openssl tool in a fresh folder:
// an authority that signs a server and a client certificate, and a client
// certificate from another authority that the server must refuse.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qor::testing {

struct TestCertificates {
  std::string ca;  // PEM of the authority
  std::string server_cert, server_key;
  std::string client_cert, client_key;      // common name "apiserver"
  std::string stranger_cert, stranger_key;  // self-signed, unknown to the server
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void openssl(const std::string& args) {
  std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Fills `out`; reports a test failure when the tool fails.
inline void make_test_certificates(TestCertificates& out) {
  char tmpl[] = "/tmp/qor-cp-pki-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string d = dir.string() + "/";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  openssl("req -x509 " + ec + " -days 2 -subj /CN=qor-test-ca -keyout " + d + "ca.key -out " + d +
          "ca.pem");
  auto issue = [&](const std::string& name, const std::string& ext) {
    openssl("req " + ec + " -subj /CN=" + name + " -keyout " + d + name + ".key -out " + d + name +
            ".csr");
    std::ofstream(d + name + ".ext") << ext;
    openssl("x509 -req -days 2 -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
            "ca.key -CAcreateserial -extfile " + d + name + ".ext -out " + d + name + ".pem");
  };
  issue("server", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  issue("apiserver", "extendedKeyUsage=clientAuth\n");
  openssl("req -x509 " + ec + " -days 2 -subj /CN=stranger -keyout " + d + "stranger.key -out " +
          d + "stranger.pem");
  out.ca = read_text(d + "ca.pem");
  out.server_cert = read_text(d + "server.pem");
  out.server_key = read_text(d + "server.key");
  out.client_cert = read_text(d + "apiserver.pem");
  out.client_key = read_text(d + "apiserver.key");
  out.stranger_cert = read_text(d + "stranger.pem");
  out.stranger_key = read_text(d + "stranger.key");
  std::filesystem::remove_all(dir);
}

}  // namespace qor::testing

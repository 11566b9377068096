/*
 * Creates the folder, fixes the file paths inside it, then runs one shell script that writes the
 * files there. The caller gets the paths and owns the folder: nothing deletes it until remove() is
 * called.
 */
#pragma once
// Test helper: a throw-away CA and a server certificate for "localhost" and
// 127.0.0.1, made with the openssl command line in a fresh temporary folder.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qor::testing {

struct TestCerts {
  std::filesystem::path dir;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  static TestCerts make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-certs-XXXXXX").string();
    // mkdtemp replaces the X's in `tmpl` itself, so afterwards it holds the real folder name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    TestCerts c;
    c.dir = tmpl;
    c.ca_file = (c.dir / "ca.pem").string();
    c.cert_file = (c.dir / "server.pem").string();
    c.key_file = (c.dir / "server.key").string();
    auto d = c.dir.string();
    // The && chain stops at the first failing step, so one exit status covers all of them. The
    // names go in through ext.cnf when the CA signs, since the request carries only the CN.
    std::string script = fmt::format(
        "cd '{0}' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj '/CN=qor test ca' >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out "
        "server.csr "
        "-subj '/CN=localhost' >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext.cnf >/dev/null 2>&1",
        d);
    if (std::system(script.c_str()) != 0)
      throw std::runtime_error("openssl could not make test certificates");
    return c;
  }
  void remove() const {
    // With an error code, a failed removal does not throw.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace qor::testing

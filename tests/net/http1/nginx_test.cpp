// The pooled client against a real nginx on a loopback port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "net/http1/client.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/ports/free_port.hpp"
#include "tests/net/http1/client_checks.hpp"
#include "tests/net/http1/client_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qor::net::http1::Client;
using qor::net::http1::ClientOptions;
using qor::net::http1::ClientPeer;
using qor::net::http1::Origin;
using qor::net::http1::test::get;

// The tests start an nginx process of their own and send the pooled client's requests to it over
// plain HTTP and TLS. The fixture issues a certificate, then Nginx writes its served files and
// configuration, forks the server and polls until both ports answer, so a test body begins with a
// server that is ready. Tests run requests to completion through the fixture's runner, compare
// status and body as one string, and use ClientPeer to count the connections the client kept. The
// port numbers and the process id are the state that ties the server's start, its checks and its
// stop together.
unsigned short free_port() { return qor::testing::free_loopback_port(); }

// The connect is synchronous, so the context needs no run, and the probe socket closes on return.
// Any listener on the port gives true, which is why callers also check the process or its pid
// file.
bool accepting(unsigned short port) {
  asio::io_context ctx;
  asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// nginx in the foreground with a private prefix: configuration, pid, logs,
// temporary files and the served files all in a temporary folder.
class Nginx {
 public:
  explicit Nginx(const qor::testing::TestPki& pki, const qor::testing::IssuedCert& cert)
      : dir_(pki.dir() + "/nginx") {
    std::filesystem::create_directories(dir_ + "/www");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // nginx starts.
    std::ofstream(dir_ + "/www/hello") << "hello";
    { std::ofstream big(dir_ + "/www/big"); }
    // Growing the empty file fills it with zeros up to 67,108,864 bytes without writing them from
    // here. The file must exist first, hence the stream opened and closed just before.
    std::filesystem::resize_file(dir_ + "/www/big", 64ull << 20);
    // A port can still be taken between its choice and nginx's bind; nginx
    // then exits, and starts again on other ports.
    for (int attempt = 0; attempt < 5 && !start(cert); ++attempt) {
    }
  }
  ~Nginx() { stop(); }
  unsigned short port() const { return port_; }
  unsigned short tls_port() const { return tls_port_; }
  // A failed start leaves pid_ at -1, so another process that answers on the port does not make
  // this true.
  bool running() const { return pid_ > 0 && accepting(port_); }

 private:
  // True once this nginx serves both ports: it writes its pid file only
  // after it has bound every listening socket, so a port answered by
  // another process does not count. False when it exited (or never came up).
  bool start(const qor::testing::IssuedCert& cert) {
    port_ = free_port();
    tls_port_ = free_port();
    // A pid file left by an earlier attempt would satisfy the wait below before the new process
    // has bound its ports.
    std::filesystem::remove(dir_ + "/nginx.pid");
    // Without daemon and master mode the forked process is the one that serves, so its pid is
    // enough to watch and end it. The one-second keep-alive, /close and the 128m body limit are
    // what the tests below depend on.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
        << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 128; }\n"
        << "http {\n  access_log off;\n  default_type text/plain;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/fcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
        << "  scgi_temp_path " << dir_ << "/scgi;\n"
        << "  keepalive_timeout 1s;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    listen 127.0.0.1:" << tls_port_ << " ssl;\n"
        << "    ssl_certificate " << cert.certificate << ";\n"
        << "    ssl_certificate_key " << cert.private_key << ";\n"
        << "    root " << dir_ << "/www;\n"
        << "    location = /close { keepalive_timeout 0; return 200 \"bye\"; }\n"
        << "    location = /upload { client_max_body_size 128m; return 200 \"stored\"; }\n"
        << "  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(),
              "-e", (dir_ + "/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 1000 rounds of 10 ms give nginx about ten seconds to come up.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The successful waitpid has reaped the child, so its pid may be reused; -1 keeps stop()
        // from signalling a stranger.
        pid_ = -1;
        return false;
      }
      if (std::filesystem::exists(dir_ + "/nginx.pid") && accepting(port_) &&
          accepting(tls_port_)) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop();
    return false;
  }
  // May be called repeatedly: the guard matters because kill with -1 would signal every process it
  // may reach. The blocking wait makes sure the old process is gone before another attempt or the
  // folder's removal.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string dir_;
  unsigned short port_ = 0;
  unsigned short tls_port_ = 0;
  pid_t pid_ = -1;
};

class NginxClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nginx"))
        << "nginx-light is installed by scripts/setup";
    ASSERT_TRUE(nginx.running());
  }
  // Order matters: the certificate comes from pki, and nginx needs both and keeps its files under
  // pki's folder. Destruction runs backwards, so nginx stops before pki goes.
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert = pki.issue("nginx");
  Nginx nginx{pki, cert};
  qor::testing::IoRunner io{1};
};

TEST_F(NginxClient, ReuseCloseAndIdleTimeout) {
  auto client = *Client::make();
  const Origin origin{false, "127.0.0.1", std::to_string(nginx.port())};
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(ClientPeer::idle_connections(*client), 1u);
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
  EXPECT_EQ(ClientPeer::idle_connections(*client), 1u);
  EXPECT_EQ(io.run(get(*client, origin, "/close")), "200 bye");
  // The answer from /close ends its connection, so none is kept; the 404 after it must open a new
  // one, and that one is kept despite the error status.
  EXPECT_EQ(ClientPeer::idle_connections(*client), 0u);
  EXPECT_EQ(io.run(get(*client, origin, "/missing")).substr(0, 3), "404");
  EXPECT_EQ(ClientPeer::idle_connections(*client), 1u);
  // nginx closes the kept connection after its 1 s keep-alive timeout.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(io.run(get(*client, origin, "/hello")), "200 hello");
}

TEST_F(NginxClient, TlsWithVerificationAndItsFailures) {
  ClientOptions options;
  options.ca_pem = qor::testing::TestPki::read(pki.ca_certificate());
  auto client = *Client::make(options);
  const std::string port = std::to_string(nginx.tls_port());
  EXPECT_EQ(io.run(get(*client, Origin{true, "localhost", port}, "/hello")), "200 hello");
  EXPECT_EQ(io.run(get(*client, Origin{true, "localhost", port}, "/hello")), "200 hello");
  // One idle connection after two requests shows that the second did not leave another TLS
  // connection behind.
  EXPECT_EQ(ClientPeer::idle_connections(*client), 1u);
  auto untrusting = *Client::make();
  const auto refused = io.run(get(*untrusting, Origin{true, "localhost", port}, "/hello"));
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  // Plain HTTP to the TLS port is not mistaken for an answer.
  const auto plain = io.run(get(*client, Origin{false, "127.0.0.1", port}, "/hello"));
  EXPECT_TRUE(plain.starts_with("400") || plain.starts_with("error")) << plain;
}

TEST_F(NginxClient, SixtyFourMiBBothWaysInBoundedMemory) {
  auto client = *Client::make();
  const Origin origin{false, "127.0.0.1", std::to_string(nginx.port())};
  const std::uint64_t size = 64ull << 20;
  auto result =
      io.run(qor::net::http1::test::stream_both_ways(client, origin, "/upload", "/big", size));
  EXPECT_EQ(result.uploaded_answer, "stored");
  EXPECT_EQ(result.downloaded, size);
  // The bound is 4 MiB against 64 MiB in each direction, so holding either body whole would fail
  // the test.
  EXPECT_LT(result.peak_heap_growth, 4u << 20);
}

}  // namespace

#pragma once
// An ingress with the forwarding handlers installed, on loopback, in front of
// the development control plane with its node relay: every environment's
// service (testing/devplane/env_service.hpp) is reached through a real
// HTTP/2 relay stream. Clients are real: curl, blocking sockets, Beast.

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "ingress/server/listeners.hpp"
#include "ingress/to_environment/install.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/listen.hpp"
#include "tests/ingress/common/plane_fixture.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::to_environment::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using coordinator::testing::CoordinatorFixture;
using coordinator::testing::kWait;

inline constexpr std::string_view kKeyA = "ingress-key-tenant-a-0123456789abcdefgh";
inline constexpr std::string_view kKeyB = "ingress-key-tenant-b-0123456789abcdefgh";

using test_support::CaptureSink;
using CurlResult = test_support::CurlOutput;

// A blocking client connection to a listener, plain or TLS.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls) {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A server that never answers fails the test instead of hanging it.
    timeval timeout{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (tls) {
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
      SSL_set_tlsext_host_name(tls_->native_handle(), "localhost");
      tls_->set_verify_callback(asio::ssl::host_name_verification("localhost"));
      tls_->handshake(asio::ssl::stream_base::client);
    } else {
      plain_.emplace(std::move(socket));
    }
  }
  void send(std::string_view data) {
    if (tls_) {
      asio::write(*tls_, asio::buffer(data));
    } else {
      asio::write(*plain_, asio::buffer(data));
    }
  }
  // Reads until `marker` was seen (or the end); what was read.
  std::string read_until(std::string_view marker) {
    while (got_.find(marker) == std::string::npos && read_once() > 0) {
    }
    return got_;
  }
  // Reads until the peer ends the connection; false on an error other than
  // the end of stream.
  bool read_to_end() {
    boost::system::error_code ec;
    while (read_once(&ec) > 0) {
    }
    return !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  }
  // Reads until the peer ends the connection; how the reading ended (eof
  // for a TLS peer that sent its close_notify).
  boost::system::error_code read_to_end_code() {
    boost::system::error_code ec;
    while (read_once(&ec) > 0) {
    }
    return ec;
  }
  // Ends a TLS connection with a close_notify of its own.
  void shutdown_tls() {
    boost::system::error_code ignored;
    if (tls_) tls_->shutdown(ignored);
  }
  void shutdown_send() {
    boost::system::error_code ignored;
    if (plain_) plain_->shutdown(tcp::socket::shutdown_send, ignored);
  }
  const std::string& received() const { return got_; }
  // Status code of the first answer head, 0 before one arrived.
  int status() const {
    if (got_.size() < 12 || got_.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(got_.substr(9, 3).c_str());
  }

 private:
  std::size_t read_once(boost::system::error_code* out = nullptr) {
    std::array<char, 4096> buffer{};
    boost::system::error_code ec;
    std::size_t n = tls_ ? tls_->read_some(asio::buffer(buffer), ec)
                         : plain_->read_some(asio::buffer(buffer), ec);
    got_.append(buffer.data(), n);
    if (out != nullptr) *out = ec;
    return ec ? 0 : n;
  }

  asio::io_context io_;
  std::optional<tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  std::string got_;
};

class ProxyFixture : public test_support::PlaneFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    const auto logging = logs.start("info");
    ASSERT_TRUE(logging.empty()) << logging;
    start_plane(kKeyA, kKeyB);
    issue_server_tls();
    if (HasFatalFailure()) return;
    client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client_tls->load_verify_file(pki.ca_certificate());
    client_tls->set_verify_mode(asio::ssl::verify_peer);

    ingress = make_ingress(pooled());
    start_listeners();
  }

  void TearDown() override {
    stop_listeners();
    if (backend_pool) backend_pool->clear();
    stop_plane();
    logs.restore();
    CoordinatorFixture::TearDown();
  }

  // Whether ordinary requests go through the backend pool, and its settings.
  virtual bool pooled() const { return true; }
  virtual to_upstream::BackendHttpPoolConfig pool_config() const { return {}; }
  // More settings of the ingress, before it is shared.
  virtual void configure(server::Ingress&) {}

  std::shared_ptr<server::Ingress> make_ingress(bool with_pool) {
    auto made = plane_ingress(loopback());
    made->with_port_host_domain("apps.test");
    made->with_connector(relay_connector());
    if (with_pool) {
      backend_pool = to_upstream::BackendHttpPool::make(pool_config(), ioc.get_executor());
      made->with_backend_pool(to_upstream::pool_hooks(backend_pool));
    }
    configure(*made);
    install(made->setup(), backend_pool);
    return made;
  }

  void start_listeners() {
    auto tls = test_support::bind_loopback(ioc);
    auto plain = test_support::bind_loopback(ioc);
    tls_port = tls.local_endpoint().port();
    plain_port = plain.local_endpoint().port();
    listeners.spawn(strand, test_support::serve_listener(ingress, std::move(tls), tls_context));
    listeners.spawn(strand, test_support::serve_listener(ingress, std::move(plain), nullptr));
    // The route reconciler: route changes cancel the sessions on old routes.
    listeners.spawn(strand, server::Ingress::run_route_reconciler(
                                ingress, ingress->streams().subscribe_route_changes()));
  }

  void stop_listeners() { listeners.stop(strand, kWait); }

  // curl against the TLS or plain listener; `extra` are further arguments.
  CurlResult curl(bool tls, std::string method, std::string path,
                  std::vector<std::string> headers = {}, std::string extra = {}) {
    const std::string stem = test_support::temp_stem("proxy-curl");
    std::string command = fmt::format(
        "curl -sS --max-time {} -o '{}.body' -w '%{{http_code}}' -X '{}' '{}://localhost:{}{}' "
        "--resolve localhost:{}:127.0.0.1 {}",
        qor::testing::scaled(20), stem, method, tls ? "https" : "http", tls ? tls_port : plain_port,
        path, tls ? tls_port : plain_port, extra);
    if (tls) command += fmt::format(" --cacert '{}'", pki.ca_certificate());
    for (const auto& h : headers) command += fmt::format(" -H '{}'", h);
    return test_support::run_curl(std::move(command), stem);
  }

  RawClient raw(bool tls) {
    return RawClient(tls ? tls_port : plain_port, tls ? client_tls : nullptr);
  }

  std::string key_a() const { return fmt::format("x-auth: {}", kKeyA); }
  std::string key_b() const { return fmt::format("x-auth: {}", kKeyB); }

  test_support::LogCapture logs;
  std::shared_ptr<CaptureSink> sink = logs.sink;
  std::shared_ptr<asio::ssl::context> client_tls;
  std::shared_ptr<to_upstream::BackendHttpPool> backend_pool;
  std::shared_ptr<server::Ingress> ingress;
  std::uint16_t tls_port = 0, plain_port = 0;
  test_support::ListenerTasks listeners;
};

}  // namespace qor::ingress::to_environment::testing

/*
 * Each test gets a whole running system: SetUp swaps in a capturing logger, starts the control
 * plane, waits until the route store is ready, then builds the ingress and opens one TLS and one
 * plain listener on ports the OS picks. A test usually calls create() to get a routed environment,
 * sends requests with curl() or raw(), and checks the answers or the records held in sink. The
 * listeners run as coroutines on one strand, each with a cancellation signal and a future, which
 * stop_listeners() uses to end them and wait. TearDown takes things down from the listeners
 * inward, so nothing still serves requests while the pool and control plane go away.
 */
#pragma once
// An ingress with the forwarding handlers installed, on loopback, in front of
// the development control plane with its node relay: every environment's
// service (testing/devplane/env_service.hpp) is reached through a real
// HTTP/2 relay stream. Clients are real: curl, blocking sockets, Beast.

#include <grpcpp/grpcpp.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <mutex>

#include "ingress/config/static_route.hpp"
#include "ingress/forward/backend_pool.hpp"
#include "ingress/proxy/install.hpp"
#include "ingress/server/listeners.hpp"
#include "observability/logging.hpp"
#include "qor/control/v1/control.grpc.pb.h"
#include "testing/certs/certs.hpp"
#include "testing/command/run_command.hpp"
#include "testing/devplane/devplane.hpp"
#include "tests/ingress/coordinator/coordinator_fixture.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::proxy::testing {

namespace asio = boost::asio;
namespace pb = qor::control::v1;
using tcp = asio::ip::tcp;
using coordinator::testing::CoordinatorFixture;
using coordinator::testing::kWait;

// SetUp registers both keys under different tenants. create() makes environments for tenant-a, so
// kKeyB is the key of a caller from another tenant.
inline constexpr std::string_view kKeyA = "ingress-key-tenant-a-0123456789abcdefgh";
inline constexpr std::string_view kKeyB = "ingress-key-tenant-b-0123456789abcdefgh";

// Keeps log records in memory for tests to search. The mutex lets a test read while other threads
// are still logging.
class CaptureSink final : public observability::logging::Sink {
 public:
  void write(std::string_view record) override {
    std::lock_guard lock(mutex_);
    // Stores a copy, as the view need not outlive the call.
    lines_.emplace_back(record);
  }
  // Lines that hold every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      // An empty `parts` leaves this true, so every line matches and count({}) gives the total
      // number of records.
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    return matching(parts).size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The defaults mean that nothing ran. A status of 0 also results when curl got no answer, since it
// then prints 000.
struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string body;
};

// A blocking client connection to a listener, plain or TLS.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls) {
    tcp::socket socket(io_);
    // Connecting, the handshake and send() use the throwing overloads, so a failure there surfaces
    // as an exception in the test. Only the reads turn errors into return values.
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (tls) {
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
      // The server name has to be set before the handshake, because it travels in the first client
      // message.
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
    // Searches everything received so far, not just new bytes: a marker that has already arrived
    // returns at once without reading. There is no time-out, so a peer that stays silent and
    // connected blocks the call.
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
    // A TLS peer that closes the socket without a close_notify gives stream_truncated, which
    // counts as an ordinary end here.
    return !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  }
  // Half-closes a plain connection: the peer sees the end of the request while answers can still
  // be read. On a TLS client this does nothing.
  void shutdown_send() {
    boost::system::error_code ignored;
    if (plain_) plain_->shutdown(tcp::socket::shutdown_send, ignored);
  }
  const std::string& received() const { return got_; }
  // Status code of the first answer head, 0 before one arrived.
  int status() const {
    // In "HTTP/1.1 200" the code takes bytes 9 to 11, so 12 bytes are the least that can hold it.
    if (got_.size() < 12 || got_.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(got_.substr(9, 3).c_str());
  }

 private:
  std::size_t read_once(boost::system::error_code* out = nullptr) {
    std::array<char, 4096> buffer{};
    boost::system::error_code ec;
    std::size_t n = tls_ ? tls_->read_some(asio::buffer(buffer), ec)
                         : plain_->read_some(asio::buffer(buffer), ec);
    // Appended before the error is looked at, so bytes delivered together with an error are kept
    // although the call returns 0.
    got_.append(buffer.data(), n);
    if (out != nullptr) *out = ec;
    return ec ? 0 : n;
  }

  // Declared before the sockets so that it is destroyed after them. The constructor fills exactly
  // one of plain_ and tls_, and reads and writes choose by whether tls_ is set.
  asio::io_context io_;
  std::optional<tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  std::string got_;
};

// Tests vary the ingress by overriding pooled() and configure(); both are called from SetUp, after
// construction, so the overrides take effect.
class ProxyFixture : public CoordinatorFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    ::setenv("QOR_LOG_FORMAT", "json", 1);
    ::setenv("QOR_LOG", "info", 1);
    auto built = observability::logging::build("qor-test", true, sink);
    ASSERT_TRUE(built) << built.error().display();
    log_guard = std::move(built->guard);
    // The former subscriber is kept because the logger is global to the process; TearDown puts it
    // back for later tests.
    previous_log = observability::logging::detail::replace_global_for_testing(built->subscriber);

    qor::testing::DevPlaneOptions options;
    options.keys[std::string(kKeyA)] = qor::testing::ApiKeyIdentity{"tenant-a", false, 0};
    options.keys[std::string(kKeyB)] = qor::testing::ApiKeyIdentity{"tenant-b", false, 0};
    options.start_delay = std::chrono::milliseconds(200);
    options.relay = true;
    dev = std::make_unique<qor::testing::DevPlane>(std::move(options));
    auto started = dev->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto channel = grpc::CreateChannel(dev->address(), grpc::InsecureChannelCredentials());
    coordinator_stub = pb::CoordinatorService::NewStub(channel);
    node_stub = pb::NodeService::NewStub(channel);
    publish(dev->epoch(), dev->port());
    build(settings());
    start_run();
    // No listener is open yet, so no request can meet a store that is still filling.
    ASSERT_TRUE(eventually([&] { return store->ready(); }));

    // The name must be localhost: RawClient verifies it and curl() uses it in its URLs.
    cert = pki.issue("localhost");
    auto acceptor = transport::http_server_acceptor(cert.certificate, cert.private_key,
                                                    std::nullopt, {"http/1.1"});
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().display();
    tls_context = acceptor->context();
    client_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client_tls->load_verify_file(pki.ca_certificate());
    // Without verify_peer a failed name or chain check would not end the client's handshake.
    client_tls->set_verify_mode(asio::ssl::verify_peer);

    ingress = make_ingress(pooled());
    start_listeners();
  }

  void TearDown() override {
    stop_listeners();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the pool and dev may still
    // be null here.
    if (backend_pool) backend_pool->clear();
    stop_run();
    if (dev) dev->stop();
    observability::logging::detail::replace_global_for_testing(previous_log);
    ::unsetenv("QOR_LOG_FORMAT");
    ::unsetenv("QOR_LOG");
    CoordinatorFixture::TearDown();
  }

  // Whether ordinary requests go through the backend pool.
  virtual bool pooled() const { return true; }
  // More settings of the ingress, before it is shared.
  virtual void configure(server::Ingress&) {}

  std::shared_ptr<server::Ingress> make_ingress(bool with_pool) {
    routing::IngressRouteResolver resolver(store);
    resolver.with_demand_resolver(connection).wait_for_absent_routes(true);
    auto routes = config::parse_static_routes("exact:/,prefix:/api/environment");
    // EXPECT rather than ASSERT, since ASSERT macros return without a value and this function
    // returns one.
    EXPECT_TRUE(routes.has_value());
    auto made = std::make_shared<server::Ingress>(
        std::move(resolver), store, auth::IngressAuthenticator::with_verifier(connection), 50090,
        8765, "127.0.0.1:1", std::move(*routes));
    made->with_client_acl({*config::IpNetwork::parse("127.0.0.0/8")}, false);
    made->with_port_host_domain("apps.test");
    config::H2PoolConfig pool;
    pool.initial_connections = 1;
    made->with_connector(std::make_shared<relay::DataPlaneL4Connector>(ioc.get_executor(), pool));
    if (with_pool) {
      backend_pool = forward::BackendHttpPool::make(forward::BackendHttpPoolConfig{},
                                                    ioc.get_executor());
      forward::attach_backend_pool(*made, backend_pool);
    }
    // Runs after the connector and pool are attached, so an override can replace them, and before
    // install() and the listeners use the ingress.
    configure(*made);
    install(*made, backend_pool);
    return made;
  }

  void start_listeners() {
    auto spawn = [&](asio::awaitable<void> task) {
      // Shared ownership lets the handler posted by stop_listeners() hold the signal even after
      // the list is cleared.
      auto s = std::make_shared<asio::cancellation_signal>();
      listener_done.push_back(asio::co_spawn(
          strand, std::move(task), asio::bind_cancellation_slot(s->slot(), asio::use_future)));
      listener_stops.push_back(std::move(s));
    };
    tcp::acceptor tls(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor plain(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Port 0 above lets the OS choose, so the real port is read back before the acceptor is moved
    // away.
    tls_port = tls.local_endpoint().port();
    plain_port = plain.local_endpoint().port();
    spawn(server::serve_http(ingress, std::move(tls), tls_context));
    spawn(server::serve_http(ingress, std::move(plain), nullptr));
    // The route reconciler: route changes cancel the sessions on old routes.
    spawn(server::Ingress::run_route_reconciler(ingress, ingress->subscribe_route_changes()));
  }

  void stop_listeners() {
    for (auto& s : listener_stops) {
      // Emitted on the strand the tasks run on, because a cancellation signal must not be used
      // concurrently with the coroutine it stops.
      asio::post(strand, [s] { s->emit(asio::cancellation_type::terminal); });
    }
    // All the signals are sent before the first wait, so the tasks wind down together. A task that
    // overruns kWait is reported as a failure instead of hanging the test. The futures are only
    // waited on, so an exception a cancelled task ended with is not rethrown.
    for (auto& f : listener_done) {
      if (f.wait_for(kWait) != std::future_status::ready) ADD_FAILURE() << "listener did not stop";
    }
    listener_stops.clear();
    listener_done.clear();
  }

  // curl against the TLS or plain listener; `extra` are further arguments.
  CurlResult curl(bool tls, std::string method, std::string path,
                  std::vector<std::string> headers = {}, std::string extra = {}) {
    // The process id and the counter keep body files apart between parallel test processes and
    // successive calls.
    const std::string body_file =
        fmt::format("{}/qor-proxy-curl-{}-{}", ::testing::TempDir(), ::getpid(), ++calls);
    std::string command = fmt::format(
        "curl -sS --max-time 20 -o '{}' -w '%{{http_code}}' -X '{}' '{}://localhost:{}{}' "
        "--resolve localhost:{}:127.0.0.1 {}",
        body_file, method, tls ? "https" : "http", tls ? tls_port : plain_port, path,
        tls ? tls_port : plain_port, extra);
    if (tls) command += fmt::format(" --cacert '{}'", pki.ca_certificate());
    for (const auto& h : headers) command += fmt::format(" -H '{}'", h);
    command += " 2>/dev/null";
    CurlResult out;
    // Not popen: curl must not hold the test's own connections open.
    auto ran = qor::testing::run_command(command);
    out.exit_code = ran.exit_code;
    out.status = std::atoi(ran.output.c_str());
    out.body = qor::testing::TestPki::read(body_file);
    std::remove(body_file.c_str());
    return out;
  }

  // RawClient holds an io_context and cannot be moved or copied; returning it as a temporary
  // builds it directly in the caller's variable.
  RawClient raw(bool tls) { return RawClient(tls ? tls_port : plain_port, tls ? client_tls : nullptr); }

  // Returns once the new environment's route has reached the ingress's store, so a request can
  // follow at once. A failed assertion leaves only this function; the test body carries on unless
  // it checks for fatal failures.
  void create(const std::string& id) {
    pb::CreateEnvironmentRequest req;
    req.mutable_spec()->set_id(id);
    req.mutable_spec()->set_tenant_id("tenant-a");
    req.mutable_spec()->set_image("busybox");
    auto* execution = req.mutable_spec()->mutable_execution();
    execution->add_ports(8080);
    // Port 8080 is published without a token; other ports are not published.
    execution->mutable_data_plane()->set_tunnel(pb::DataPlaneSecurityMode(2));
    execution->mutable_data_plane()->set_port_forward(pb::DataPlaneSecurityMode(1));
    req.mutable_caller()->set_tenant_id("tenant-a");
    pb::EnvironmentResult out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    ASSERT_TRUE(coordinator_stub->CreateEnvironment(&ctx, req, &out).ok());
    // Only the latest record is kept, so pause() acts on the environment created last.
    created = out.record();
    ASSERT_TRUE(eventually([&] { return store->get(id).has_value(); }));
  }

  void pause() {
    pb::PauseEnvironmentRequest req;
    *req.mutable_assignment() = created.assignment();
    req.mutable_caller()->set_tenant_id("tenant-a");
    req.set_operation_id(fmt::format("op-pause-{}", ++calls));
    pb::EnvironmentResult out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    ASSERT_TRUE(node_stub->PauseEnvironment(&ctx, req, &out).ok());
    // Waits for the route to leave the store, so the next request finds the environment without
    // one.
    ASSERT_TRUE(eventually([&] { return !store->get(created.spec().id()).has_value(); }));
  }

  // Gives -1 when the control plane lists no environment with this id.
  int state_of(const std::string& id) const {
    for (const auto& e : dev->environments()) {
      if (e.id == id) return e.state;
    }
    return -1;
  }

  std::string key_a() const { return fmt::format("x-auth: {}", kKeyA); }
  std::string key_b() const { return fmt::format("x-auth: {}", kKeyB); }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<observability::logging::Subscriber> previous_log;
  observability::logging::LoggingGuard log_guard;
  std::unique_ptr<qor::testing::DevPlane> dev;
  std::unique_ptr<pb::CoordinatorService::Stub> coordinator_stub;
  std::unique_ptr<pb::NodeService::Stub> node_stub;
  pb::EnvironmentRecord created;
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert;
  std::shared_ptr<asio::ssl::context> tls_context;
  std::shared_ptr<asio::ssl::context> client_tls;
  std::shared_ptr<forward::BackendHttpPool> backend_pool;
  std::shared_ptr<server::Ingress> ingress;
  std::uint16_t tls_port = 0, plain_port = 0;
  std::vector<std::shared_ptr<asio::cancellation_signal>> listener_stops;
  std::vector<std::future<void>> listener_done;
  // Shared by curl() and pause(); it only grows, so file names and operation ids do not repeat
  // within a test.
  int calls = 0;
};

}  // namespace qor::ingress::proxy::testing

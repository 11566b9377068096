#include "testing/devplane/relay.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "async/tokens.hpp"
#include "testing/devplane/env_service.hpp"
#include "testing/h2server/h2server.hpp"

namespace qor::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using qor::async::kTuple;
// CONNECTs to this port of an environment reach its exec daemon.
constexpr std::string_view kExecdPort = "50090";
// CONNECTs to this port of an environment reach the SSH upstream.
constexpr std::string_view kSshPort = "22";
// What one read of a tunnel forwarder carries at most.
constexpr std::size_t kGateChunk = 64 * 1024;
// How long the tunnels of an environment that stopped running stay open.
constexpr std::chrono::milliseconds kStopGrace{1000};

}  // namespace

class DevRelay::Impl {
 public:
  Impl(std::function<bool(const std::string&)> running, std::string execd_address,
       std::optional<std::pair<std::string, std::uint16_t>> service, std::string ssh_upstream,
       std::function<std::map<std::string, std::string>(const std::string&)> variables)
      : running_(std::move(running)),
        variables_(std::move(variables)),
        service_(std::move(service)),
        ssh_upstream_(std::move(ssh_upstream)) {
    if (auto colon = execd_address.rfind(':'); colon != std::string::npos) {
      execd_host_ = execd_address.substr(0, colon);
      execd_port_ = static_cast<std::uint16_t>(std::stoul(execd_address.substr(colon + 1)));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    relay_.reset();
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      for (auto& [id, acceptor] : services_) acceptor->close(ignored);
      for (auto& [key, acceptor] : gates_) acceptor->close(ignored);
      for (auto& [id, links] : links_)
        for (auto& link : links) link->close();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void start_relay() {
    relay_ = std::make_unique<h2server::Server>([this](const h2server::RequestInfo& r) {
      const std::string* id = r.find("x-qor-instance-id");
      if (r.method != "CONNECT" || id == nullptr || !running_(*id))
        return h2server::Script{h2server::Action::head({{":status", "503"}}, true)};
      if (hanging(*id)) return h2server::Script{h2server::Action::hang()};
      const std::string* port = r.find("x-qor-target-port");
      if (port && *port == kExecdPort) {
        if (execd_port_ != 0) return through_gate(*id, execd_host_, execd_port_);
        return through_gate(*id, "127.0.0.1", execd(*id).port());
      }
      if (port && *port == kSshPort && !ssh_upstream_.empty()) {
        const auto colon = ssh_upstream_.rfind(':');
        return through_gate(*id, ssh_upstream_.substr(0, colon),
                            static_cast<std::uint16_t>(std::stoi(ssh_upstream_.substr(colon + 1))));
      }
      if (service_) return through_gate(*id, service_->first, service_->second);
      return through_gate(*id, "127.0.0.1", service_port(*id));
    });
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(relay_->port()); }
  void hang_connects(const std::string& id, bool hang) {
    std::lock_guard lock(mu_);
    if (hang) {
      hanging_.insert(id);
    } else {
      hanging_.erase(id);
    }
  }
  bool hanging(const std::string& id) {
    std::lock_guard lock(mu_);
    return hanging_.contains(id);
  }
  std::uint64_t goaways_sent() const { return relay_->goaways_sent(); }
  std::vector<std::pair<std::int32_t, std::uint32_t>> client_resets() const {
    return relay_->client_resets();
  }

  // What the daemon does not serve itself reaches the environment's service.
  ExecdFake& execd(const std::string& id) {
    const std::uint16_t service = service_port(id);
    std::lock_guard lock(mu_);
    auto& fake = execds_[id];
    if (!fake) fake = std::make_unique<ExecdFake>(service);
    return *fake;
  }

  // The tunnels open now end a moment later, as a node's would while it
  // freezes the environment; the coordinator's route change usually reaches
  // the ingress first. Bytes from the client are refused at once (pump).
  void environment_stopped(const std::string& id) {
    asio::post(io_, [this, id] {
      auto it = links_.find(id);
      if (it == links_.end()) return;
      std::vector<std::weak_ptr<Link>> open(it->second.begin(), it->second.end());
      auto timer = std::make_shared<asio::steady_timer>(io_, kStopGrace);
      timer->async_wait([timer, open = std::move(open)](boost::system::error_code) {
        for (const auto& weak : open) {
          if (auto link = weak.lock()) link->close();
        }
      });
    });
  }

  std::size_t open_tunnels() const { return open_tunnels_.load(); }

 private:
  // Both sockets of one tunnel through a forwarder. Lives on the relay's
  // thread only.
  struct Link {
    Link(tcp::socket c, tcp::socket t) : client(std::move(c)), target(std::move(t)) {}
    tcp::socket client;
    tcp::socket target;
    int pumps = 2;
    void close() {
      boost::system::error_code ignored;
      client.close(ignored);
      target.close(ignored);
    }
  };
  using Links = std::list<std::shared_ptr<Link>>;

  h2server::Script through_gate(const std::string& id, const std::string& host,
                                std::uint16_t port) {
    return h2server::Script{h2server::Action::tunnel_to("127.0.0.1", gate_port(id, host, port))};
  }

  // The forwarder of (environment, target), started on first use.
  std::uint16_t gate_port(const std::string& id, const std::string& host, std::uint16_t port) {
    std::lock_guard lock(mu_);
    auto key = std::make_tuple(id, host, port);
    auto it = gates_.find(key);
    if (it == gates_.end()) {
      auto acceptor = std::make_shared<tcp::acceptor>(
          io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(io_,
                     gate_loop(acceptor, id, tcp::endpoint(asio::ip::make_address(host), port)),
                     asio::detached);
      it = gates_.emplace(std::move(key), std::move(acceptor)).first;
    }
    return it->second->local_endpoint().port();
  }

  asio::awaitable<void> gate_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string id,
                                  tcp::endpoint target) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, open_link(std::move(socket), id, target), asio::detached);
    }
  }

  asio::awaitable<void> open_link(tcp::socket client, std::string id, tcp::endpoint target) {
    tcp::socket upstream(io_);
    auto [ec] = co_await upstream.async_connect(target, kTuple);
    // Refused, or the environment stopped while the tunnel opened: the
    // client's stream ends at once.
    if (ec || !running_(id)) co_return;
    // Bytes go on as they come: no Nagle wait for the peer's ACK.
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);
    auto link = std::make_shared<Link>(std::move(client), std::move(upstream));
    auto& links = links_[id];
    auto at = links.insert(links.end(), link);
    ++open_tunnels_;
    auto done = [this, id, at, link] {
      if (--link->pumps > 0) return;
      link->close();
      auto it = links_.find(id);
      if (it != links_.end()) {
        it->second.erase(at);
        if (it->second.empty()) links_.erase(it);
      }
      --open_tunnels_;
    };
    asio::co_spawn(io_, pump(link, true, id), [done](std::exception_ptr) { done(); });
    asio::co_spawn(io_, pump(link, false, id), [done](std::exception_ptr) { done(); });
  }

  // One direction of a tunnel. The end of one side's bytes is passed on as
  // a half-close; an error closes both. Bytes from the client reach the
  // environment only while it runs.
  asio::awaitable<void> pump(std::shared_ptr<Link> link, bool from_client, std::string id) {
    tcp::socket& from = from_client ? link->client : link->target;
    tcp::socket& to = from_client ? link->target : link->client;
    std::vector<char> buffer(kGateChunk);
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
      if (rec == asio::error::eof) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (rec || (from_client && !running_(id))) {
        link->close();
        co_return;
      }
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      (void)written;
      if (wec) {
        link->close();
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string id) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) co_return;
      // Asked only by an agent server connection: what its environment holds.
      std::function<AgentServerContext()> context = [this, id] {
        AgentServerContext context;
        if (variables_) context.variables = variables_(id);
        context.files = &execd(id);
        return context;
      };
      asio::co_spawn(acceptor->get_executor(),
                     serve_environment_connection(std::move(socket), id, std::move(context)),
                     asio::detached);
    }
  }

  std::uint16_t service_port(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = services_.find(id);
    if (it == services_.end()) {
      auto acceptor = std::make_shared<tcp::acceptor>(
          io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::co_spawn(io_, accept_loop(acceptor, id), asio::detached);
      it = services_.emplace(id, std::move(acceptor)).first;
    }
    return it->second->local_endpoint().port();
  }

  std::function<bool(const std::string&)> running_;
  std::function<std::map<std::string, std::string>(const std::string&)> variables_;
  // The one exec daemon every environment shares, when given.
  std::string execd_host_;
  std::uint16_t execd_port_ = 0;
  std::optional<std::pair<std::string, std::uint16_t>> service_;
  std::string ssh_upstream_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> services_;
  // The tunnel forwarders by (environment, target host, target port).
  std::map<std::tuple<std::string, std::string, std::uint16_t>, std::shared_ptr<tcp::acceptor>>
      gates_;
  // The open tunnels of each environment (relay thread only).
  std::map<std::string, Links> links_;
  std::atomic<std::size_t> open_tunnels_{0};
  std::set<std::string> hanging_;
  // The exec daemon of each environment, started on first use.
  std::map<std::string, std::unique_ptr<ExecdFake>> execds_;
  std::unique_ptr<h2server::Server> relay_;
};

DevRelay::DevRelay(std::function<bool(const std::string&)> running, std::string execd_address,
                   std::optional<std::pair<std::string, std::uint16_t>> service,
                   std::string ssh_upstream,
                   std::function<std::map<std::string, std::string>(const std::string&)> variables)
    : impl_(std::make_shared<Impl>(std::move(running), std::move(execd_address), std::move(service),
                                   std::move(ssh_upstream), std::move(variables))) {
  impl_->start_relay();
}

DevRelay::~DevRelay() = default;

std::string DevRelay::address() const { return impl_->address(); }

ExecdFake& DevRelay::execd(const std::string& environment_id) {
  return impl_->execd(environment_id);
}

void DevRelay::environment_stopped(const std::string& environment_id) {
  impl_->environment_stopped(environment_id);
}

std::size_t DevRelay::open_tunnels() const { return impl_->open_tunnels(); }

void DevRelay::hang_connects(const std::string& environment_id, bool hang) {
  impl_->hang_connects(environment_id, hang);
}

std::uint64_t DevRelay::goaways_sent() const { return impl_->goaways_sent(); }

std::vector<std::pair<std::int32_t, std::uint32_t>> DevRelay::client_resets() const {
  return impl_->client_resets();
}

}  // namespace qor::testing

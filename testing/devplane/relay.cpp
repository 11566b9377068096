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
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "async/tokens.hpp"
#include "testing/devplane/agent_server.hpp"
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
      // The map is the lock's: a test thread may still ask for a service.
      std::lock_guard lock(mu_);
      boost::system::error_code ignored;
      for (auto& [id, acceptor] : services_) acceptor->close(ignored);
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void start_relay(asio::io_context* relay_io) {
    h2server::Options options;
    options.io = relay_io;
    relay_ = std::make_unique<h2server::Server>(
        [this](const h2server::RequestInfo& r) {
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
            return through_gate(
                *id, ssh_upstream_.substr(0, colon),
                static_cast<std::uint16_t>(std::stoi(ssh_upstream_.substr(colon + 1))));
          }
          if (service_) return through_gate(*id, service_->first, service_->second);
          return through_gate(*id, "127.0.0.1", service_port(*id));
        },
        options);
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
  // the ingress first. Bytes from the client are refused at once (the
  // tunnels' gates ask whether the environment runs).
  void environment_stopped(const std::string& id) {
    std::vector<std::weak_ptr<h2server::TunnelGate>> open;
    {
      std::lock_guard lock(mu_);
      auto it = tunnels_.find(id);
      if (it == tunnels_.end()) return;
      open = it->second;
    }
    // The caller is a thread of the plane: the timer is made and awaited on
    // the relay's own loop, which alone owns it.
    asio::post(io_, [this, open = std::move(open)]() mutable {
      auto timer = std::make_shared<asio::steady_timer>(io_, kStopGrace);
      timer->async_wait([timer, open = std::move(open)](boost::system::error_code) {
        for (const auto& weak : open) {
          if (auto gate = weak.lock()) gate->close();
        }
      });
    });
  }

  std::size_t open_tunnels() const {
    std::lock_guard lock(mu_);
    std::size_t open = 0;
    for (const auto& [id, gates] : tunnels_)
      for (const auto& gate : gates) open += gate.expired() ? 0 : 1;
    return open;
  }

 private:
  // A tunnel straight to the target, through a gate of the environment's:
  // the relay's server asks it before passing the client's bytes on, and a
  // stop of the environment ends the tunnel through it.
  h2server::Script through_gate(const std::string& id, const std::string& host,
                                std::uint16_t port) {
    auto gate = std::make_shared<h2server::TunnelGate>([this, id] { return running_(id); });
    {
      std::lock_guard lock(mu_);
      auto& gates = tunnels_[id];
      std::erase_if(gates, [](const auto& weak) { return weak.expired(); });
      gates.push_back(gate);
    }
    return h2server::Script{h2server::Action::tunnel_to(host, port, std::move(gate))};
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
        context.digests = &digests_;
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
  // The agent servers' digest worker: declared after the loop its waiters
  // run on, so that it is joined before that loop goes.
  FileDigests digests_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<tcp::acceptor>> services_;
  // The gates of each environment's tunnels (those still open, and some
  // that ended since the last tunnel opened).
  std::map<std::string, std::vector<std::weak_ptr<h2server::TunnelGate>>> tunnels_;
  std::set<std::string> hanging_;
  // The exec daemon of each environment, started on first use.
  std::map<std::string, std::unique_ptr<ExecdFake>> execds_;
  std::unique_ptr<h2server::Server> relay_;
};

DevRelay::DevRelay(std::function<bool(const std::string&)> running, std::string execd_address,
                   std::optional<std::pair<std::string, std::uint16_t>> service,
                   std::string ssh_upstream,
                   std::function<std::map<std::string, std::string>(const std::string&)> variables,
                   boost::asio::io_context* relay_io)
    : impl_(std::make_shared<Impl>(std::move(running), std::move(execd_address), std::move(service),
                                   std::move(ssh_upstream), std::move(variables))) {
  impl_->start_relay(relay_io);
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

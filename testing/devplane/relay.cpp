#include "testing/devplane/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string id) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve_environment_connection(std::move(socket), id),
                   asio::detached);
  }
}

}  // namespace

class DevRelay::Impl {
 public:
  Impl(std::function<bool(const std::string&)> running, std::string execd_address,
       std::optional<std::pair<std::string, std::uint16_t>> service, std::string ssh_upstream)
      : running_(std::move(running)),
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
      if (const std::string* port = r.find("x-qor-target-port"); port && *port == kExecdPort) {
        if (execd_port_ != 0)
          return h2server::Script{h2server::Action::tunnel_to(execd_host_, execd_port_)};
        return h2server::Script{h2server::Action::tunnel_to("127.0.0.1", execd(*id).port())};
      }
      if (const std::string* port = r.find("x-qor-target-port");
          port && *port == kSshPort && !ssh_upstream_.empty()) {
        const auto colon = ssh_upstream_.rfind(':');
        return h2server::Script{h2server::Action::tunnel_to(
            ssh_upstream_.substr(0, colon),
            static_cast<std::uint16_t>(std::stoi(ssh_upstream_.substr(colon + 1))))};
      }
      if (service_) {
        return h2server::Script{h2server::Action::tunnel_to(service_->first, service_->second)};
      }
      return h2server::Script{h2server::Action::tunnel_to("127.0.0.1", service_port(*id))};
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

 private:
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
  std::set<std::string> hanging_;
  // The exec daemon of each environment, started on first use.
  std::map<std::string, std::unique_ptr<ExecdFake>> execds_;
  std::unique_ptr<h2server::Server> relay_;
};

DevRelay::DevRelay(std::function<bool(const std::string&)> running, std::string execd_address,
                   std::optional<std::pair<std::string, std::uint16_t>> service,
                   std::string ssh_upstream)
    : impl_(std::make_shared<Impl>(std::move(running), std::move(execd_address), std::move(service),
                                   std::move(ssh_upstream))) {
  impl_->start_relay();
}

DevRelay::~DevRelay() = default;

std::string DevRelay::address() const { return impl_->address(); }

ExecdFake& DevRelay::execd(const std::string& environment_id) {
  return impl_->execd(environment_id);
}

void DevRelay::hang_connects(const std::string& environment_id, bool hang) {
  impl_->hang_connects(environment_id, hang);
}

std::uint64_t DevRelay::goaways_sent() const { return impl_->goaways_sent(); }

std::vector<std::pair<std::int32_t, std::uint32_t>> DevRelay::client_resets() const {
  return impl_->client_resets();
}

}  // namespace qor::testing

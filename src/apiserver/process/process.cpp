#include "apiserver/process/process.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "agent/config/agent_config.hpp"
#include "apiserver/api/auth.hpp"
#include "apiserver/api/create_handler.hpp"
#include "apiserver/api/router.hpp"
#include "apiserver/api/serve.hpp"
#include "apiserver/api/views.hpp"
#include "apiserver/clients/clients.hpp"
#include "apiserver/common/status.hpp"
#include "apiserver/environment/create_dispatch.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "apiserver/operations/operations.hpp"
#include "apiserver/process/api_handlers.hpp"
#include "apiserver/process/clients_settings.hpp"
#include "apiserver/process/config.hpp"
#include "apiserver/process/embedded_ingress.hpp"
#include "apiserver/process/environment_application.hpp"
#include "apiserver/process/file_directory.hpp"
#include "apiserver/process/server.hpp"
#include "apiserver/process/startup.hpp"
#include "async/failure.hpp"
#include "async/operation.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "async/workers.hpp"
#include "base/detailed_error.hpp"
#include "ingress/assembly/certificates.hpp"
#include "observability/log.hpp"
#include "observability/logging.hpp"
#include "process/allocator.hpp"
#include "process/resource.hpp"
#include "process/shutdown.hpp"
#include "transport/tcp_listen.hpp"
#include "transport/tls.hpp"

namespace qor::apiserver::process {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "qor_apiserver_process";

// "SIGTERM", "SIGINT", or the number of another signal.
std::string signal_name(int number) {
  if (number == SIGTERM) return "SIGTERM";
  if (number == SIGINT) return "SIGINT";
  if (number == 0) return "none (no signal listener)";
  return std::to_string(number);
}

constexpr std::string_view kApiInitializationFailed = "API initialization failed";

std::expected<tcp::acceptor, StartupError> bind_listener(const asio::any_io_executor& executor,
                                                         const tcp::endpoint& endpoint) {
  auto listener = transport::bind_tcp_listener(executor, endpoint, 1024);
  if (!listener) {
    return std::unexpected(
        StartupError{os_error(listener.error()), "key listen, address " + display(endpoint)});
  }
  return std::move(*listener);
}

// Which of the API listener's files the TLS acceptor refused, by its key.
std::string acceptor_detail(const Config& config, const transport::TlsSetupError& error) {
  if (error.detail.empty()) return "keys certificate and private_key";
  const char* key = error.detail == config.certificate ? "certificate" : "private_key";
  return std::string("key ") + key + ", file " + base::path_shown(error.detail);
}

// How the agent stores refuse a Redis URL, and the URLs they take.
constexpr std::string_view kInvalidRedisUrl = "Invalid(\"invalid Redis URL\")";
constexpr std::string_view kRedisUrlForms =
    "redis://[:password@]host:port[/db] or unix://path; TLS is not supported";

// The key of the agent configuration whose Redis URL names a scheme the
// Redis client does not take (rediss://, which it cannot speak, or none at
// all), checked where the file is read: the stores that refuse it later
// know neither the file nor the key. Its value is not repeated: a URL may
// hold a password.
std::optional<std::string_view> refused_redis_url(const agent::config::AgentConfig& agent) {
  const auto refused = [](std::string_view url) {
    const auto end = url.find("://");
    if (end == std::string_view::npos) return true;
    std::string scheme(url.substr(0, end));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme != "redis" && scheme != "redis+unix" && scheme != "unix";
  };
  if (agent.embedded && refused(agent.embedded->redis_url)) return "embedded.redis_url";
  if (agent.activator && agent.activator->discovery &&
      refused(agent.activator->discovery->redis_url)) {
    return "activator.discovery.redis_url";
  }
  return std::nullopt;
}

// The management API and what it is built over. The client set's watch
// tasks, the environment service's sweeper and the streamed creates run
// from their creation until stop_api joins them; on a path that never gets
// there (a failed start-up) the destructor cancels the watches.
struct ApiParts {
  std::shared_ptr<clients::Clients> clients;
  // The discovery refresh (below), in discovery mode.
  std::shared_ptr<async::TaskGroup> refresh =
      std::make_shared<async::TaskGroup>("qor_apiserver_process::discovery");
  std::shared_ptr<environment::EnvironmentService> environments;
  std::shared_ptr<api::CreateStreams> create_streams = std::make_shared<api::CreateStreams>();
  std::shared_ptr<net::http1::Handler> api;

  ApiParts() = default;
  ApiParts(ApiParts&&) = default;
  ApiParts& operator=(ApiParts&&) = default;
  ~ApiParts() {
    if (refresh) refresh->cancel();
    if (clients) clients->stop();
  }
};

// How often the discovery refresh asks the client set for the coordinator.
// The client set looks the record up again once the address it found is
// poll_seconds old; asking this often makes that lookup, and its warning
// when the record is gone, come within poll_seconds and this much.
constexpr std::chrono::milliseconds kDiscoveryRefresh{500};

// Keeps the client set's discovered address fresh whatever the traffic:
// requests answered from its caches (a key verified lately, the directories)
// make no lookup, and a record deleted or made stale would otherwise be told
// only when a request needs the coordinator. The client set logs the
// lookup's failure and its end, once each.
asio::awaitable<void> refresh_discovery(std::shared_ptr<clients::Clients> clients) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto found = co_await clients->coordinator();
    (void)found;  // told by the client set; requests get the same answer
    timer.expires_after(kDiscoveryRefresh);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
  }
}

// How long the shutdown waits, in all, for the API's own tasks, cancelled,
// to end.
constexpr std::chrono::seconds kApiTasksBound{5};

// Stops the API's own tasks once its connections have drained and waits for
// them, within one bound; tasks still running after it are logged and left
// to end with the runtime.
asio::awaitable<void> stop_api(const ApiParts& api) {
  const auto until = std::chrono::steady_clock::now() + kApiTasksBound;
  const auto left = [until] {
    const auto now = std::chrono::steady_clock::now();
    return until > now ? std::chrono::duration_cast<std::chrono::milliseconds>(until - now)
                       : std::chrono::milliseconds::zero();
  };
  // The streamed creates first: they call the control plane through the
  // client set.
  api.refresh->cancel();
  const auto for_creates = left();
  const bool creates = co_await api.create_streams->stop_within(for_creates);
  const auto for_watches = left();
  const bool watches = co_await api.clients->stop_within(for_watches);
  const auto for_sweeper = left();
  const bool sweeper = co_await api.environments->stop_within(for_sweeper);
  const auto for_refresh = left();
  const bool refresh = co_await api.refresh->join_within(for_refresh);
  if (!creates || !watches || !sweeper || !refresh) {
    QOR_WARN(kLogTarget, "API tasks still running after the drain",
             {"control_plane_watches", !watches}, {"create_sweeper", !sweeper},
             {"create_streams", !creates}, {"discovery_refresh", !refresh});
  }
}

// The control-plane client set (on a copy of the configuration; its watch
// tasks start here), the environment service over it, and the management
// API, built in that order.
std::expected<ApiParts, StartupError> build_api(const Config& config,
                                                const asio::any_io_executor& runtime) {
  ApiParts parts;
  auto clients = make_clients(runtime, config);
  if (!clients) {
    return std::unexpected(StartupError{clients.error().display(), clients.error().detail});
  }
  parts.clients = std::move(*clients);
  if (config.discovery) {
    parts.refresh->spawn(asio::make_strand(runtime), refresh_discovery(parts.clients));
  }

  environment::ServiceSettings settings;
  settings.cache_entries = static_cast<std::size_t>(config.cache_entries);
  settings.create_unknown_retention = config.create_unknown_retention();
  settings.create_mode = config.create_mode;
  settings.rpc_timeout = config.rpc_timeout();
  // One executor for the API's operations and the activator's deletes, so
  // both share its in-flight table.
  auto executor = std::make_shared<operations::Operations>(parts.clients);
  parts.environments = environment::EnvironmentService::make(
      runtime, {.link = environment::clients_create_link(parts.clients),
                .operations = executor,
                .default_profile = config.runtime_profile,
                .settings = settings});

  // The management API; whatever keeps it from being built stops the
  // start-up, its cause dropped.
  auto handlers =
      make_handlers({config, parts.clients, parts.environments, executor, parts.create_streams});
  if (!handlers) return std::unexpected(StartupError{std::string(kApiInitializationFailed)});
  auto router = std::make_shared<api::TableRouter>(
      std::make_shared<api::ApiKeyAuthenticator>(parts.clients, config.auth_cache_ttl_seconds),
      std::move(*handlers));
  parts.api = std::make_shared<api::Pipeline>(std::move(router));
  return parts;
}

// The cores this process may run on: a process confined to two cores (by its
// CPU affinity or a container's cpuset) runs two loops, not one per core of
// the machine, so that no loop waits for another's core.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

asio::awaitable<std::expected<void, TaskFailure>> main_task(
    std::vector<std::string> args, asio::any_io_executor runtime,
    std::shared_ptr<async::Workers> workers) {
  auto executor = co_await asio::this_coro::executor;
  // A failure before the process says it listens, and one after.
  using Out = std::expected<void, TaskFailure>;
  auto failed = [](std::string text, std::string detail = {}) {
    return Out(std::unexpect, TaskFailure{StartupError{std::move(text), std::move(detail)}, false});
  };
  auto ended = [](std::string text) {
    return Out(std::unexpect, TaskFailure{StartupError{std::move(text)}, true});
  };

  transport::install_crypto_provider();
  // Declared first so that it is released last: events of the shutdown
  // still reach the log writers.
  auto logging = observability::logging::init("qor-apiserver", true);
  if (!logging) {
    const auto& error = logging.error();
    Out out =
        failed("logging initialization failed", error.detail.empty() ? error.text : error.detail);
    co_return out;
  }

  auto config = read_config_from(args);
  if (!config) {
    Out out = failed(config.error().text, config.error().detail);
    co_return out;
  }
  if (auto valid = config->validate(); !valid) {
    Out out = failed(valid.error().text, valid.error().detail);
    co_return out;
  }

  auto api = build_api(*config, runtime);
  if (!api) {
    Out out = failed(api.error().text, api.error().detail);
    co_return out;
  }

  std::optional<transport::TlsAcceptor> tls;
  if (!config->loopback_http) {
    auto acceptor = transport::http_server_acceptor(config->certificate, config->private_key,
                                                    std::nullopt, {"http/1.1"});
    if (!acceptor) {
      Out out = failed(acceptor.error().display(), acceptor_detail(*config, acceptor.error()));
      co_return out;
    }
    tls = std::move(*acceptor);
  }
  // A certificate outside its validity is loaded all the same: the log says so.
  if (config->internal_security == transport::SecurityMode::Mtls) {
    ingress::assembly::warn_outside_validity("ca", config->ca);
  }
  if (config->internal_security == transport::SecurityMode::Mtls || !config->loopback_http) {
    ingress::assembly::warn_outside_validity("certificate", config->certificate);
  }

  // Every HTTP listener's bound on a client that takes nothing of an answer.
  auto send = ::qor::process::resource::send_timeout_from_env();
  if (!send) {
    Out out = failed(send.error().display(), "QOR_HTTP_SEND_TIMEOUT_SEC");
    co_return out;
  }
  ServerLimits api_limits;
  api_limits.send = *send;

  auto listener = bind_listener(runtime, transport::to_tcp_endpoint(config->listen));
  if (!listener) {
    Out out = failed(listener.error().text, listener.error().detail);
    co_return out;
  }

  std::shared_ptr<async::Workers> api_loops = workers;
  std::optional<EmbeddedIngress> embedded;
  if (config->ingress_mode == IngressMode::Embedded) {
    // With an `embedded` section the ingress's activator reaches this
    // process's environment service through the local adapter.
    auto agent = agent::config::from_env();
    const char* agent_file = std::getenv("QOR_AGENT_CONFIG");
    const std::string agent_detail = std::string("QOR_AGENT_CONFIG, file ") +
                                     base::path_shown(agent_file != nullptr ? agent_file : "");
    if (!agent) {
      const std::string& words = agent.error().detail;
      Out out =
          failed(agent.error().text, words.empty() ? agent_detail : agent_detail + ": " + words);
      co_return out;
    }
    if (agent->has_value()) {
      if (auto refused = refused_redis_url(**agent)) {
        Out out =
            failed(std::string(kInvalidRedisUrl), agent_detail + ", key " + std::string(*refused) +
                                                      " (" + std::string(kRedisUrlForms) + ")");
        co_return out;
      }
    }
    std::shared_ptr<agent::activator::Environment> adapter;
    if (agent->has_value()) {
      auto built = embedded_environment(api->environments, **agent);
      if (!built) {
        Out out = failed(built.error(), agent_detail + ", key embedded.sandbox_network");
        co_return out;
      }
      adapter = std::move(*built);
    }

    if (!config->ingress_control) {
      Out out = failed("embedded Ingress control configuration missing", "key ingress_control");
      co_return out;
    }
    auto directory = std::make_shared<ServiceFileDirectory>(api->environments);
    auto started =
        co_await start_embedded_ingress(runtime, *config->ingress_control, std::move(directory),
                                        std::move(adapter), std::move(workers));
    if (!started) {
      Out out = failed(started.error().text, started.error().detail);
      co_return out;
    }
    embedded.emplace(std::move(*started));
  }

  // Listened to from before the listening event to the end of the drain: a
  // SIGINT or SIGTERM sent the moment the process says it listens is kept
  // for the wait below, and one that comes once a stop has begun, whatever
  // began it, is absorbed until the process exits (the drain has its own
  // bound). During start-up the signals keep their default action.
  ::qor::process::ShutdownSignals shutdown(executor);
  if (observability::log::interested(observability::log::Level::Info, "qor_apiserver_process")) {
    boost::system::error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec) {
      Out out = failed(os_error(ec), "key listen");
      co_return out;
    }
    QOR_INFO("qor_apiserver_process", "qor-apiserver listening", {"address", display(local)});
  }

  // The API's connections share the data plane's loops: a request is read,
  // answered and logged on one thread, as on the ingress. The server's
  // registry shares this task's strand, where its accept loop and drain are
  // awaited.
  ApiServer server(net::http1::make_server_strand(executor), std::move(*listener), api->api,
                   std::move(tls), api_limits, std::move(api_loops));
  auto shutdown_requested = [&shutdown]() -> asio::awaitable<int> {
    const int number = co_await shutdown.wait();
    co_return number;
  };
  auto ingress_exit = [&]() -> asio::awaitable<std::string> {
    if (embedded) co_return co_await embedded->exited();
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return std::string();
  };
  // Whichever of the accept loop (which also reaps ended connection tasks),
  // the signals and the ingress's end comes first; none has priority.
  auto first = co_await async::first_of(server.accept_loop(),
                                        async::first_of(shutdown_requested(), ingress_exit()));
  // Whatever began the stop, a signal from now on is absorbed.
  shutdown.stopping();
  if (first.index() == 0) {
    // The loop ends by itself only on an accept failure: no drain, and the
    // connections and the ingress are aborted.
    server.abort_all();
    auto& failure = std::get<0>(first);
    std::string why = failure ? std::string("accept loop ended") : failure.error();
    QOR_WARN(kLogTarget, "qor-apiserver stopping", {"reason", "accept loop ended"}, {"error", why});
    co_await stop_api(*api);
    Out out = ended(std::move(why));
    co_return out;
  }
  std::optional<std::string> exit_reason;
  if (auto& other = std::get<1>(first); other.index() == 1) {
    exit_reason = std::get<1>(other);
    QOR_WARN(kLogTarget, "qor-apiserver stopping", {"reason", "ingress ended"},
             {"error", *exit_reason});
  } else {
    QOR_INFO(kLogTarget, "qor-apiserver stopping", {"signal", signal_name(std::get<0>(other))});
  }

  co_await server.drain();
  std::optional<std::string> ingress_failure;
  if (embedded) {
    if (exit_reason) {
      embedded.reset();  // it has ended already
    } else if (auto stopped = co_await embedded->stop(); !stopped) {
      ingress_failure = stopped.error();
    }
  }
  // The ingress (whose agent API uses the environment service) has stopped:
  // the API's own tasks go last.
  co_await stop_api(*api);
  if (ingress_failure) {
    QOR_WARN(kLogTarget, "qor-apiserver stopped", {"error", *ingress_failure});
    Out out = ended(std::move(*ingress_failure));
    co_return out;
  }
  if (exit_reason) {
    QOR_WARN(kLogTarget, "qor-apiserver stopped", {"error", *exit_reason});
    Out out = ended(*exit_reason);
    co_return out;
  }
  QOR_INFO(kLogTarget, "qor-apiserver stopped");
  Out done;
  co_return done;
}

int run(int argc, char** argv) {
  // A log or client pipe whose reader went away must end in a write error,
  // not in the death of the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Memory taken by bursts goes back to the system once they are over.
  ::qor::process::allocator::apply();
  const ::qor::process::allocator::Trimmer trimmer(::qor::process::allocator::kTrimInterval);

  std::vector<std::string> args(argv, argv + argc);
  const unsigned workers = std::max(2u, usable_cores());
  // The data plane's loops, one thread each: a client connection of the
  // embedded ingress, its relay stream and its pooled backend connection
  // stay on one of them. Declared before the shared runtime so that they
  // outlive everything it still holds.
  std::shared_ptr<async::Workers> loops;
  std::unique_ptr<asio::io_context> runtime;
  try {
    loops = std::make_shared<async::Workers>(workers);
    runtime = std::make_unique<asio::io_context>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }

  auto strand = asio::make_strand(runtime->get_executor());
  loops->start();
  // main owns the process's task: it waits for its future below.
  auto result = async::start_operation(
      strand, main_task(std::move(args), runtime->get_executor(), loops), asio::use_future);

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&runtime] { runtime->run(); });

  std::expected<void, TaskFailure> outcome;
  try {
    outcome = result.get();
  } catch (...) {
    // The process's failure, printed below as its reason to exit.
    outcome = std::unexpected(
        TaskFailure{StartupError{async::describe_failure(std::current_exception())}, true});
  }
  runtime->stop();
  for (auto& t : threads) t.join();
  // What is still queued on the loops goes while the shared runtime it may
  // use still exists; what the runtime still holds goes with it below.
  loops->stop();
  loops->shutdown();

  if (!outcome) {
    const std::string lines = render(outcome.error().error);
    std::fputs(lines.c_str(), stderr);
    std::fflush(stderr);
    // Whatever the build, a failed start-up ends here with its message and
    // status 1; that each message has its row in the operator's table is the
    // business of the tests that reach it.
    return 1;
  }
  return 0;
}

}  // namespace qor::apiserver::process

// The session task of one accepted session channel: waits for the terminal
// and shell requests, sets the backend terminal up under the terminal
// deadline (the connect timeout, counted from the shell request), relays
// until either side ends, disconnects the backend, and reports a failure to
// the user as one standard-error line, exit status 1, EOF and close.

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "agent/api/managed.hpp"
#include "async/deadline.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/ssh/backend_terminal.hpp"
#include "ingress/ssh/session.hpp"
#include "ingress/ssh/terminal_relay.hpp"
#include "observability/log.hpp"

namespace qor::ingress::ssh {

namespace asio = boost::asio;
using ::qor::agent_api::request::RequestContext;

namespace {

using Outcome = std::expected<void, Error>;

// The user's channel as the terminal relay sees it.
class ChannelUser final : public UserChannel {
 public:
  explicit ChannelUser(const SessionChannel& channel) : channel_(channel) {}

  asio::awaitable<std::optional<UserEvent>> next_event() override {
    auto event = co_await channel_.events.next();
    if (!event) co_return std::nullopt;
    co_return as_user_event(std::move(*event));
  }
  bool try_next_event(std::optional<UserEvent>& out) override {
    std::optional<ChannelEvent> event;
    if (!channel_.events.try_next(event)) return false;
    out.reset();
    if (event) out = as_user_event(std::move(*event));
    return true;
  }
  static UserEvent as_user_event(ChannelEvent event) {
    UserEvent out;
    if (auto* data = std::get_if<event::Data>(&event)) {
      out.kind = UserEvent::Kind::Data;
      out.bytes = std::move(data->bytes);
    } else if (std::holds_alternative<event::Eof>(event)) {
      out.kind = UserEvent::Kind::Eof;
    } else if (std::holds_alternative<event::Close>(event)) {
      out.kind = UserEvent::Kind::Close;
    } else if (auto* signal = std::get_if<event::Signal>(&event)) {
      out.kind = UserEvent::Kind::Signal;
      out.bytes = std::move(signal->name);
    } else if (auto* change = std::get_if<event::WindowChange>(&event)) {
      out.kind = UserEvent::Kind::WindowChange;
      out.columns = change->col_width;
      out.rows = change->row_height;
      out.pixel_width = change->pix_width;
      out.pixel_height = change->pix_height;
    }
    return out;
  }
  asio::awaitable<std::expected<void, std::string>> data(std::string bytes) override {
    auto pending = channel_.writer.write(std::move(bytes));
    auto sent = co_await std::move(pending);
    co_return text_of(std::move(sent));
  }
  // The server library sends extended data as standard error only.
  asio::awaitable<std::expected<void, std::string>> extended_data(std::uint32_t,
                                                                  std::string_view bytes) override {
    auto pending = channel_.writer.write_stderr(std::string(bytes));
    auto sent = co_await std::move(pending);
    co_return text_of(std::move(sent));
  }
  asio::awaitable<std::expected<void, std::string>> eof() override {
    auto pending = channel_.writer.eof();
    auto sent = co_await std::move(pending);
    co_return text_of(std::move(sent));
  }
  asio::awaitable<std::expected<void, std::string>> close() override {
    auto pending = channel_.writer.close();
    auto sent = co_await std::move(pending);
    co_return text_of(std::move(sent));
  }
  asio::awaitable<std::expected<void, std::string>> exit_status(std::uint32_t status) override {
    auto pending = channel_.writer.exit_status(status);
    auto sent = co_await std::move(pending);
    co_return text_of(std::move(sent));
  }
  asio::awaitable<std::expected<void, std::string>> exit_signal(std::string signal, bool core,
                                                                std::string message,
                                                                std::string language) override {
    auto pending = channel_.writer.exit_signal(std::move(signal), core, std::move(message),
                                               std::move(language));
    auto sent = co_await std::move(pending);
    co_return text_of(std::move(sent));
  }

 private:
  static std::expected<void, std::string> text_of(std::expected<void, Error> sent) {
    if (sent) return {};
    return std::unexpected(sent.error().text());
  }

  const SessionChannel& channel_;
};

// The first terminal request, once a shell request follows it; nothing when
// the channel ended first.
asio::awaitable<std::optional<PtyRequest>> wait_for_shell(const EventStream& events) {
  std::optional<PtyRequest> pty;
  for (;;) {
    auto event = co_await events.next();
    if (!event || std::holds_alternative<event::Eof>(*event) ||
        std::holds_alternative<event::Close>(*event))
      co_return std::nullopt;
    if (auto* request = std::get_if<event::TerminalRequest>(&*event)) {
      if (!pty) pty = std::move(request->pty);
    } else if (std::holds_alternative<event::ShellRequest>(*event) && pty) {
      co_return pty;
    }
  }
}

// The template must declare the SSH service before anything is shown.
asio::awaitable<Outcome> check_template(const agent::AgentApi& api,
                                        const BindingSessionTarget& binding,
                                        RequestContext& context) {
  const auto& scope = binding.scope;
  auto loaded = co_await async::before_deadline(
      api.managed().template_version(context, scope.tenant, scope.template_name, scope.version),
      context.deadline());
  if (!loaded) co_return Outcome(std::unexpected(Error::timeout()));
  auto& version = *loaded;
  if (!version) co_return Outcome(std::unexpected(Error::target(version.error().display())));
  auto selected = ::qor::agent_api::managed::ManagedService::select_service(
      *version, ::qor::agent::Protocol::Ssh, binding.port);
  if (!selected) co_return Outcome(std::unexpected(Error::invalid(selected.error().display())));
  co_return Outcome();
}

// The outcome of the terminal after the shell request.
asio::awaitable<Outcome> serve_terminal(const SessionStart& start, const PtyRequest& pty) {
  RequestContext context(start.settings->connect_timeout);
  const agent::AgentApi* api = start.agent_api.get();
  if (const auto* binding = std::get_if<BindingSessionTarget>(&start.target.form)) {
    if (api == nullptr) co_return Outcome(std::unexpected(Error::forbidden()));
    auto checked = co_await check_template(*api, *binding, context);
    if (!checked) co_return checked;
  }

  auto opening = terminal(start.target, start.channel.writer, start.ingress->streams(), api,
                          context, *start.settings, pty, start.threads);
  auto opened = co_await async::before_deadline(std::move(opening), context.deadline());
  if (!opened) co_return Outcome(std::unexpected(Error::timeout()));
  auto& backend = *opened;
  // The activation's own deadline error is the managed service's (Target
  // with its text), and a wake that ran out of the deadline is already the
  // time-out.
  if (!backend) co_return Outcome(std::unexpected(std::move(backend.error())));

  ChannelUser user(start.channel);
  auto relayed = co_await relay_terminal(user, **backend);
  (*backend)->disconnect("terminal closed");
  backend->reset();
  if (!relayed) co_return Outcome(std::unexpected(to_error(relayed.error())));
  co_return Outcome();
}

}  // namespace

asio::awaitable<void> run_session(SessionStart start) {
  auto pty = co_await wait_for_shell(start.channel.events);
  if (!pty) co_return;
  auto outcome = co_await serve_terminal(start, *pty);
  if (outcome) co_return;

  const Error& error = outcome.error();
  // The user reads the reason on the channel; the log keeps it for debugging.
  QOR_DEBUG(kLogTarget, "SSH terminal closed", {"error", error.display()});
  const auto& writer = start.channel.writer;
  // Each send's failure is ignored and does not stop the ones after it.
  auto report = writer.write_stderr("QOR: " + error.display() + "\r\n");
  (void)co_await std::move(report);
  (void)co_await writer.exit_status(1);
  (void)co_await writer.eof();
  (void)co_await writer.close();
}

}  // namespace qor::ingress::ssh

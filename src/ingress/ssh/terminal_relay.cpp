#include "ingress/ssh/terminal_relay.hpp"

#include <string>
#include <utility>
#include <variant>

#include "async/race.hpp"

namespace qor::ingress::ssh {

namespace asio = boost::asio;
using Result = std::expected<void, BackendFailure>;

namespace {

Result user_failure(std::expected<void, std::string> sent) {
  if (sent) return {};
  return std::unexpected(BackendFailure::protocol(std::move(sent.error())));
}

// An event taken while joining data, to be handled next: `event` empty
// means the end of the events.
template <class Event>
struct Held {
  bool present = false;
  std::optional<Event> event;
};

// The next event: the held one first, else the source's next.
template <class Event, class Source>
asio::awaitable<std::optional<Event>> next_of(Held<Event>& held, Source next) {
  if (held.present) {
    held.present = false;
    co_return std::move(held.event);
  }
  auto pending = next();
  co_return co_await std::move(pending);
}

// Appends to `bytes` the data events that are already waiting, up to
// kJoinedData bytes; events of `ignored_kind` in between are dropped (the
// direction drops them anyway), and the first other event (or the end) is
// held.
template <class Event, class Kind, class TryNext>
void join_waiting_data(std::string& bytes, Held<Event>& held, Kind data_kind, Kind ignored_kind,
                       TryNext try_next) {
  while (bytes.size() < kJoinedData) {
    std::optional<Event> more;
    if (!try_next(more)) return;
    if (more && more->kind == ignored_kind && ignored_kind != data_kind) continue;
    if (!more || more->kind != data_kind || bytes.size() + more->bytes.size() > kJoinedData) {
      held.present = true;
      held.event = std::move(more);
      return;
    }
    bytes += more->bytes;
  }
}

asio::awaitable<Result> user_to_backend(UserChannel& user, BackendSession& backend) {
  using Kind = UserEvent::Kind;
  Held<UserEvent> held;
  auto next = [&user] { return user.next_event(); };
  auto try_next = [&user](std::optional<UserEvent>& out) { return user.try_next_event(out); };
  for (;;) {
    auto event = co_await next_of(held, next);
    // The user's side is gone: nothing more goes to the backend.
    if (!event) co_return Result();
    std::expected<void, BackendFailure> sent;
    switch (event->kind) {
      case Kind::Data: {
        join_waiting_data(event->bytes, held, Kind::Data, Kind::Other, try_next);
        BackendCommand command = BackendCommand::data(std::move(event->bytes));
        auto pending = backend.send(std::move(command));
        sent = co_await std::move(pending);
      } break;
      case Kind::Eof: {
        BackendCommand command = BackendCommand::eof();
        auto pending = backend.send(std::move(command));
        sent = co_await std::move(pending);
      } break;
      case Kind::Close: {
        {
          BackendCommand command = BackendCommand::close();
          auto pending = backend.send(std::move(command));
          auto closed = co_await std::move(pending);
          co_return closed;
        }
      }
      case Kind::Signal: {
        BackendCommand command = BackendCommand::signal(std::move(event->bytes));
        auto pending = backend.send(std::move(command));
        sent = co_await std::move(pending);
      } break;
      case Kind::WindowChange: {
        BackendCommand command = BackendCommand::window_change(
            event->columns, event->rows, event->pixel_width, event->pixel_height);
        auto pending = backend.send(std::move(command));
        sent = co_await std::move(pending);
      } break;
      case Kind::Other:
        break;
    }
    if (!sent) co_return Result(std::unexpected(std::move(sent.error())));
  }
}

asio::awaitable<Result> backend_to_user(UserChannel& user, BackendSession& backend) {
  using Kind = BackendEvent::Kind;
  Held<BackendEvent> held;
  auto next = [&backend] { return backend.next_event(); };
  auto try_next = [&backend](std::optional<BackendEvent>& out) {
    return backend.try_next_event(out);
  };
  for (;;) {
    auto event = co_await next_of(held, next);
    if (!event) {
      // The backend session ended (its transport broke, or it disconnected).
      auto closed = co_await user.close();
      co_return user_failure(std::move(closed));
    }
    std::expected<void, std::string> sent;
    switch (event->kind) {
      case Kind::Data:
        // Nothing of the backend's is dropped: every other event is held.
        join_waiting_data(event->bytes, held, Kind::Data, Kind::Data, try_next);
        sent = co_await user.data(std::move(event->bytes));
        break;
      case Kind::ExtendedData:
        sent = co_await user.extended_data(event->code, event->bytes);
        break;
      case Kind::Eof:
        sent = co_await user.eof();
        break;
      case Kind::Close: {
        auto closed = co_await user.close();
        co_return user_failure(std::move(closed));
      }
      case Kind::ExitStatus:
        sent = co_await user.exit_status(event->code);
        break;
      case Kind::ExitSignal: {
        // Whether the exit signal got through is not examined.
        auto ignored =
            co_await user.exit_signal(std::move(event->text), event->core_dumped,
                                      std::move(event->message), std::move(event->language));
        (void)ignored;
        break;
      }
      case Kind::ShellRejected:
        co_return Result(std::unexpected(BackendFailure::target("backend rejected shell")));
    }
    if (!sent) co_return user_failure(std::move(sent));
  }
}

}  // namespace

asio::awaitable<Result> relay_terminal(UserChannel& user, BackendSession& backend) {
  auto race = async::first_of(user_to_backend(user, backend), backend_to_user(user, backend));
  auto ended = co_await std::move(race);
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return std::move(std::get<1>(ended));
}

}  // namespace qor::ingress::ssh

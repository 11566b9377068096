// The frontend link: frontend frames in, requests onto the request queue,
// frames from the output queue out, pings and the idle limit; and the log
// helpers of the bridge.

#include <boost/asio/this_coro.hpp>
#include <random>

#include "ingress/bridge/link.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;
namespace log = observability::log;
using nlohmann::json;
using Level = log::Level;

// --- Log helpers --------------------------------------------------------------

std::optional<std::string> log_field(std::optional<std::string_view> value) {
  // A value of exactly 256 bytes still passes. An empty string also passes and comes back as an
  // empty string, so only a missing, overlong or refused value yields nullopt.
  if (!value || value->size() > 256) return std::nullopt;
  for (char c : *value) {
    // Plain ASCII ranges keep the test independent of the locale. One byte outside the set, such
    // as a space, a quote, a newline or part of a UTF-8 sequence, drops the whole value; nothing
    // is trimmed or escaped.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(*value);
}

// The result points into `value`, so it must not outlive or be kept across a change to that
// object. A key that holds JSON null still gives a non-null pointer, which is why callers test the
// type as well.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> log_field(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // The explicit optional selects the other overload, which applies the length and character
  // rules. The string check above is what keeps get_ref from throwing on another JSON type.
  return log_field(std::optional<std::string_view>(value->get_ref<const std::string&>()));
}

void log_event(Level level, std::string_view target, const log::Span* span,
               std::string_view message, std::initializer_list<MaybeField> fields) {
  // Leaves before the field array is built, so an event nobody listens to costs little.
  if (!log::interested(level, target)) return;
  // The facade takes a braced list; the present fields are passed by count.
  std::array<log::Field, 12> f{log::Field{"", log::Value("")}, log::Field{"", log::Value("")},
                               log::Field{"", log::Value("")}, log::Field{"", log::Value("")},
                               log::Field{"", log::Value("")}, log::Field{"", log::Value("")},
                               log::Field{"", log::Value("")}, log::Field{"", log::Value("")},
                               log::Field{"", log::Value("")}, log::Field{"", log::Value("")},
                               log::Field{"", log::Value("")}, log::Field{"", log::Value("")}};
  std::size_t n = 0;
  for (const auto& field : fields) {
    // Present fields are packed to the front in their given order, and any beyond the twelfth are
    // dropped. When log_exit reports a transport failure that is not an I/O error and has no
    // protocol text, three of its six fields remain: winner, error_kind and transport_kind, so n
    // is 3.
    if (field.value && n < f.size()) f[n++] = log::Field{field.name, *field.value};
  }
  // Each case passes exactly the first n entries, so the empty placeholders behind them never
  // reach the log. The bound above keeps n at 12 or less, which makes the default case the one for
  // twelve fields.
  switch (n) {
    case 0:
      QOR_LOG_IN(span, level, target, message);
      break;
    case 1:
      QOR_LOG_IN(span, level, target, message, f[0]);
      break;
    case 2:
      QOR_LOG_IN(span, level, target, message, f[0], f[1]);
      break;
    case 3:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2]);
      break;
    case 4:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3]);
      break;
    case 5:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4]);
      break;
    case 6:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5]);
      break;
    case 7:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
      break;
    case 8:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]);
      break;
    case 9:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                 f[8]);
      break;
    case 10:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                 f[9]);
      break;
    case 11:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                 f[9], f[10]);
      break;
    default:
      QOR_LOG_IN(span, level, target, message, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                 f[9], f[10], f[11]);
      break;
  }
}

// A clean end is logged at Info with the winner alone. A failure is logged at Warn, with details
// that depend on which kind of error it carries.
void log_exit(std::string_view winner, const std::expected<void, FrontendError>& outcome,
              const log::Span* span) {
  constexpr std::string_view kMessage = "Vornix WebSocket exited before cleanup";
  if (outcome) {
    QOR_LOG_IN(span, Level::Info, kFrontendTarget, kMessage, {"winner", winner});
    return;
  }
  const FrontendError& e = outcome.error();
  const auto protocol = e.protocol_text();
  const auto transport = e.transport();
  std::optional<log::Value> kind, io_kind, os_code;
  // Declared outside the block below so that the text is still alive when log_event runs, even if
  // a log value only refers to it.
  std::string io_text;
  if (transport) {
    kind = log::Value(transport_kind(*transport));
    if (io_error(*transport)) {
      io_text = transport->message();
      io_kind = log::Value(io_text);
      // Only a system category value is an operating system error number; a number from another
      // category would mislead under the name os_code, so it is left out.
      if (transport->category() == boost::system::system_category()) {
        os_code = log::Value(static_cast<std::int32_t>(transport->value()));
      }
    }
  }
  log_event(Level::Warn, kFrontendTarget, span, kMessage,
            {{"winner", log::Value(winner)},
             {"error_kind", log::Value(e.exit_reason())},
             {"protocol_error", protocol ? std::optional<log::Value>(*protocol) : std::nullopt},
             {"transport_kind", kind},
             {"io_kind", io_kind},
             {"os_code", os_code}});
}

// --- Writing frames -----------------------------------------------------------

namespace {

// The timeout is tested first because closing the stream on expiry can also make the write report
// an error. Tested the other way round, that case would look like a transport failure and
// after_failed_write would go on to search for a close.
std::expected<void, FrontendError> write_failure(const WriteOutcome& outcome) {
  if (outcome.timed_out) return std::unexpected(FrontendError::timeout());
  return std::unexpected(FrontendError::transport(outcome.error));
}

// Whether the browser had closed: its close frame or the end of its stream
// is the next thing its reader finds (what came before it can no longer be
// answered), waiting for the reader until `until` at most.
asio::awaitable<bool> closed_by_peer(Side& frontend, Queues& queues, Clock::time_point until) {
  for (;;) {
    // Each receive frees the inbox's single slot and wakes the reader, so messages queued ahead of
    // a close are drained one by one until the close turns up. The inbox is looked at before the
    // deadline, so a close that has already arrived counts even when the time is up.
    if (auto in = frontend.inbox.try_receive()) {
      switch (in->kind) {
        case Inbound::Kind::Close:
        case Inbound::Kind::End:
          frontend.peer_closed = true;
          co_return true;
        case Inbound::Kind::Error:
          // A read error that does not mean the peer left settles the question: no close can
          // follow, as the reader ends after an error.
          if (!peer_departure(in->error)) co_return false;
          frontend.peer_closed = true;
          co_return true;
        default:
          // Continues the outer loop: text, binary and ping messages are thrown away here, without
          // an answer.
          continue;
      }
    }
    if (Clock::now() >= until || queues.stopped) co_return false;
    // This wake also fires for new output frames and for a stop, so waking proves nothing by
    // itself and the loop checks everything again.
    co_await queues.frontend_wake.wait(until);
  }
}

// A frontend write that failed on the transport (a ping, a pong, a frame):
// when the browser had already closed, the write only met the connection it
// left, and the link ends cleanly as that close asks; otherwise the failure
// stands.
asio::awaitable<std::expected<void, FrontendError>> after_failed_write(
    std::expected<void, FrontendError> failure, Side& frontend, Queues& queues,
    Clock::duration write_timeout) {
  // Success and every failure other than a transport one pass through unchanged. A timeout in
  // particular is not excused by a close that might be found later.
  if (failure || failure.error().kind() != FrontendError::Kind::Transport) co_return failure;
  // The search gets a full write timeout of its own, counted from the failure, so the link can
  // last that much longer after a failed write.
  const auto until = base::saturating_after(Clock::now(), write_timeout);
  auto asking = closed_by_peer(frontend, queues, until);
  if (auto closed = co_await std::move(asking); closed)
    co_return std::expected<void, FrontendError>();
  co_return failure;
}

}  // namespace

asio::awaitable<std::expected<void, FrontendError>> send_frame(const json& frame, WebSocket& ws,
                                                               Clock::duration write_timeout,
                                                               const log::Span* span) {
  // Checked before any byte is written, so a frame that cannot be encoded or is too long never
  // goes out in part. A text of exactly the limit is accepted.
  auto text = session::protocol::encode(frame);
  if (!text || text->size() > session::kFrameLimit) {
    co_return std::unexpected(FrontendError::protocol(ProtocolError::frame_limit()));
  }
  // The write only views `text`, which lives in this coroutine's frame and so stays valid until
  // the write has ended.
  auto written = co_await write_text(ws, *text, write_timeout);
  if (!written) co_return write_failure(written);
  const json* event = member(frame, "event");
  // Reached only after a successful write, so the event below never reports a frame that failed.
  // The level is tested here too, which spares the payload lookups when nobody listens.
  if (event && event->is_string() &&
      (*event == "chat.final" || *event == "chat.error" || *event == "chat.processing_status") &&
      log::interested(Level::Info, kFrontendTarget)) {
    // Stands in for a missing payload so that the lookups below need no null checks; they all come
    // back absent, and the event is then logged with its name alone.
    const json empty = json::object();
    const json* payload = member(frame, "payload");
    if (payload == nullptr) payload = &empty;
    const auto request_id = log_field(member(*payload, "request_id"));
    const auto session_id = log_field(member(*payload, "session_id"));
    std::optional<log::Value> complete, processing;
    // Only a real JSON boolean is reported. A string such as "true" or a number leaves the field
    // out.
    if (const json* c = member(*payload, "is_complete"); c && c->is_boolean()) {
      complete = log::Value(c->get<bool>());
    }
    if (const json* p = member(*payload, "is_processing"); p && p->is_boolean()) {
      processing = log::Value(p->get<bool>());
    }
    const std::string& name = event->get_ref<const std::string&>();
    log_event(Level::Info, kFrontendTarget, span, "Vornix terminal/status frame written",
              {{"event", log::Value(name)},
               {"request_id", request_id ? std::optional<log::Value>(*request_id) : std::nullopt},
               {"session_id", session_id ? std::optional<log::Value>(*session_id) : std::nullopt},
               {"is_complete", complete},
               {"is_processing", processing}});
  }
  co_return std::expected<void, FrontendError>();
}

// --- The frontend link --------------------------------------------------------

asio::awaitable<std::expected<void, FrontendError>> forward(std::shared_ptr<Side> frontend,
                                                            FrontendLimits limits,
                                                            std::shared_ptr<Queues> queues,
                                                            const log::Span* span) {
  using Out = std::expected<void, FrontendError>;
  // Starts the idle period when the link starts running, not when the Side was built.
  frontend->last_activity = Clock::now();
  auto next_tick = Clock::now();  // the first ping goes out at once
  std::minstd_rand rng(std::random_device{}());
  WebSocket& ws = *frontend->ws;
  for (;;) {
    // Tested at the start of each turn, so a stop lets the step in progress finish, then ends the
    // link cleanly with whatever is still queued left unhandled.
    if (queues->stopped) co_return Out();
    // A random starting point keeps one busy source from starving the other two. With first = 2
    // the turn tries the ping tick (2), then the inbox (0), then the output queue (1).
    const unsigned first = rng() % 3;
    bool handled = false;
    // A turn ends with the first source that had work. Since each write is awaited inside its
    // turn, this loop never has two writes under way on the WebSocket.
    for (unsigned k = 0; k < 3 && !handled; ++k) {
      switch ((first + k) % 3) {
        case 0: {
          auto in = frontend->inbox.try_receive();
          // Leaves only the switch, so the next source gets its chance in the same turn.
          if (!in) break;
          handled = true;
          switch (in->kind) {
            case Inbound::Kind::Text: {
              auto request = session::protocol::Request::parse(in->text);
              if (request) {
                // The link does not wait for room: if the driver has fallen behind by the queue's
                // whole capacity, the next request ends the link with an error.
                switch (queues->requests.try_send(std::move(*request))) {
                  case Queue<session::protocol::Request>::Sent::Ok:
                    break;
                  case Queue<session::protocol::Request>::Sent::Full:
                    co_return std::unexpected(FrontendError::request_queue_full());
                }
              } else {
                // A request that does not parse is answered with an error frame and the link goes
                // on; it ends only if that answer cannot be written.
                json answer = session::frontend::error_frame(in->text, request.error());
                in->text.clear();
                if (auto r = co_await send_frame(answer, ws, limits.write_timeout, span); !r) {
                  auto after =
                      after_failed_write(std::move(r), *frontend, *queues, limits.write_timeout);
                  co_return co_await std::move(after);
                }
              }
              break;
            }
            case Inbound::Kind::Binary:
              co_return std::unexpected(FrontendError::protocol(
                  ProtocolError::invalid("Vornix frontend requires text frames")));
            case Inbound::Kind::Ping: {
              auto written = co_await write_pong(ws, in->text, limits.write_timeout);
              if (!written) {
                auto after = after_failed_write(write_failure(written), *frontend, *queues,
                                                limits.write_timeout);
                co_return co_await std::move(after);
              }
              break;
            }
            case Inbound::Kind::Close:
            case Inbound::Kind::End:
              // Recorded on the shared Side so that its other holders can tell that the peer left,
              // which the successful result alone does not say.
              frontend->peer_closed = true;
              co_return Out();
            case Inbound::Kind::Error:
              if (peer_departure(in->error)) {
                frontend->peer_closed = true;
                co_return Out();
              }
              co_return std::unexpected(FrontendError::transport(in->error));
          }
          break;
        }
        case 1: {
          if (auto frame = queues->output.try_receive()) {
            handled = true;
            if (auto r = co_await send_frame(*frame, ws, limits.write_timeout, span); !r) {
              auto after =
                  after_failed_write(std::move(r), *frontend, *queues, limits.write_timeout);
              co_return co_await std::move(after);
            }
          } else if (queues->output.closed()) {
            // The driver closing its end without a stop counts as a failure of the link, not as a
            // clean end.
            co_return std::unexpected(FrontendError::output_closed());
          }
          break;
        }
        case 2: {
          const auto now = Clock::now();
          // Missed ticks are skipped, not made up for in a burst. With a 30 s interval, a tick due
          // at 0 s but handled at 70 s moves to 90 s and sends one ping. The interval must be
          // positive, or the loop that advances the tick would not end.
          if (now < next_tick) break;
          handled = true;
          while (next_tick <= now) next_tick += limits.ping_interval;
          // Idleness is judged only at ticks, so it can be noticed up to about one interval late.
          // With a 60 s limit, ticks every 25 s and the last frame at 0 s, the tick at 50 s passes
          // and the one at 75 s ends the link. The reader refreshes last_activity on every frame,
          // so a peer that merely answers pings stays connected.
          if (now - frontend->last_activity >= limits.idle_timeout) {
            co_return std::unexpected(FrontendError::timeout());
          }
          auto written = co_await write_ping(ws, limits.write_timeout);
          if (!written) {
            auto after = after_failed_write(write_failure(written), *frontend, *queues,
                                            limits.write_timeout);
            co_return co_await std::move(after);
          }
          break;
        }
      }
    }
    // Sleeps only after all three sources had nothing to do, and until the next ping at the
    // latest. A notify that came before the sleep makes it return at once.
    if (!handled) co_await queues->frontend_wake.wait(next_tick);
  }
}

}  // namespace qor::ingress::bridge

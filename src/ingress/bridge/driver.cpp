// The agent-server side of a bridge: acknowledgement, request writing,
// response routing, deadlines and pings.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <map>
#include <random>

#include "ingress/bridge/link.hpp"
#include "ingress/session/response.hpp"
#include "json/reader.hpp"

namespace qor::ingress::bridge {

namespace asio = boost::asio;
namespace log = observability::log;
using nlohmann::json;
using session::protocol::Request;
using Level = log::Level;

namespace {

constexpr std::string_view kHealthMethod = "health_check.get_conf";

// The answer given for a health check while the agent server says it is
// ready and owns its heartbeat.
json health_answer(std::string_view id) {
  json payload = json::object();
  payload["ok"] = true;
  payload["status"] = "AGENT_READY";
  payload["transport_ready"] = true;
  payload["control_ready"] = true;
  payload["runtime_warming"] = true;
  payload["agent_ready"] = true;
  payload["draining"] = false;
  payload["failed"] = false;
  payload["failed_reason"] = nullptr;
  payload["last_error"] = nullptr;
  payload["retrying"] = false;
  payload["capabilities"] = json{{"transport", true}, {"control", true}, {"execution", true}};
  return session::protocol::response_frame(id, std::move(payload));
}

// The JSON reader's class of a failure, as a data format reader names it.
std::string_view json_category(const qor::json::ParseError& error) {
  if (error.message().starts_with("EOF while parsing")) return "eof";
  return "syntax";
}

struct LastResponse {
  std::optional<std::string> request_id;
  std::int64_t sequence = 0;
  bool is_final = false;
};

std::string render(const std::optional<LastResponse>& last) {
  if (!last) return "None";
  return fmt::format("Some(request_id={}, sequence={}, is_final={})",
                     last->request_id ? *last->request_id : std::string("None"), last->sequence,
                     last->is_final);
}

void log_response_error(std::string_view phase, const json& value, const ProtocolError& error,
                        const log::Span* span) {
  if (!log::interested(Level::Warn, kDriverTarget)) return;
  const auto request_id = log_field(member(value, "request_id"));
  const auto session_id = log_field(member(value, "session_id"));
  const auto kind = log_field(member(value, "response_kind"));
  const auto status = log_field(member(value, "status"));
  std::optional<std::int64_t> sequence;
  if (const json* s = member(value, "sequence")) {
    if (s->is_number_integer() && !s->is_number_unsigned()) {
      sequence = s->get<std::int64_t>();
    } else if (s->is_number_unsigned() &&
               s->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      sequence = static_cast<std::int64_t>(s->get<std::uint64_t>());
    }
  }
  std::optional<bool> is_final;
  if (const json* f = member(value, "is_final"); f && f->is_boolean()) is_final = f->get<bool>();
  std::optional<bool> is_push;
  if (const json* m = member(value, "metadata")) {
    if (const json* p = member(*m, session::response::kPushMarker); p && p->is_boolean()) {
      is_push = p->get<bool>();
    }
  }
  bool result_is_object = false;
  if (const json* body = member(value, "body")) {
    if (const json* r = member(*body, "result")) result_is_object = r->is_object();
  }
  const std::string text = error.display();
  auto opt = [](const std::optional<std::string>& s) -> std::optional<log::Value> {
    if (!s) return std::nullopt;
    return log::Value(*s);
  };
  log_event(Level::Warn, kDriverTarget, span, "Vornix response rejected",
            {{"phase", log::Value(phase)},
             {"error", log::Value(text)},
             {"backend_request_id", opt(request_id)},
             {"session_id", opt(session_id)},
             {"response_kind", opt(kind)},
             {"status", opt(status)},
             {"sequence", sequence ? std::optional<log::Value>(*sequence) : std::nullopt},
             {"is_final", is_final ? std::optional<log::Value>(*is_final) : std::nullopt},
             {"is_push", is_push ? std::optional<log::Value>(*is_push) : std::nullopt},
             {"result_is_object", log::Value(result_is_object)}});
}

using Result = std::expected<void, DriverError>;

DriverError protocol_error(std::string_view message) {
  return DriverError::protocol(ProtocolError::invalid(message));
}

DriverError write_error(const WriteOutcome& outcome) {
  if (outcome.timed_out) return DriverError::timed_out();
  return DriverError::from(outcome.error);
}

std::shared_ptr<Side> make_side(const std::shared_ptr<AgentSocket>& backend,
                                const asio::any_io_executor& strand) {
  return std::make_shared<Side>(backend->ws, strand);
}

class Driver {
 public:
  Driver(async::TaskGroup& tasks, std::shared_ptr<AgentSocket> backend, session::Session table,
         DriverLimits limits, std::shared_ptr<Queues> queues, const log::Span* span,
         const asio::any_io_executor& strand)
      : tasks_(tasks),
        backend_(std::move(backend)),
        side_(make_side(backend_, strand)),
        table_(std::move(table)),
        limits_(limits),
        queues_(std::move(queues)),
        span_(span),
        strand_(strand),
        tick_period_(std::min(limits.ping_interval, limits.request_timeout)) {}

  ~Driver() {
    side_->stopped = true;
    side_->reader_wake.notify();
    queues_->output.close_sender();
  }

  asio::awaitable<Result> run() {
    start_reader(tasks_, strand_, side_, &queues_->driver_wake);
    const auto start = Clock::now();
    ack_start_ = start;
    side_->last_activity = start;
    last_ping_ = start;
    next_tick_ = start;  // the first tick fires at once
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
      if (queues_->stopped) co_return Result();
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return Result();
      const unsigned first = rng() % 3;
      bool handled = false;
      for (unsigned k = 0; k < 3 && !handled; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (!acknowledged_) break;
            if (auto request = queues_->requests.try_receive()) {
              handled = true;
              auto step = on_request(std::move(*request));
              if (auto r = co_await std::move(step); !r) co_return r;
            } else if (queues_->requests.closed()) {
              co_return Result();
            }
            break;
          case 1:
            if (auto in = side_->inbox.try_receive()) {
              handled = true;
              auto step = on_backend(std::move(*in));
              if (auto r = co_await std::move(step); !r) co_return r;
            }
            break;
          case 2:
            if (Clock::now() >= next_tick_) {
              handled = true;
              advance_tick();
              if (auto r = co_await on_tick(); !r) co_return r;
            }
            break;
        }
      }
      if (!handled) co_await queues_->driver_wake.wait(next_tick_);
    }
  }

 private:
  static bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  void advance_tick() {
    const auto now = Clock::now();
    // Missed ticks are skipped, not made up.
    while (next_tick_ <= now) next_tick_ += tick_period_;
  }

  // Puts a frame on the output queue, waiting at most the output-queue
  // timeout for room.
  asio::awaitable<Result> emit(json frame) {
    const auto until = base::saturating_after(Clock::now(), limits_.output_queue_timeout);
    for (;;) {
      if (!queues_->output.full()) {
        (void)queues_->output.try_send(std::move(frame));
        co_return Result();
      }
      if (Clock::now() >= until) co_return std::unexpected(DriverError::output_queue_full());
      if (queues_->stopped) co_return std::unexpected(DriverError::disconnected());
      co_await queues_->driver_wake.wait(until);
    }
  }

  asio::awaitable<Result> on_request(Request request) {
    const std::string id = request.id;
    if (local_health_ && request.method == kHealthMethod) {
      json answer = health_answer(id);
      co_return co_await emit(std::move(answer));
    }
    const bool timed = !request.is_stream;
    auto prepared = table_.submit(std::move(request));
    if (!prepared) {
      const auto& e = prepared.error();
      const std::string text = e.display();
      json refusal = session::protocol::error_response_frame(
          id, text,
          e.kind() == ProtocolError::Kind::Capacity ? "TOO_MANY_REQUESTS" : "BAD_REQUEST");
      co_return co_await emit(std::move(refusal));
    }
    const json& e2a = prepared->request;
    const json* backend_id = member(e2a, "request_id");
    if (timed) {
      if (backend_id == nullptr || !backend_id->is_string()) {
        co_return std::unexpected(protocol_error("missing prepared request ID"));
      }
      if (!representable(limits_.request_timeout)) {
        co_return std::unexpected(protocol_error("request deadline overflow"));
      }
      deadlines_[backend_id->get<std::string>()] =
          base::saturating_after(Clock::now(), limits_.request_timeout);
    }
    if (log::interested(Level::Info, kDriverTarget)) {
      const auto client = log_field(std::optional<std::string_view>(id));
      const auto backend = log_field(backend_id);
      const auto method = log_field(member(e2a, "method"));
      const auto session = log_field(member(e2a, "session_id"));
      auto opt = [](const std::optional<std::string>& s) -> std::optional<log::Value> {
        if (!s) return std::nullopt;
        return log::Value(*s);
      };
      log_event(Level::Info, kDriverTarget, span_, "Vornix request mapped before backend write",
                {{"client_request_id", opt(client)},
                 {"backend_request_id", opt(backend)},
                 {"method", opt(method)},
                 {"session_id", opt(session)},
                 {"timed", log::Value(timed)}});
    }
    auto text = session::protocol::encode(e2a);
    if (!text) co_return std::unexpected(DriverError::protocol(ProtocolError::frame_limit()));
    auto written = co_await write_text(*backend_->ws, *text, limits_.write_timeout);
    if (!written) co_return std::unexpected(write_error(written));
    if (prepared->local_frame) {
      json accepted = std::move(*prepared->local_frame);
      co_return co_await emit(std::move(accepted));
    }
    co_return Result();
  }

  asio::awaitable<Result> on_backend(Inbound in) {
    switch (in.kind) {
      case Inbound::Kind::Text:
        co_return co_await on_text(in.text);
      case Inbound::Kind::Binary:
        co_return std::unexpected(protocol_error("AgentServer requires text frames"));
      case Inbound::Kind::Ping: {
        auto written = co_await write_pong(*backend_->ws, in.text, limits_.write_timeout);
        if (!written) co_return std::unexpected(write_error(written));
        co_return Result();
      }
      case Inbound::Kind::Close: {
        const std::string last = render(last_response_);
        log_event(Level::Info, kDriverTarget, span_, "Vornix backend peer close received",
                  {{"close_code",
                    in.close_code ? std::optional<log::Value>(*in.close_code) : std::nullopt},
                   {"last_response", log::Value(last)},
                   {"pending", log::Value(table_.pending())}});
        co_return std::unexpected(DriverError::disconnected());
      }
      case Inbound::Kind::End: {
        const std::string last = render(last_response_);
        QOR_LOG_IN(span_, Level::Warn, kDriverTarget, "Vornix backend EOF", {"last_response", last},
                   {"pending", table_.pending()});
        co_return std::unexpected(DriverError::disconnected());
      }
      case Inbound::Kind::Error: {
        const std::string last = render(last_response_);
        QOR_LOG_IN(span_, Level::Warn, kDriverTarget, "Vornix backend read failed",
                   {"last_response", last}, {"pending", table_.pending()});
        co_return std::unexpected(DriverError::from(in.error));
      }
    }
    co_return Result();
  }

  asio::awaitable<Result> on_text(const std::string& text) {
    if (text.size() > session::kFrameLimit) {
      co_return std::unexpected(DriverError::protocol(ProtocolError::frame_limit()));
    }
    auto value = qor::json::parse_value(text);
    if (!value) {
      const auto& e = value.error();
      QOR_LOG_IN(span_, Level::Warn, kDriverTarget, "Vornix backend JSON decode failed",
                 {"json_category", json_category(e)}, {"line", e.line()}, {"column", e.column()});
      co_return std::unexpected(protocol_error("invalid AgentServer JSON"));
    }
    const json* type = member(*value, "type");
    const json* event = member(*value, "event");
    if (type && type->is_string() && *type == "event" && event && event->is_string() &&
        *event == "connection.ack") {
      co_return co_await on_ack(*value);
    }
    if (!acknowledged_)
      co_return std::unexpected(protocol_error("AgentServer connection ACK required"));
    co_return co_await on_response(text, *value);
  }

  asio::awaitable<Result> on_ack(const json& value) {
    const json* payload = member(value, "payload");
    if (payload == nullptr || !payload->is_object()) {
      co_return std::unexpected(protocol_error("invalid AgentServer connection ACK"));
    }
    const json* status = member(*payload, "status");
    const json* owner = member(*payload, "heartbeat_job_owner");
    local_health_ = status && status->is_string() && *status == "ready" && owner &&
                    owner->is_string() && *owner == "agentserver" &&
                    !payload->contains("readiness");
    acknowledged_ = true;
    json forwarded = session::protocol::event_frame("connection.ack", *payload);
    co_return co_await emit(std::move(forwarded));
  }

  asio::awaitable<Result> on_response(const std::string& text, const json& value) {
    auto response = session::response::Response::parse(text);
    if (!response) {
      log_response_error("response_parse", value, response.error(), span_);
      co_return std::unexpected(DriverError::protocol(response.error()));
    }
    last_response_ = LastResponse{
        log_field(response->request_id ? std::optional<std::string_view>(*response->request_id)
                                       : std::nullopt),
        response->sequence, response->is_final};
    auto frame = table_.receive(*response);
    if (!frame) {
      log_response_error("response_projection", value, frame.error(), span_);
      co_return std::unexpected(DriverError::protocol(frame.error()));
    }
    if (!response->is_push() && response->is_final && response->request_id) {
      deadlines_.erase(*response->request_id);
    }
    const bool projected = frame->has_value();
    if (projected) {
      json projected_frame = std::move(**frame);
      auto sent = co_await emit(std::move(projected_frame));
      if (!sent) {
        const std::string text_error = sent.error().display();
        const std::string last = render(last_response_);
        QOR_LOG_IN(span_, Level::Warn, kDriverTarget, "Vornix output enqueue failed",
                   {"error", text_error}, {"last_response", last});
        co_return sent;
      }
    }
    if (response->is_final) {
      const std::string last = render(last_response_);
      QOR_LOG_IN(span_, Level::Info, kDriverTarget, "Vornix terminal response handled",
                 {"last_response", last}, {"projected", projected},
                 {"is_push", response->is_push()}, {"pending", table_.pending()});
    }
    co_return Result();
  }

  asio::awaitable<Result> on_tick() {
    const auto now = Clock::now();
    if (!acknowledged_ && now - ack_start_ >= limits_.idle_timeout) {
      co_return std::unexpected(DriverError::timed_out());
    }
    if (now - side_->last_activity >= limits_.idle_timeout) {
      co_return std::unexpected(DriverError::timed_out());
    }
    std::vector<std::string> expired;
    for (const auto& [id, deadline] : deadlines_) {
      if (deadline <= now) expired.push_back(id);
    }
    for (const auto& id : expired) {
      deadlines_.erase(id);
      if (auto frame = table_.timeout(id)) {
        json answer = std::move(*frame);
        if (auto r = co_await emit(std::move(answer)); !r) co_return r;
      }
    }
    if (now - last_ping_ >= limits_.ping_interval) {
      auto written = co_await write_ping(*backend_->ws, limits_.write_timeout);
      if (!written) co_return std::unexpected(write_error(written));
      last_ping_ = Clock::now();
    }
    co_return Result();
  }

  async::TaskGroup& tasks_;  // the bridge's, where the reader runs
  std::shared_ptr<AgentSocket> backend_;
  std::shared_ptr<Side> side_;
  session::Session table_;
  DriverLimits limits_;
  std::shared_ptr<Queues> queues_;
  const log::Span* span_;
  asio::any_io_executor strand_;
  Clock::duration tick_period_;
  std::map<std::string, Clock::time_point> deadlines_;
  bool acknowledged_ = false;
  bool local_health_ = false;
  Clock::time_point ack_start_;
  Clock::time_point last_ping_;
  Clock::time_point next_tick_;
  std::optional<LastResponse> last_response_;
};

bool limits_valid(const DriverLimits& limits, const AgentSocket& backend) {
  for (auto d : {limits.write_timeout, limits.output_queue_timeout, limits.idle_timeout,
                 limits.ping_interval, limits.request_timeout}) {
    if (!representable(d)) return false;
  }
  if (limits.ping_interval >= limits.idle_timeout) return false;
  return backend.max_message != 0 && backend.max_message <= kMaxMessageBytes &&
         backend.max_frame != 0 && backend.max_frame <= kMaxFrameBytes &&
         backend.max_write_buffer <= kMaxWriteBufferBytes;
}

}  // namespace

asio::awaitable<std::expected<void, DriverError>> run_driver(
    async::TaskGroup& tasks, std::shared_ptr<AgentSocket> backend, std::string user_id,
    DriverLimits limits, std::shared_ptr<Queues> queues, const log::Span* span) {
  if (!backend || !backend->ws || !limits_valid(limits, *backend)) {
    queues->output.close_sender();
    co_return std::unexpected(protocol_error("invalid Vornix driver limits"));
  }
  auto table = session::Session::create(std::move(user_id), limits.session);
  if (!table) {
    queues->output.close_sender();
    co_return std::unexpected(DriverError::protocol(table.error()));
  }
  Driver driver(tasks, std::move(backend), std::move(*table), limits, std::move(queues), span,
                co_await asio::this_coro::executor);
  co_return co_await driver.run();
}

}  // namespace qor::ingress::bridge

#include "ingress/files/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "async/deadline.hpp"
#include "async/event.hpp"
#include "async/mutex.hpp"
#include "async/on_strand.hpp"
#include "async/race.hpp"
#include "base/ascii.hpp"
#include "core/unicode.hpp"
#include "ingress/files/execd_access.hpp"
#include "ingress/files/execd_request.hpp"
#include "ingress/files/query.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "net/http1/client_connection.hpp"
#include "transport/request.hpp"

namespace qor::ingress::files {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Bytes read from the stream at a time: a whole largest answer body.
constexpr std::size_t kReadChunk = 64 * 1024;
// A body up to this size leaves in the same write as the head.
constexpr std::size_t kInlineBody = 16 * 1024;
// Idle exec-daemon connections one handle keeps: its reads run one after
// the other, so one is the rule; concurrent reads may leave a few.
constexpr std::size_t kIdleKept = 2;

template <class T>
using Result = std::expected<T, ReadError>;

}  // namespace

// ---- The admission ----

// The outcome of authorizing and preparing the route, made once per handle.
// After that only `check` runs: it drains the route-change receiver and asks
// whether the route is still current; once revoked, revoked for good.
struct Admission {
  routing::RouteHandle route;
  std::mutex mutex;  // guards `changes`; never held across a wait
  routing::RouteChanges changes;
  std::atomic<bool> revoked{false};

  Admission(routing::RouteHandle r, routing::RouteChanges c)
      : route(std::move(r)), changes(std::move(c)) {}

  Result<void> check(const ExecdIngress& ingress) {
    if (revoked.load(std::memory_order_acquire)) return std::unexpected(ReadError::Revoked);
    {
      std::lock_guard lock(mutex);
      while (auto received = changes.try_recv()) {
        if (const auto* change = std::get_if<routing::RouteChange>(&*received)) {
          if (change->key == route.target.instance_id) return revoke();
          continue;
        }
        // Lagged behind or closed: a change of ours may have been missed.
        return revoke();
      }
    }
    if (!ingress.route_is_current(route)) return revoke();
    return {};
  }

  Result<void> revoke() {
    revoked.store(true, std::memory_order_release);
    return std::unexpected(ReadError::Revoked);
  }
};

struct Files::State {
  std::shared_ptr<const ExecdIngress> ingress;
  Clock::time_point deadline;
  std::string tenant;
  std::string environment;

  // The once-cell: filled by the first attempt that completes; later callers
  // wait on the mutex for that attempt and then share its outcome.
  async::AsyncMutex admission_mutex;
  std::optional<Result<std::shared_ptr<Admission>>> admission;
  // Set once `admission` is filled; it never changes after.
  std::atomic<bool> admitted{false};

  asio::awaitable<Result<std::shared_ptr<Admission>>> admit(const ExecdAccess& access);
  asio::awaitable<Result<std::shared_ptr<Admission>>> admission_for(const ExecdAccess& access);
  asio::awaitable<Result<std::string>> exchange(const ExecdAccess& access, std::string method,
                                                std::string target, std::string_view body,
                                                std::optional<ByteRange> range, std::size_t limit,
                                                bool repeatable);

  // Exec-daemon connections (each over its own relay stream) that finished
  // their last exchange cleanly and may carry the next request, newest last.
  // Dropping one ends its relay stream in both directions.
  std::mutex idle_mutex;
  std::vector<std::unique_ptr<net::stream::ByteStream>> idle;

  // The newest kept connection whose relay connection still takes streams;
  // those on a relay connection going away meanwhile are let go (they end
  // cleanly), so that the relay can close it.
  std::unique_ptr<net::stream::ByteStream> take_idle() {
    std::vector<std::unique_ptr<net::stream::ByteStream>> stale;
    std::lock_guard lock(idle_mutex);
    while (!idle.empty()) {
      auto stream = std::move(idle.back());
      idle.pop_back();
      if (stream->can_carry_more()) return stream;
      stale.push_back(std::move(stream));
    }
    return nullptr;
  }
  // Where the newest kept connection's relay stream runs, when there is
  // one: the next repeatable read most likely goes over it.
  std::optional<asio::any_io_executor> idle_home() {
    std::lock_guard lock(idle_mutex);
    if (idle.empty()) return std::nullopt;
    return idle.back()->home();
  }
  void keep_idle(std::unique_ptr<net::stream::ByteStream> stream) {
    std::unique_ptr<net::stream::ByteStream> surplus;
    std::lock_guard lock(idle_mutex);
    if (idle.size() >= kIdleKept) {
      surplus = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(stream));
  }
};

asio::awaitable<Result<std::shared_ptr<Admission>>> Files::State::admit(const ExecdAccess& access) {
  using Out = Result<std::shared_ptr<Admission>>;
  std::string asked_tenant = tenant;
  std::string asked_environment = environment;
  auto authorizing =
      access.directory()->authorize(std::move(asked_tenant), std::move(asked_environment));
  auto authorized = co_await std::move(authorizing);
  if (!authorized) co_return Out(std::unexpected(authorized.error()));
  std::string no_request_id;
  std::string resolved_environment = environment;
  auto resolving = ingress->resolve_route(std::move(no_request_id), std::move(resolved_environment),
                                          access.port());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Out(std::unexpected(ReadError::Route));
  if (resolved->tenant_id != tenant) co_return Out(std::unexpected(ReadError::NotFound));
  std::string preparing_tenant = tenant;
  auto preparing = ingress->prepare_route(std::move(*resolved), std::move(preparing_tenant));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return Out(std::unexpected(ReadError::Route));
  auto admission =
      std::make_shared<Admission>(std::move(*prepared), ingress->subscribe_route_changes());
  if (auto checked = admission->check(*ingress); !checked)
    co_return Out(std::unexpected(checked.error()));
  co_return Out(std::move(admission));
}

asio::awaitable<Result<std::shared_ptr<Admission>>> Files::State::admission_for(
    const ExecdAccess& access) {
  auto locking = admission_mutex.lock();
  auto guard = co_await std::move(locking);
  if (!admission) {
    auto admitting = admit(access);
    auto made = co_await std::move(admitting);
    admission = std::move(made);
    admitted.store(true, std::memory_order_release);
  }
  co_return *admission;
}

namespace {

using net::http1::ClientConnection;

// Answers are read 64 KiB at a time, a whole largest answer body.
ClientConnection::Options connection_options() {
  ClientConnection::Options options;
  options.min_read = kReadChunk;
  options.max_read = kReadChunk;
  return options;
}

// The final head; Protocol on a transport, framing or early-end failure.
asio::awaitable<Result<void>> answer_head(ClientConnection& conn) {
  auto reading = conn.read_head();
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(ReadError::Protocol);
  co_return Result<void>{};
}

// The whole body, refusing more than `limit` bytes (`over` then).
asio::awaitable<Result<std::string>> answer_body(ClientConnection& conn, std::size_t limit,
                                                 ReadError over) {
  auto reading = conn.read_body_whole(limit);
  auto read = co_await std::move(reading);
  if (read) co_return std::move(*read);
  if (read.error().kind == net::http1::ConnectionFailure::Kind::Framing &&
      read.error().code == bhttp::error::body_limit)
    co_return std::unexpected(over);
  co_return std::unexpected(ReadError::Protocol);
}

// What one exchange over a connection gave, and what it left of the
// connection.
struct Conversation {
  Result<std::string> answer = std::unexpected(ReadError::Protocol);
  // The request went out whole and the answer was read whole and framed:
  // the connection can carry the next request.
  bool reusable = false;
  // Nothing of an answer arrived before the connection failed or ended.
  bool unanswered = false;
};

// Sends `body` after the head already sent; reports whether it all went.
asio::awaitable<bool> send_body(ClientConnection& conn, std::string_view body) {
  auto carrying = conn.write_body(body);
  auto carried = co_await std::move(carrying);
  co_return carried.has_value();
}

// One exchange over an open stream. A large body is sent while the answer
// is awaited: a daemon that answers early (a 404 before it read the body)
// and stops reading has its answer judged at once, instead of the write
// waiting for a window that never opens.
asio::awaitable<Conversation> converse(net::stream::ByteStream& stream, std::string wire,
                                       std::string_view body, std::optional<ByteRange> range,
                                       std::size_t limit) {
  Conversation out;
  ClientConnection conn(stream, connection_options());
  const net::http1::BodyFraming framing{.length = body.size()};
  conn.begin(framing, false);
  bool sent_whole = false;
  Result<void> head_read = std::unexpected(ReadError::Protocol);
  if (body.size() <= kInlineBody) {
    auto sending = conn.send_head(wire, body);
    auto sent = co_await std::move(sending);
    sent_whole = sent.has_value();
    // A failed send may still leave an answer to read (the daemon answered
    // and closed): it is judged like any other.
    auto reading = answer_head(conn);
    head_read = co_await std::move(reading);
  } else {
    auto sending = conn.send_head(wire);
    auto sent = co_await std::move(sending);
    if (sent) {
      auto carrying = send_body(conn, body);
      auto reading = answer_head(conn);
      auto raced = co_await async::first_of(std::move(carrying), std::move(reading));
      if (raced.index() == 0) {
        sent_whole = std::get<0>(raced);
        auto rest = answer_head(conn);
        head_read = co_await std::move(rest);
      } else {
        // Answered before the body was taken: the rest is not sent.
        head_read = std::move(std::get<1>(raced));
      }
    } else {
      auto reading = answer_head(conn);
      head_read = co_await std::move(reading);
    }
  }
  if (!head_read) {
    out.unanswered = !conn.answer_started();
    out.answer = std::unexpected(head_read.error());
    co_return out;
  }
  const auto& head = conn.reader().get();
  const unsigned status = head.result_int();
  Result<std::string> judged = std::unexpected(ReadError::Protocol);
  bool accepted = false;
  if (status == 404) {
    judged = std::unexpected(ReadError::NotFound);
  } else if (status == 200) {
    accepted = !range;
  } else if (status == 206 && range) {
    auto it = head.find(bhttp::field::content_range);
    if (it != head.end()) {
      const std::string_view value(it->value().data(), it->value().size());
      const std::string expected =
          fmt::format("bytes {}-{}/{}", range->first, range->last, range->total);
      accepted = base::visible_ascii(value) && value == expected;
    }
  }
  const ReadError over = range ? ReadError::Protocol : ReadError::TooLarge;
  const auto length = conn.reader().content_length();
  if (accepted && length && *length > limit) {
    judged = std::unexpected(over);
    accepted = false;
  }
  if (!accepted) {
    // The judged answer stands; a short body is still read off so that the
    // connection can carry the next request.
    if (status == 404 || (length && *length <= kReadChunk)) {
      auto skipping = answer_body(conn, kReadChunk, ReadError::Protocol);
      auto skipped = co_await std::move(skipping);
      out.reusable = skipped.has_value() && sent_whole && conn.reusable();
    }
    out.answer = std::move(judged);
    co_return out;
  }
  auto reading_body = answer_body(conn, limit, over);
  out.answer = co_await std::move(reading_body);
  out.reusable = out.answer.has_value() && sent_whole && conn.reusable();
  co_return out;
}

// Ends one exchange early without a second task beside it: the handle's
// deadline (a timer) or the stream's route cancellation (an event) closes the
// stream, which ends its pending read or write, and the exchange reports
// why. Disarmed before the stream is kept or dropped, so that nothing closes
// a stream once its exchange is over. The event may fire on any thread.
class ExchangeWatch {
 public:
  ExchangeWatch(const asio::any_io_executor& executor,
                std::chrono::steady_clock::time_point deadline)
      : timer_(executor, deadline) {}

  // Armed on `stream` until disarm(), which runs before the stream goes.
  static std::shared_ptr<ExchangeWatch> arm(net::stream::ByteStream& stream,
                                            const asio::any_io_executor& executor,
                                            std::chrono::steady_clock::time_point deadline) {
    auto watch = std::make_shared<ExchangeWatch>(executor, deadline);
    watch->stream_ = &stream;
    watch->timer_.async_wait([watch](boost::system::error_code ec) {
      if (!ec) watch->fire(ReadError::Timeout);
    });
    watch->cancelled_ = stream.route_cancelled();
    if (watch->cancelled_) {
      std::weak_ptr<ExchangeWatch> weak = watch;
      watch->subscription_ = watch->cancelled_->subscribe([weak] {
        if (auto w = weak.lock()) w->fire(ReadError::Revoked);
      });
    }
    return watch;
  }

  // Why the exchange was ended early, if it was. Nothing closes the stream
  // after this returns; a second call only asks again.
  std::optional<ReadError> disarm() {
    timer_.cancel();
    if (cancelled_) cancelled_->unsubscribe(subscription_);
    std::lock_guard lock(mutex_);
    stream_ = nullptr;
    return fired_;
  }

 private:
  void fire(ReadError why) {
    std::lock_guard lock(mutex_);
    if (stream_ == nullptr || fired_) return;
    fired_ = why;
    stream_->close();
  }

  asio::steady_timer timer_;
  std::shared_ptr<async::Event> cancelled_;
  std::uint64_t subscription_ = 0;
  std::mutex mutex_;
  net::stream::ByteStream* stream_ = nullptr;  // while armed
  std::optional<ReadError> fired_;
};

}  // namespace

asio::awaitable<Result<std::string>> Files::State::exchange(const ExecdAccess& access,
                                                            std::string method, std::string target,
                                                            std::string_view body,
                                                            std::optional<ByteRange> range,
                                                            std::size_t limit, bool repeatable) {
  // The admission is made once per handle; while it is made, its steps race
  // the deadline. After that an exchange runs no race: its watch ends it.
  std::shared_ptr<Admission> admitted_route;
  if (admitted.load(std::memory_order_acquire)) {
    if (!*admission) co_return std::unexpected(admission->error());
    admitted_route = **admission;
  } else {
    auto admitting = admission_for(access);
    auto made = co_await async::before_deadline(std::move(admitting), deadline);
    if (!made) co_return std::unexpected(ReadError::Timeout);
    if (!*made) co_return std::unexpected(made->error());
    admitted_route = std::move(**made);
  }
  if (auto checked = admitted_route->check(*ingress); !checked)
    co_return std::unexpected(checked.error());

  const std::string request_id = transport::new_uuid_v4();
  if (admitted_route->route.tenant_id != tenant) co_return std::unexpected(ReadError::NotFound);
  auto wire =
      execd_request_head(access.token().expose(), method, target, request_id, body.size(), range);
  if (!wire) co_return std::unexpected(ReadError::Runtime);

  // A request that is safe to repeat may go over a kept connection: when
  // that connection turns out to have ended before any answer came (the
  // daemon let it go while it was idle), the request is sent once more on a
  // fresh one. Any other request takes a fresh connection.
  const auto executor = co_await asio::this_coro::executor;
  Result<std::string> result = std::unexpected(ReadError::Protocol);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<net::stream::ByteStream> stream =
        repeatable && attempt == 0 ? take_idle() : nullptr;
    const bool reused = stream != nullptr;
    if (!stream) {
      routing::RouteHandle route = admitted_route->route;
      route.target.request_id = request_id;
      auto opening = ingress->open_current_stream(std::move(route));
      auto opened = co_await async::before_deadline(std::move(opening), deadline);
      if (!opened) co_return std::unexpected(ReadError::Timeout);
      if (!*opened) co_return std::unexpected(ReadError::Route);
      stream = std::move(**opened);
      if (auto checked = admitted_route->check(*ingress); !checked)
        co_return std::unexpected(checked.error());
    }
    auto watch = ExchangeWatch::arm(*stream, executor, deadline);
    // Also disarmed when the frame goes mid-exchange (its loop shutting
    // down), before the stream it points at.
    const std::unique_ptr<ExchangeWatch, void (*)(ExchangeWatch*)> disarm_at_exit(
        watch.get(), [](ExchangeWatch* w) { w->disarm(); });
    auto talk = converse(*stream, *wire, body, range, limit);
    Conversation done = co_await std::move(talk);
    if (auto ended = watch->disarm()) {
      // The route's end outranks the deadline's; either way the stream was
      // closed mid-exchange and goes.
      if (auto checked = admitted_route->check(*ingress); !checked)
        co_return std::unexpected(checked.error());
      co_return std::unexpected(*ended);
    }
    if (reused && done.unanswered && attempt == 0) continue;
    result = std::move(done.answer);
    if (done.reusable && stream->can_carry_more()) keep_idle(std::move(stream));
    break;
  }
  // Whatever was read, a route that changed meanwhile wins.
  if (auto checked = admitted_route->check(*ingress); !checked)
    co_return std::unexpected(checked.error());
  co_return result;
}

namespace {

// The exchange, with the handle and the access it uses held while it runs.
asio::awaitable<Result<std::string>> exchange_held(std::shared_ptr<Files::State> state,
                                                   std::shared_ptr<const ExecdAccess> access,
                                                   std::string method, std::string target,
                                                   std::string_view body,
                                                   std::optional<ByteRange> range,
                                                   std::size_t limit, bool repeatable) {
  auto work = state->exchange(*access, std::move(method), std::move(target), body, range, limit,
                              repeatable);
  co_return co_await std::move(work);
}

// Runs `op` on `home`, a relay stream's strand, unless the caller runs
// there already (or there is none, or it is a worker loop's own executor,
// which the stream reaches from elsewhere with hand-offs of its own). The
// caller's cancellation reaches `op`.
template <class T>
asio::awaitable<T> at_home(std::optional<asio::any_io_executor> home, asio::awaitable<T> op) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  const auto executor = co_await asio::this_coro::executor;
  if (home && executor != *home) {
    if (const auto* strand = home->target<IoStrand>()) {
      auto moved = async::on_strand(*strand, std::move(op));
      co_return co_await std::move(moved);
    }
    if (const auto* strand = home->target<AnyStrand>()) {
      auto moved = async::on_strand(*strand, std::move(op));
      co_return co_await std::move(moved);
    }
  }
  co_return co_await std::move(op);
}

}  // namespace

std::expected<std::string, ReadError> absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::unexpected(ReadError::InvalidPath);
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return std::unexpected(ReadError::InvalidPath);
    if (!segment.empty() && segment != ".") kept.push_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  out.reserve(path.size());
  for (const auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

std::expected<Files, ReadError> Files::make(std::shared_ptr<const ExecdIngress> ingress,
                                            Clock::time_point deadline, std::string tenant_id,
                                            std::string environment_id) {
  if (core::unicode::is_blank(tenant_id) || core::unicode::is_blank(environment_id))
    return std::unexpected(ReadError::Identity);
  auto state = std::make_shared<State>();
  state->ingress = std::move(ingress);
  state->deadline = deadline;
  state->tenant = std::move(tenant_id);
  state->environment = std::move(environment_id);
  return Files(std::move(state));
}

const std::string& Files::tenant_id() const { return state_->tenant; }
const std::string& Files::environment_id() const { return state_->environment; }
Files::Clock::time_point Files::deadline() const { return state_->deadline; }

asio::awaitable<Result<std::string>> Files::read(std::string method, std::string target,
                                                 std::string body, std::optional<ByteRange> range,
                                                 std::size_t limit) const {
  const bool repeatable = method == "GET" || method == "HEAD";
  // `body` stays in this frame while the exchange runs.
  auto reading = read_as(std::move(method), std::move(target), body, range, limit, repeatable);
  co_return co_await std::move(reading);
}

asio::awaitable<Result<std::string>> Files::read_as(std::string method, std::string target,
                                                    std::string_view body,
                                                    std::optional<ByteRange> range,
                                                    std::size_t limit, bool repeatable) const {
  std::shared_ptr<State> state = state_;
  if (Clock::now() >= state->deadline) co_return std::unexpected(ReadError::Timeout);
  std::shared_ptr<const ExecdAccess> access =
      state->ingress ? state->ingress->execd_access() : nullptr;
  if (!access) co_return std::unexpected(ReadError::Runtime);

  // A read that will most likely go over the kept connection runs where
  // that connection's relay stream lives: its reads and writes, the race
  // with the deadline and the one with a route change then take no hand-off
  // each, only the one there and back.
  auto home = state->idle_home();
  auto exchanging = exchange_held(std::move(state), std::move(access), std::move(method),
                                  std::move(target), body, range, limit, repeatable);
  auto going = at_home(std::move(home), std::move(exchanging));
  co_return co_await std::move(going);
}

asio::awaitable<Result<std::string>> Files::read_file(std::string path, std::size_t limit) const {
  if (limit == 0 || limit > kMaxExecdAnswer) co_return std::unexpected(ReadError::InvalidLimit);
  auto absolute = absolute_path(path);
  if (!absolute) co_return std::unexpected(absolute.error());
  std::string target = "/download?";
  append_query_pair(target, "path", *absolute);
  append_query_pair(target, "type", "file");
  auto reading = read("GET", std::move(target), std::string(), std::nullopt, limit);
  auto answer = co_await std::move(reading);
  co_return answer;
}

namespace {

// The answer as a JSON object, nesting bounded; nothing when it is not one.
std::optional<nlohmann::json> json_object(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

bool has_null(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_null();
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

asio::awaitable<Result<FileMetadata>> Files::metadata(std::string path) const {
  auto absolute = absolute_path(path);
  if (!absolute) co_return std::unexpected(absolute.error());
  std::string body = R"({"action":"fs_get_info","args":{"path":)";
  json::append_string(body, *absolute);
  body += "}}";
  // Asking for metadata changes nothing at the daemon: safe to repeat.
  auto asking = read_as("POST", "/invoke", std::move(body), std::nullopt, kMaxExecdAnswer, true);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  auto value = json_object(*answer);
  if (!value || !has_null(*value, "error")) co_return std::unexpected(ReadError::Protocol);
  auto type = string_member(*value, "type");
  auto size = unsigned_member(*value, "size");
  if (!type || !size || (*type != "file" && *type != "symlink" && *type != "dir"))
    co_return std::unexpected(ReadError::Protocol);
  co_return FileMetadata{*type == "file", *size};
}

asio::awaitable<Result<std::uint64_t>> Files::write_file(std::string path,
                                                         std::string_view content) const {
  auto absolute = absolute_path(path);
  if (!absolute) co_return std::unexpected(absolute.error());
  const std::uint64_t size = content.size();
  const std::string upload_id = transport::new_uuid_v4();

  std::string upload = "/upload?";
  append_query_pair(upload, "path", *absolute);
  append_query_pair(upload, "type", "file");
  append_query_pair(upload, "uploadId", upload_id);
  append_query_pair(upload, "offset", "0");
  // The content goes out from the caller's buffer: no copy of it is made.
  auto uploading =
      read_as("POST", std::move(upload), content, std::nullopt, kMaxExecdAnswer, false);
  auto sent = co_await std::move(uploading);
  if (!sent) co_return std::unexpected(sent.error());
  {
    auto value = json_object(*sent);
    if (!value || !has_null(*value, "error") || string_member(*value, "path") != *absolute ||
        unsigned_member(*value, "offset") != size || bool_member(*value, "committed") != false)
      co_return std::unexpected(ReadError::Protocol);
  }

  std::string commit = "/upload/commit?";
  append_query_pair(commit, "path", *absolute);
  append_query_pair(commit, "uploadId", upload_id);
  append_query_pair(commit, "totalSize", std::to_string(size));
  auto committing = read("POST", std::move(commit), std::string(), std::nullopt, kMaxExecdAnswer);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  auto value = json_object(*committed);
  if (!value || !has_null(*value, "error") || string_member(*value, "path") != *absolute ||
      unsigned_member(*value, "bytes_written") != size || bool_member(*value, "committed") != true)
    co_return std::unexpected(ReadError::Protocol);
  co_return size;
}

}  // namespace qor::ingress::files

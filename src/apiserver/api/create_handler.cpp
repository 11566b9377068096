#include "apiserver/api/create_handler.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <exception>

#include "apiserver/api/envelopes.hpp"
#include "apiserver/api/error_detail.hpp"
#include "async/failure.hpp"
#include "async/task_group.hpp"
#include "observability/log.hpp"

namespace qor::apiserver::api {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace es = environment;
using net::grpc::StatusCode;

constexpr std::string_view kHeartbeat = ": heartbeat\n\n";
// Undelivered chunks held per stream; a heartbeat that finds no room is
// dropped, so a stalled reader never holds up the create.
constexpr std::size_t kStreamChunks = 4;

// Runtime names of the legacy form that mean "the default runtime".
constexpr std::array<std::string_view, 3> kLegacyRuntimes = {"rust", "execd", "qor-execd"};

struct Chunk {
  std::string bytes;
  bool last = false;  // the "final" event: the body ends after it
};
using ChunkChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

// The response's end of the channel. Closing it is how the create task learns
// that nobody reads any more: it happens when the body is complete, when a
// write fails, and when the writer is dropped without ever running (the head
// could not be sent), so the task never waits for room that will not come.
class StreamReceiver {
 public:
  explicit StreamReceiver(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;
  ~StreamReceiver() { channel_->close(); }
  ChunkChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<ChunkChannel> channel_;
};

asio::awaitable<bool> write_events(std::shared_ptr<StreamReceiver> receiver,
                                   net::http1::Exchange& exchange) {
  struct CloseOnExit {
    ChunkChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{receiver->channel()};
  for (;;) {
    auto [ec, chunk] =
        co_await receiver->channel().async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return true;  // the create task ended the body
    const auto written = co_await exchange.write_chunk(chunk.bytes);
    if (written) co_return false;
    if (chunk.last) co_return true;
  }
}

// Everything a streamed create needs, owned by its task alone. Its end closes
// the channel unless "final" went out, so that the body ends whichever way
// the task ends: by an exception, or dropped without running.
struct StreamCreate {
  StreamCreate() = default;
  StreamCreate(const StreamCreate&) = delete;
  StreamCreate& operator=(const StreamCreate&) = delete;
  ~StreamCreate() {
    if (channel && !final_sent) channel->close();
  }

  std::shared_ptr<es::EnvironmentService> service;
  contract::PreparedCreate prepared;
  nlohmann::json body;
  std::string request_id;
  control::CallerContext caller;
  std::string environment_id;
  std::shared_ptr<ChunkChannel> channel;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds heartbeat;
  // "apiserver.create_stream", under the request's span; the create's calls
  // open their spans under it. Ends with the task.
  observability::trace::Trace span;
  // "final" was handed to the channel: closing it now would drop it.
  bool final_sent = false;
};

// Offers a heartbeat every `every` until stopped; runs on the create task's
// strand, which is where `stopped` is set and the timer cancelled.
asio::awaitable<void> send_heartbeats(std::shared_ptr<ChunkChannel> channel,
                                      std::shared_ptr<asio::steady_timer> timer,
                                      std::shared_ptr<std::atomic<bool>> stopped,
                                      std::chrono::milliseconds every) {
  while (!stopped->load()) {
    timer->expires_after(every);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped->load() || (ec && ec != asio::error::operation_aborted)) co_return;
    if (ec) continue;
    Chunk beat;
    beat.bytes = std::string(kHeartbeat);
    (void)channel->try_send(boost::system::error_code{}, std::move(beat));
  }
}

void log_stream_completed(const StreamCreate& task, const es::CreateAnswer& answer) {
  const auto elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - task.start)
          .count();
  const std::string_view status =
      answer ? std::string_view("OK") : status_code_description(answer.error().code);
  QOR_INFO("qor_apiserver::http", "Environment create stream completed",
           {"event", "environment_create_stream_completed"}, {"request_id", task.request_id},
           {"environment_id", task.environment_id}, {"duration_ms", elapsed},
           {"succeeded", answer.has_value()}, {"status_code", status});
}

asio::awaitable<void> run_stream(std::shared_ptr<StreamCreate> task) {
  const auto executor = co_await asio::this_coro::executor;
  {
    nlohmann::json accepted = nlohmann::json::object();
    accepted["requestId"] = task->request_id;
    accepted["status"] = "creating";
    Chunk first;
    first.bytes = event_chunk("accepted", accepted);
    auto [ec] = co_await task->channel->async_send(boost::system::error_code{}, std::move(first),
                                                   asio::as_tuple(asio::use_awaitable));
    // The client left before anything was said: no create starts.
    if (ec) co_return;
  }

  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // This task stops it (`stopped`, timer cancelled) on every path and joins
  // it before it ends.
  async::TaskGroup heartbeat{"qor_apiserver::http"};
  heartbeat.spawn(executor, send_heartbeats(task->channel, timer, stopped, task->heartbeat));

  // Awaited, never raced: nothing here can cancel the create. A create that
  // fails by an exception still ends the stream the way every failed create
  // does: the heartbeat stops and "final" carries an internal error, and what
  // was thrown is reported (the service reports what its dispatch threw
  // itself; this is what the rest of the create threw).
  auto context = CallContext::of(task->span, task->request_id);
  std::string request_id = task->request_id;
  control::CallerContext caller = task->caller;
  es::CreateAnswer answer =
      std::unexpected(control::convert::Status{StatusCode::Internal, "internal error", {}, {}});
  std::exception_ptr failure;
  try {
    es::CreateAnswer created = co_await task->service->create(
        std::move(context), std::move(task->prepared), std::move(task->body), std::move(request_id),
        std::move(caller));
    answer = std::move(created);
  } catch (...) {
    failure = std::current_exception();  // `answer` keeps the internal error
  }
  if (failure) {
    // The routes' end or the owner's stop cancelling the task is no failure
    // of the create's (the task ends at its next wait): a note at the level
    // of the rest of the stop, not an error for an operator.
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (async::ended_by_cancellation(failure, cancelled)) {
      QOR_DEBUG("qor_apiserver::http", "environment create cancelled",
                {"request_id", task->request_id}, {"error", async::describe_failure(failure)});
    } else {
      async::report_failure("qor_apiserver::http", failure, "environment create failed");
    }
  }
  // The owner's stop cancelled the create: no failure of it, so nothing is
  // logged or sent, but the heartbeat still ends and is joined first, the
  // cancellation neither thrown out of the steps below nor cutting the wait
  // short.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool aborted = state.cancelled() != asio::cancellation_type::none;
  if (aborted) co_await asio::this_coro::throw_if_cancelled(false);
  // Back on this task's strand, where the heartbeat timer lives, whichever
  // thread finished the create.
  co_await asio::dispatch(executor, asio::use_awaitable);
  stopped->store(true);
  timer->cancel();
  heartbeat.cancel();
  while (heartbeat.size() != 0) {
    auto joining = heartbeat.join();
    co_await std::move(joining);
  }
  if (aborted) co_return;

  log_stream_completed(*task, answer);

  Chunk last;
  last.last = true;
  last.bytes = answer ? event_chunk("final", *answer)
                      : event_chunk("final", create_error_event(answer.error(), task->request_id,
                                                                task->environment_id));
  auto [ec] = co_await task->channel->async_send(boost::system::error_code{}, std::move(last),
                                                 asio::as_tuple(asio::use_awaitable));
  (void)ec;  // a client that left gets nothing more
  task->final_sent = true;
}

// The stream's head, and its task started: the task owns the create from here.
net::http1::Response create_stream(CreateStreams& streams, const asio::any_io_executor& executor,
                                   std::chrono::milliseconds heartbeat,
                                   std::shared_ptr<es::EnvironmentService> service,
                                   contract::PreparedCreate prepared, nlohmann::json body,
                                   const CallContext& request, control::CallerContext caller,
                                   BodyWriter& stream) {
  auto channel = std::make_shared<ChunkChannel>(executor, kStreamChunks);

  net::http1::Response head{bhttp::status::ok, 11};
  head.set(bhttp::field::content_type, "text/event-stream");
  head.set(bhttp::field::cache_control, "no-cache");
  head.set("x-accel-buffering", "no");

  auto task = std::make_shared<StreamCreate>();
  task->service = std::move(service);
  task->environment_id = prepared.spec.id;
  task->prepared = std::move(prepared);
  task->body = std::move(body);
  task->request_id = request.request_id;
  task->caller = std::move(caller);
  task->channel = channel;
  task->start = std::chrono::steady_clock::now();
  task->heartbeat = heartbeat;
  task->span = observability::trace::Trace::start("apiserver.create_stream", request.span,
                                                  observability::trace::SpanKind::Internal);

  auto receiver = std::make_shared<StreamReceiver>(channel);
  BodyWriter writer = [receiver](net::http1::Exchange& exchange) {
    return write_events(receiver, exchange);
  };
  stream = std::move(writer);

  // The task runs to its end whatever becomes of the request. An exception
  // (none is expected) is reported by the group, and the task's state closes
  // the channel so the body ends.
  streams.tasks().spawn(executor, run_stream(std::move(task)));
  return head;
}

bool is_legacy_runtime(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto name : kLegacyRuntimes) {
    if (text == name) return true;
  }
  return false;
}

// Where a streamed create runs: a strand of its own over the executor the
// request is served on, never the connection's strand, so that the create
// does not queue behind the connection's work.
asio::any_io_executor stream_executor(const asio::any_io_executor& served_on) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = served_on.target<IoStrand>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = served_on.target<asio::strand<asio::any_io_executor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(served_on);
}

asio::awaitable<net::http1::Response> serve_create(std::shared_ptr<es::EnvironmentService> service,
                                                   CreateRouteSettings settings,
                                                   std::shared_ptr<CreateStreams> streams,
                                                   RouteRequest& request) {
  const bool legacy = request.match.route == Route::LegacyCreate;
  nlohmann::json body = std::move(request.body);
  if (legacy && body.is_object()) {
    auto runtime = body.find("runtime");
    if (runtime != body.end() && is_legacy_runtime(*runtime)) body.erase(runtime);
  }
  control::CallerContext caller;
  caller.tenant_id = request.caller.tenant_id;
  caller.administrator = request.caller.admin;

  auto prepared = service->prepare_create(body, caller);
  if (!prepared) {
    // Nothing was created: the contract refused the body.
    co_return error_response(std::move(prepared.error()), request.request_id, std::nullopt,
                             std::nullopt, false);
  }
  if (!legacy && request.stream_wanted) {
    const asio::any_io_executor served_on = co_await asio::this_coro::executor;
    const auto executor = stream_executor(served_on);
    auto head = create_stream(*streams, executor, settings.heartbeat, std::move(service),
                              std::move(*prepared), std::move(body), request.context,
                              std::move(caller), request.stream);
    co_return head;
  }

  const std::string environment_id = prepared->spec.id;
  std::string request_id(request.request_id);
  CallContext context = request.context;
  es::CreateAnswer answer =
      co_await service->create(std::move(context), std::move(*prepared), std::move(body),
                               std::move(request_id), std::move(caller));
  if (legacy) answer = legacy_create_result(std::move(answer));
  std::expected<std::optional<nlohmann::json>, Status> result;
  if (answer) {
    result = std::optional<nlohmann::json>(std::move(*answer));
  } else {
    result = std::unexpected(std::move(answer.error()));
  }
  co_return response(std::move(result), request.request_id, std::nullopt, environment_id, true);
}

}  // namespace

asio::awaitable<bool> CreateStreams::stop_within(std::chrono::milliseconds bound) {
  tasks_.cancel();
  const bool ended = co_await tasks_.join_within(bound);
  co_return ended;
}

std::shared_ptr<CreateStreams> add_create_routes(std::map<Route, RouteHandler>& handlers,
                                                 std::shared_ptr<es::EnvironmentService> service,
                                                 CreateRouteSettings settings,
                                                 std::shared_ptr<CreateStreams> streams) {
  if (!streams) streams = std::make_shared<CreateStreams>();
  RouteHandler handler = [service = std::move(service), settings, streams](RouteRequest& request) {
    return serve_create(service, settings, streams, request);
  };
  handlers[Route::Create] = handler;
  handlers[Route::LegacyCreate] = std::move(handler);
  return streams;
}

nlohmann::json create_error_event(const Status& status, std::string_view request_id,
                                  std::optional<std::string_view> environment_id) {
  const auto detail = ErrorDetail::from_status(status, request_id, std::nullopt, environment_id,
                                               error::OperationOutcome::Unknown);
  nlohmann::json object = nlohmann::json::object();
  object["error"] = detail.to_json();
  object["errorCode"] = http_status(status.code);
  object["message"] = status.message;
  object["requestId"] = std::string(request_id);
  object["status"] = status.code == StatusCode::DeadlineExceeded ? "timeout" : "failed";
  return object;
}

es::CreateAnswer legacy_create_result(es::CreateAnswer answer) {
  if (!answer) return answer;
  nlohmann::json id = nullptr;
  if (answer->is_object()) {
    if (auto it = answer->find("environmentId"); it != answer->end()) id = *it;
  }
  nlohmann::json shortened = nlohmann::json::object();
  shortened["instance_id"] = std::move(id);
  return shortened;
}

std::string event_chunk(std::string_view name, const nlohmann::json& data) {
  std::string out;
  const std::string text = compact_json(data);
  out.reserve(name.size() + text.size() + 16);
  out.append("event: ").append(name).append("\ndata: ").append(text).append("\n\n");
  return out;
}

std::string_view status_code_description(StatusCode code) {
  switch (static_cast<int>(code)) {
    case 0:
      return "The operation completed successfully";
    case 1:
      return "The operation was cancelled";
    case 2:
      return "Unknown error";
    case 3:
      return "Client specified an invalid argument";
    case 4:
      return "Deadline expired before operation could complete";
    case 5:
      return "Some requested entity was not found";
    case 6:
      return "Some entity that we attempted to create already exists";
    case 7:
      return "The caller does not have permission to execute the specified operation";
    case 8:
      return "Some resource has been exhausted";
    case 9:
      return "The system is not in a state required for the operation's execution";
    case 10:
      return "The operation was aborted";
    case 11:
      return "Operation was attempted past the valid range";
    case 12:
      return "Operation is not implemented or not supported";
    case 13:
      return "Internal error";
    case 14:
      return "The service is currently unavailable";
    case 15:
      return "Unrecoverable data loss or corruption";
    case 16:
      return "The request does not have valid authentication credentials";
    default:
      return "Unknown error";
  }
}

}  // namespace qor::apiserver::api

#include "apiserver/api/serve.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apiserver/api/pipeline.hpp"
#include "base/hex.hpp"
#include "base/uri.hpp"
#include "observability/log.hpp"

namespace qor::apiserver::api {

namespace {

// The trace and span ids of a span context as lowercase hex, written into
// the object itself.
class TraceIds {
 public:
  explicit TraceIds(const observability::trace::SpanContext& context) : valid_(context.valid()) {
    if (!valid_) return;
    base::write_hex(context.trace_id, trace_);
    base::write_hex(context.span_id, span_);
  }
  std::string_view trace_id() const { return valid_ ? std::string_view(trace_, 32) : ""; }
  std::string_view span_id() const { return valid_ ? std::string_view(span_, 16) : ""; }

 private:
  bool valid_;
  char trace_[32] = {};
  char span_[16] = {};
};

}  // namespace

std::string_view target_path(std::string_view target) {
  if (!target.empty() && !target.starts_with('/') && !target.starts_with('?')) {
    // Absolute form: skip "scheme://authority"; authority form has no path.
    const auto form = base::split_absolute_form(target);
    if (!form) return target == "*" ? target : std::string_view();
    if (!form->rest.starts_with('/')) return "/";
    target = form->rest;
  }
  // One pass over the bytes: find_first_of looks each one up in the set.
  std::size_t query = 0;
  while (query < target.size() && target[query] != '?' && target[query] != '#') ++query;
  auto path = target.substr(0, query);
  return path.empty() ? std::string_view("/") : path;
}

boost::asio::awaitable<Answer> Router::answer(net::http1::Exchange& exchange,
                                              std::string_view request_id,
                                              const observability::trace::Trace& span) {
  Answer out;
  out.response = co_await handle(exchange, request_id, span);
  co_return out;
}

boost::asio::awaitable<void> Pipeline::serve(net::http1::Exchange& exchange) {
  namespace trace = observability::trace;
  const auto& head = exchange.head();
  // Views of the head, which outlives the request.
  const std::string_view method = head.method_string();
  const std::string_view path = target_path(head.target());
  std::optional<trace::Trace> span(trace::Trace::http(
      method, trace::http_route(path), header(head, "traceparent"), header(head, "tracestate")));
  const auto start = std::chrono::steady_clock::now();
  const auto route = route_name(path);
  const std::string id = request_id(head);
  // The ids of the completion event, in the hex of the span's traceparent
  // (none when the span has no valid context), kept here because the span
  // ends before the event.
  TraceIds ids(span->context());

  Answer answer = co_await router_->answer(exchange, id, *span);
  auto& response = answer.response;

  const auto status = static_cast<std::uint16_t>(response.result_int());
  span->attribute("http.response.status_code", std::to_string(status));
  if (status >= 500 && status <= 599) span->error();
  span.reset();  // the request span ends with its answer (or its stream's head) ready

  if (echoable_request_id(id)) {
    response.set("x-request-id", id);
  } else {
    response.erase("x-request-id");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const auto trace_id = ids.trace_id();
  const auto span_id = ids.span_id();
  QOR_INFO("qor_apiserver::http", "API request completed", {"event", "http_request"},
           {"trace_id", trace_id}, {"span_id", span_id}, {"method", method}, {"route", route},
           {"status", status}, {"duration_ms", static_cast<std::uint64_t>(elapsed.count())});
  if (!answer.stream) {
    co_await exchange.respond(std::move(response));
    co_return;
  }
  // A streamed answer is logged above, when its head is ready: the request
  // is complete for the pipeline even though its body runs on.
  auto started = co_await exchange.start_chunks(std::move(response.base()));
  if (started) co_return;
  const bool whole = co_await answer.stream(exchange);
  if (!whole) co_return;
  auto finished = co_await exchange.finish_chunks();
  (void)finished;  // a client that left ends the connection; nothing to report
}

}  // namespace qor::apiserver::api

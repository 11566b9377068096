#include "apiserver/api/agent_proxy.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "apiserver/api/envelopes.hpp"
#include "apiserver/api/pipeline.hpp"
#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "base/percent.hpp"
#include "base/uri.hpp"
#include "observability/outage.hpp"
#include "observability/trace.hpp"

namespace qor::apiserver::api {

namespace {

namespace bhttp = boost::beast::http;
using clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "qor_apiserver_api";

// Opening the connection to the agent service; the exchange itself has no
// time limit (uploads and downloads may be long).
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Bytes moved per read in either direction: the memory a proxied request holds.
constexpr std::size_t kChunk = 64 * 1024;

constexpr std::array<std::string_view, 8> kHopHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};

// The caller's own credentials and any identity it claims: the agent service
// learns the tenant from "x-tenant-id", set here from the verified caller.
constexpr std::array<std::string_view, 7> kCallerHeaders = {
    "host", "tenantid", "x-tenant-id", "x-qor-role", "authorization", "x-auth-token", "x-auth"};

net::http1::Response error_body(unsigned status, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  return plain(static_cast<std::uint16_t>(status), body);
}

net::http1::Response unavailable(unsigned status) {
  return error_body(status, "Agent service unavailable");
}

// The request's path and query as received, without scheme and authority.
std::string_view path_and_query(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto form = base::split_absolute_form(target);
    return form ? form->rest : std::string_view();
  }
  return target;
}

bool body_less(unsigned status) { return status < 200 || status == 204 || status == 304; }

// Trace context written into the forwarded headers.
class FieldsCarrier final : public observability::trace::Carrier {
 public:
  explicit FieldsCarrier(bhttp::fields& fields) : fields_(fields) {}
  std::optional<std::string_view> get(std::string_view key) const override {
    auto it = fields_.find(key);
    if (it == fields_.end()) return std::nullopt;
    return it->value();
  }
  void set(std::string_view key, std::string_view value) override { fields_.set(key, value); }

 private:
  bhttp::fields& fields_;
};

}  // namespace

void strip_hop_headers(bhttp::fields& fields) {
  if (auto it = fields.find("connection"); it != fields.end() && base::visible_ascii(it->value())) {
    std::vector<std::string> named;
    const std::string_view value = it->value();
    for (const auto listed : base::comma_list(value)) {
      const auto element = base::trim_blanks(listed);
      if (base::http_token(element)) named.emplace_back(element);
    }
    for (const auto& name : named) fields.erase(name);
  }
  for (auto name : kHopHeaders) fields.erase(name);
}

bool agent_target_safe(std::string_view raw_path) {
  while (!raw_path.empty()) {
    const auto slash = raw_path.find('/');
    const auto segment = raw_path.substr(0, slash);
    if (!segment.empty()) {
      const auto decoded = base::percent_decode(segment);
      if (decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos) return false;
    }
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return true;
}

AgentProxy::AgentProxy(AgentProxySettings settings)
    : settings_(std::move(settings)),
      outage_(std::make_shared<observability::Outage>(
          kLogTarget, std::initializer_list<observability::log::Field>{
                          {"peer", "agent service"}, {"setting", "agent_address"}})) {}

std::expected<std::shared_ptr<const AgentProxy>, std::string> AgentProxy::make(
    AgentProxySettings settings, net::http1::ClientOptions options) {
  if (!settings.client) {
    auto made = net::http1::Client::make(std::move(options));
    if (!made) return std::unexpected(std::move(made.error()));
    settings.client = std::move(*made);
  }
  return std::make_shared<const AgentProxy>(std::move(settings));
}

boost::asio::awaitable<net::http1::Response> AgentProxy::serve(RouteRequest& request) const {
  auto& exchange = request.exchange;
  const auto& head = exchange.head();
  const std::string_view target = head.target();

  if (!agent_target_safe(target_path(target))) {
    control::convert::Status status{net::grpc::StatusCode::NotFound, "route not found", {}, {}};
    co_return error_response(std::move(status), request.request_id, std::nullopt, std::nullopt,
                             false);
  }
  if (settings_.address.empty()) co_return unavailable(503);

  // Upstream: the address without its trailing '/', then the path and query
  // exactly as received.
  std::string_view address = settings_.address;
  while (address.ends_with('/')) address.remove_suffix(1);
  auto origin = net::http1::Origin::parse(address);
  if (!origin) co_return unavailable(502);
  const auto form = base::split_absolute_form(address);
  const std::string_view base_path = form ? form->rest : std::string_view();
  if (base_path.find_first_of("?#") != std::string_view::npos) co_return unavailable(502);
  std::string upstream_target(base_path);
  const auto own = path_and_query(target);
  if (own.empty() || own.starts_with('?')) upstream_target += '/';
  upstream_target += own;

  if (!base::valid_header_value(request.caller.tenant_id)) {
    co_return error_body(502, "invalid identity");
  }

  net::http1::ClientRequestHead upstream;
  for (const auto& field : head) upstream.insert(field.name_string(), field.value());
  const bool chunked = head.find(bhttp::field::transfer_encoding) != head.end();
  strip_hop_headers(upstream);
  for (auto name : kCallerHeaders) upstream.erase(name);
  upstream.set("x-tenant-id", request.caller.tenant_id);
  // The agent service sees the request id the client is answered with.
  if (echoable_request_id(request.request_id)) {
    upstream.set("x-request-id", request.request_id);
  } else {
    upstream.erase("x-request-id");
  }
  // The agent service's spans continue this request's.
  FieldsCarrier carrier(upstream);
  observability::trace::inject_context(request.context.span, carrier);
  // The body keeps its framing: a chunked request goes on chunked, a sized
  // one keeps its Content-Length.
  if (chunked) upstream.set(bhttp::field::transfer_encoding, "chunked");
  upstream.method_string(head.method_string());
  upstream.target(upstream_target);
  upstream.version(11);

  auto client = settings_.client;
  if (!client) co_return unavailable(502);
  auto started =
      co_await client->start(*origin, std::move(upstream), clock::now() + kConnectTimeout);
  if (!started) {
    outage_->failed("Agent service unreachable", net::http1::failure_cause(started.error()),
                    {{"address", origin->authority()}});
    co_return unavailable(502);
  }
  net::http1::Call call = std::move(*started);
  call.set_deadline(clock::time_point::max());

  std::vector<char> buffer(kChunk);
  // The request body, as it arrives. An agent service that stops reading
  // (it may have answered already) ends the upload; its answer still counts.
  bool upstream_open = true;
  for (;;) {
    auto n = co_await exchange.read_some(buffer);
    if (!n) {
      // The client's body broke off mid-upload: the exchange with the agent
      // service cannot be completed.
      co_return unavailable(502);
    }
    if (*n == 0) break;
    if (!upstream_open) continue;
    auto written = co_await call.write(std::string_view(buffer.data(), *n));
    if (!written) upstream_open = false;
  }
  if (upstream_open) {
    auto finished = co_await call.finish();
    (void)finished;  // a failure shows when the head is read
  }
  auto read = co_await call.read_head();
  if (!read) {
    outage_->failed("Agent service unreachable", net::http1::failure_cause(read.error()),
                    {{"address", origin->authority()}});
    co_return unavailable(502);
  }
  outage_->recovered("Agent service answering again", {{"address", origin->authority()}});

  const auto& answer = call.head();
  const unsigned status = answer.result_int();
  net::http1::ResponseHead out;
  out.result(status);
  for (const auto& field : answer) out.insert(field.name_string(), field.value());
  strip_hop_headers(out);
  out.erase(bhttp::field::content_length);
  if (echoable_request_id(request.request_id)) out.set("x-request-id", request.request_id);

  if (body_less(status)) {
    net::http1::Response whole(std::move(out));
    co_return whole;
  }
  // The head is the answer the request ends with (its completion event and
  // span); the body follows as it arrives.
  net::http1::Response answer_head(std::move(out));
  auto upstream_call = std::make_shared<net::http1::Call>(std::move(call));
  request.stream = [upstream_call](net::http1::Exchange& client) {
    return stream_body(upstream_call, client);
  };
  co_return answer_head;
}

boost::asio::awaitable<bool> AgentProxy::stream_body(std::shared_ptr<net::http1::Call> call,
                                                     net::http1::Exchange& exchange) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    auto n = co_await call->read_some(buffer);
    // A broken upstream body leaves the chunked answer unterminated, so the
    // client sees the body end abnormally.
    if (!n) co_return false;
    if (*n == 0) co_return true;
    auto sent = co_await exchange.write_chunk(std::string_view(buffer.data(), *n));
    if (sent) co_return false;
  }
}

}  // namespace qor::apiserver::api

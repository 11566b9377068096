/*
 * Serves the agent API's management requests for one authenticated tenant. management()
 * authenticates, creates the request context, settles the trace id and then runs
 * managed_management() under that context. The router splits the raw path at "/", decodes the
 * identifiers only after the split, and hands over to one small coroutine per route, which calls
 * through api.managed() and shapes the JSON. Errors travel back as result values: bad input
 * becomes Invalid, an unmatched path or method becomes not-found, and errors of the managed calls
 * pass through unchanged. Nothing mutable is shared between requests.
 */
#include "ingress/agent/management.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "agent/core/template_version.hpp"
#include "base/percent.hpp"
#include "core/unicode.hpp"
#include "ingress/agent/agent_response.hpp"
#include "ingress/agent/query.hpp"
#include "json/schema.hpp"
#include "net/http1/server.hpp"
#include "transport/request.hpp"

namespace qor::ingress::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using pipeline::Reply;
using pipeline::RequestHead;

namespace {

// The closing slash is part of the match: "/api/agent/v2" alone is not found, and whatever follows
// the prefix begins directly with the first segment.
constexpr std::string_view kRoutePrefix = "/api/agent/v2/";

// The body of the resolve route.
struct ResolveInput {
  // The reader requires "protocol", so this default never stands in for a key the client left out.
  qor::agent::Protocol protocol = qor::agent::Protocol::Http;
  std::optional<std::uint16_t> port;
  bool bypasscache = false;
};

// Built on first use and then shared by later requests. Unknown keys are refused, so a misspelt
// "bypasscache" is an error instead of silently meaning false.
const json::Struct<ResolveInput>& resolve_reader() {
  static const json::Struct<ResolveInput> reader{
      "ResolveInput",
      json::UnknownKeys::Refuse,
      {json::required("protocol", &ResolveInput::protocol),
       json::optional("port", &ResolveInput::port),
       json::defaulted("bypasscache", &ResolveInput::bypasscache)}};
  return reader;
}

// A control character: U+0000..U+001F or U+007F..U+009F.
bool has_control(std::string_view utf8) {
  // Needs valid UTF-8, which segment() checks first. There C2 can only be a lead byte, so stepping
  // one byte at a time cannot mistake the inside of another character for a control: U+0085 (C2
  // 85) is caught, while U+00A0 (C2 A0) passes.
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F is encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    ++i;
  }
  return false;
}

// Keeps empty pieces, so the result has at least one element: "templates/" gives "templates" and
// "". The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

// An unsigned decimal number: an optional "+", then digits only.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Values reach this point form-decoded, where a bare "+" has become a space: "page_size=+5"
  // arrives as " 5" and fails, while "page_size=%2B5" arrives as "+5" and gives 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly UINT64_MAX, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Joins body reading and JSON parsing into one result: a body error passes through as it is, while
// a parse error is replaced by a fixed message, so the reader's detail does not reach the client.
template <class T>
AgentResult<T> decode(const AgentResult<std::string>& body,
                      json::Result<T> (*read)(std::string_view)) {
  if (!body) return std::unexpected(body.error());
  auto value = read(*body);
  if (!value) return std::unexpected(invalid("invalid managed request JSON"));
  return std::move(*value);
}

json::Result<ResolveInput> read_resolve_input(std::string_view text) {
  return json::parse<ResolveInput>(
      text, [](json::Reader& r, ResolveInput& out) { return resolve_reader().read(r, out); });
}

// Builds the listing request from the path identifiers and the query. The parameters are strict: a
// repeated or unknown one fails the whole request instead of being ignored.
AgentResult<agent_api::activator::BindingList> listing(std::string tenant,
                                                       std::string template_name,
                                                       std::string version,
                                                       std::optional<std::string_view> raw_query) {
  agent_api::activator::BindingList list;
  list.tenant = std::move(tenant);
  list.template_name = std::move(template_name);
  list.version = std::move(version);
  list.page_size = kDefaultPageSize;
  bool seen_size = false;
  bool seen_token = false;
  std::vector<std::string> seen_other;
  // Names are compared after decoding, so "page%5Fsize" counts as page_size, also for the
  // duplicate check. An absent query gives no pairs and leaves the default page size and no token
  // from the client.
  for (auto& pair : query::pairs(raw_query.value_or(std::string_view()))) {
    if (pair.name == "page_token") {
      if (seen_token) return std::unexpected(invalid("duplicate pagination parameter"));
      seen_token = true;
      list.page_token = std::move(pair.value);
    } else if (pair.name == "page_size") {
      if (seen_size) return std::unexpected(invalid("duplicate pagination parameter"));
      seen_size = true;
      auto size = parse_unsigned(pair.value);
      if (!size) return std::unexpected(invalid("invalid page_size"));
      list.page_size = *size;
    } else {
      return std::unexpected(invalid("unknown pagination parameter"));
    }
  }
  // Nothing above limits the page size beyond 64 bits; whatever validate() refuses is answered as
  // Invalid with its own message.
  if (auto ok = list.validate(); !ok) return std::unexpected(invalid(std::move(ok.error())));
  return list;
}

nlohmann::json page_value(const agent_api::activator::BindingPage& page) {
  // Starting from an explicit array makes an empty page read as [] and not as null. The token key,
  // by contrast, is left out when there is no token.
  nlohmann::json bindings = nlohmann::json::array();
  for (const auto& binding : page.bindings) bindings.push_back(binding.to_value());
  nlohmann::json out = nlohmann::json::object();
  out["bindings"] = std::move(bindings);
  if (page.next_page_token) out["next_page_token"] = *page.next_page_token;
  return out;
}

AgentResult<nlohmann::json> not_found() { return std::unexpected(AgentError::not_found()); }

asio::awaitable<AgentResult<nlohmann::json>> publish(const AgentApi& api,
                                                     net::http1::Exchange* exchange,
                                                     std::string tenant, RequestContext& context) {
  auto body = co_await read_body(exchange);
  auto version = decode<qor::agent::TemplateVersion>(body, &qor::agent::read_template_version);
  // A placeholder only: each path below assigns out before returning it. The other route
  // coroutines follow the same pattern.
  AgentResult<nlohmann::json> out = std::unexpected(AgentError::not_found());
  if (!version) {
    out = std::unexpected(std::move(version.error()));
    co_return out;
  }
  // A template read shows secrets as the withheld mark; one published back
  // as read would store the mark as the secret.
  if (auto withheld = qor::agent::withheld_variable(*version)) {
    out = std::unexpected(invalid("env " + *withheld + " holds " +
                                  std::string(qor::agent::kWithheldValue) +
                                  ", the mark a template read shows in place of a secret: "
                                  "publish the secret itself"));
    co_return out;
  }
  // The result is used only to detect failure; the answer is built from the version parsed out of
  // the body, so version must stay intact across this call.
  auto published = co_await api.managed().publish(context, tenant, *version);
  if (!published) {
    out = std::unexpected(std::move(published.error()));
    co_return out;
  }
  nlohmann::json answer = nlohmann::json::object();
  // The answer withholds secrets as a read does.
  answer["template"] = qor::agent::to_public_value(*version);
  out = std::move(answer);
  co_return out;
}

asio::awaitable<AgentResult<nlohmann::json>> read_template(const AgentApi& api, std::string tenant,
                                                           std::string name, std::string version,
                                                           RequestContext& context) {
  auto found = co_await api.managed().template_version(context, tenant, name, version);
  AgentResult<nlohmann::json> out = std::unexpected(AgentError::not_found());
  if (!found) {
    out = std::unexpected(std::move(found.error()));
    co_return out;
  }
  nlohmann::json answer = nlohmann::json::object();
  // A read shows no secret: the values of secret variables are withheld.
  answer["template"] = qor::agent::to_public_value(*found);
  out = std::move(answer);
  co_return out;
}

asio::awaitable<AgentResult<nlohmann::json>> list(const AgentApi& api,
                                                  agent_api::activator::BindingList query,
                                                  RequestContext& context) {
  auto page = co_await api.managed().list_bindings(context, query);
  AgentResult<nlohmann::json> out = std::unexpected(AgentError::not_found());
  if (!page) {
    out = std::unexpected(std::move(page.error()));
    co_return out;
  }
  out = page_value(*page);
  co_return out;
}

asio::awaitable<AgentResult<nlohmann::json>> read_binding(const AgentApi& api,
                                                          qor::agent::Scope scope,
                                                          RequestContext& context) {
  auto binding = co_await api.managed().binding(context, scope);
  AgentResult<nlohmann::json> out = std::unexpected(AgentError::not_found());
  if (!binding) {
    out = std::unexpected(std::move(binding.error()));
    co_return out;
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["binding"] = binding->to_value();
  out = std::move(answer);
  co_return out;
}

asio::awaitable<AgentResult<nlohmann::json>> remove(const AgentApi& api, qor::agent::Scope scope,
                                                    RequestContext& context) {
  // Deletion goes straight to the control object behind managed(), where the other routes call
  // managed() itself.
  auto deleted = co_await api.managed().control()->delete_binding(context, scope);
  AgentResult<nlohmann::json> out = std::unexpected(AgentError::not_found());
  if (!deleted) {
    out = std::unexpected(std::move(deleted.error()));
    co_return out;
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["status"] = "deleted";
  out = std::move(answer);
  co_return out;
}

asio::awaitable<AgentResult<nlohmann::json>> resolve(const AgentApi& api,
                                                     net::http1::Exchange* exchange,
                                                     qor::agent::Scope scope,
                                                     RequestContext& context) {
  auto body = co_await read_body(exchange);
  auto input = decode<ResolveInput>(body, &read_resolve_input);
  AgentResult<nlohmann::json> out = std::unexpected(AgentError::not_found());
  if (!input) {
    out = std::unexpected(std::move(input.error()));
    co_return out;
  }
  // An absent port stays an empty optional down to this call, so that "no port given" remains
  // distinct from any port number.
  auto resolved = co_await api.managed().resolve_with_cache(context, scope, input->protocol,
                                                            input->port, input->bypasscache);
  if (!resolved) {
    out = std::unexpected(std::move(resolved.error()));
    co_return out;
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["environment_id"] = resolved->target.binding.environment_id;
  // The port comes from the resolution, since the client may have sent none; the protocol is
  // echoed from the input.
  answer["port"] = resolved->port;
  answer["protocol"] = std::string(qor::agent::to_string(input->protocol));
  out = std::move(answer);
  co_return out;
}

}  // namespace

AgentResult<std::string> segment(std::string_view raw) {
  // "+" stays "+" in a path segment; a "%" without two hex digits stays.
  std::string decoded = base::percent_decode(raw);
  // Checked on the decoded bytes, because escapes can form any byte: "%FF" is plain ASCII as
  // written but decodes to invalid UTF-8. It must also come before has_control(), which relies on
  // it.
  if (!core::unicode::is_valid_utf8(decoded)) {
    return std::unexpected(invalid("invalid UTF-8 path identifier"));
  }
  // The limit counts decoded bytes, so an identifier written wholly as %XX escapes may take 1536
  // characters in the path and still fit in 512. "%00" decodes to one byte and is refused as a
  // control character.
  if (decoded.empty() || decoded.size() > kSegmentLimit || has_control(decoded)) {
    return std::unexpected(invalid("invalid path identifier"));
  }
  return decoded;
}

AgentResult<std::string> trace_id(const RequestHead& head) {
  const auto value = pipeline::first_value(head, agent_response::kTraceIdHeader);
  if (!value) return transport::new_uuid_v4();
  bool blank = true;
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    // Visible ASCII and the space only: a tab or any other control fails.
    if (b < 0x20 || b > 0x7E) return std::unexpected(invalid("invalid X-Trace-Id"));
    if (b != ' ') blank = false;
  }
  // An empty value or one made only of spaces is refused, not replaced by a fresh id; only a
  // missing header gets one.
  if (value->empty() || value->size() > kTraceIdLimit || blank) {
    return std::unexpected(invalid("invalid X-Trace-Id"));
  }
  return std::string(*value);
}

asio::awaitable<AgentResult<std::string>> read_body(net::http1::Exchange* exchange) {
  AgentResult<std::string> out = std::string();
  if (exchange == nullptr) co_return out;
  auto body = co_await net::http1::read_body(*exchange, kManagementBodyLimit);
  if (!body) {
    // Every read failure ends in this one message, whether the body was too long or could not be
    // read.
    out = std::unexpected(invalid("invalid or oversized managed request"));
  } else {
    out = std::move(*body);
  }
  co_return out;
}

asio::awaitable<AgentResult<nlohmann::json>> managed_management(const AgentApi& api,
                                                                const RequestHead& head,
                                                                net::http1::Exchange* exchange,
                                                                std::string tenant,
                                                                RequestContext& context) {
  const std::string_view path = pipeline::request_path(head);
  // A path shorter than the prefix yields a shorter substr and simply differs, so the substr on
  // the next line stays within range.
  if (path.substr(0, kRoutePrefix.size()) != kRoutePrefix) co_return not_found();
  // Splitting comes before decoding, so an escaped slash stays inside its identifier: "a%2Fb" is
  // one segment that becomes "a/b". The fixed words are compared as written, so an escaped
  // "template%73" does not match.
  const auto segments = split(path.substr(kRoutePrefix.size()));
  const auto method = head.method();
  const auto raw_query = pipeline::request_query(head);
  const bool is_listing = method == http::verb::get && segments.size() == 5 &&
                          segments[0] == "templates" && segments[2] == "versions" &&
                          segments[4] == "bindings";
  // Runs before route matching, so a query on anything under the prefix except a listing is
  // Invalid, even where the path itself would be not found.
  if (raw_query && !is_listing) {
    AgentResult<nlohmann::json> refused =
        std::unexpected(invalid("this managed API does not accept query parameters"));
    co_return refused;
  }
  if (segments.size() == 1 && segments[0] == "templates") {
    if (method != http::verb::post) co_return not_found();
    co_return co_await publish(api, exchange, std::move(tenant), context);
  }
  if (segments.size() < 4 || segments[0] != "templates" || segments[2] != "versions") {
    co_return not_found();
  }
  // Identifiers are checked before the method, so a malformed name is reported as Invalid even
  // when the method would have given not-found.
  auto name = segment(segments[1]);
  if (!name) {
    AgentResult<nlohmann::json> failed = std::unexpected(std::move(name.error()));
    co_return failed;
  }
  auto version = segment(segments[3]);
  if (!version) {
    AgentResult<nlohmann::json> failed = std::unexpected(std::move(version.error()));
    co_return failed;
  }
  if (segments.size() == 4) {
    if (method != http::verb::get) co_return not_found();
    co_return co_await read_template(api, std::move(tenant), std::move(*name), std::move(*version),
                                     context);
  }
  if (segments[4] != "bindings") co_return not_found();
  if (segments.size() == 5) {
    if (method != http::verb::get) co_return not_found();
    auto query = listing(std::move(tenant), std::move(*name), std::move(*version), raw_query);
    if (!query) {
      AgentResult<nlohmann::json> failed = std::unexpected(std::move(query.error()));
      co_return failed;
    }
    co_return co_await list(api, std::move(*query), context);
  }
  // Six segments name a binding, as in templates/t/versions/1/bindings/b; a seventh must be
  // "resolve". Longer paths fall through to not-found.
  const bool binding_route = segments.size() == 6;
  const bool resolve_route = segments.size() == 7 && segments[6] == "resolve";
  if (!binding_route && !resolve_route) co_return not_found();
  auto binding_id = segment(segments[5]);
  if (!binding_id) {
    AgentResult<nlohmann::json> failed = std::unexpected(std::move(binding_id.error()));
    co_return failed;
  }
  // Tenant, name and version can be moved here because each earlier branch that moved them has
  // already returned.
  qor::agent::Scope scope{std::move(tenant), std::move(*name), std::move(*version),
                          std::move(*binding_id)};
  // Each part passed its own check; this one covers the scope as a whole and keeps its message for
  // the client.
  if (auto ok = scope.validate(); !ok) {
    {
      AgentResult<nlohmann::json> failed = std::unexpected(invalid(std::move(ok.error())));
      co_return failed;
    }
  }
  if (resolve_route) {
    if (method != http::verb::post) co_return not_found();
    co_return co_await resolve(api, exchange, std::move(scope), context);
  }
  if (method == http::verb::get) co_return co_await read_binding(api, std::move(scope), context);
  if (method == http::verb::delete_) co_return co_await remove(api, std::move(scope), context);
  co_return not_found();
}

asio::awaitable<Reply> management(const AgentApi& api,
                                  const auth::IngressAuthenticator& authenticator,
                                  const RequestHead& head, net::http1::Exchange* exchange) {
  auto tenant = co_await authenticator.authenticate_request_with_policy(head, nullptr,
                                                                        auth::AuthPolicy::Required);
  if (!tenant) co_return pipeline::auth_error_response(tenant.error());
  // An empty tenant name counts as unauthenticated, since the tenant is what scopes every call
  // made below.
  if (tenant->empty()) co_return pipeline::response_text(401, "tenant authentication required");
  // Created after authentication, which therefore does not run under this context or its timeout.
  RequestContext context(api.timeout());
  auto trace = trace_id(head);
  // A bad trace id ends the request before any route runs, so nothing is published or deleted.
  // There is no usable id to pass on, hence nullopt.
  if (!trace) co_return agent_response::error_response(trace.error(), std::nullopt);
  // Calling the coroutine only creates it; its body, including the reading of the request, starts
  // once context.run() awaits it. It holds references to head and context, which stay alive in
  // this frame and the caller's until then.
  auto routed = managed_management(api, head, exchange, std::move(*tenant), context);
  auto result = co_await context.run(std::move(routed));
  co_return agent_response::management(result, *trace);
}

}  // namespace qor::ingress::agent

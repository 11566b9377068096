// Reads arbitrary request targets the ways the ingress and the management
// API read them: direct environment paths, port-host names, ports, the
// management route table after path normalisation, and query strings (form
// decoding, the "token" filter, the agent API's pairs). The input is
// "method\ntarget\nhost". Checks what must hold for any input: a parsed
// direct path names an environment, a port other than 0 and a path that
// begins with "/"; a normalised path has no trailing "/"; percent encoding
// round-trips.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apiserver/api/routes.hpp"
#include "base/percent.hpp"
#include "ingress/agent/query.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/targets.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using qor::fuzz::check;
namespace pipeline = qor::ingress::pipeline;

std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  auto line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

void direct(const std::optional<pipeline::ParsedDirectPath>& parsed) {
  if (!parsed) return;
  check(!parsed->environment.empty());
  check(parsed->port != 0);
  check(!parsed->path.empty() && parsed->path.front() == '/');
  check(parsed->path.find('?') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto method = take_line(rest);
  const auto target = take_line(rest);
  const auto host = rest;

  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  direct(pipeline::parse_direct_path(path, 50090, 8765));
  direct(pipeline::parse_port_host_route(host, path, "env.example"));
  (void)pipeline::parse_port(host);

  auto normal = qor::apiserver::api::normalise_path(path);
  if (normal) {
    check(normal->empty() || normal->back() != '/');
    (void)qor::apiserver::api::agent_route(method, *normal);
    const auto match = qor::apiserver::api::match_route(method, *normal);
    if (match.route == qor::apiserver::api::Route::NotFound) check(match.name.empty());
  }
  (void)qor::apiserver::api::parse_query(query);
  (void)qor::apiserver::api::stream_wanted(host);
  (void)pipeline::strip_token_query(query);
  (void)pipeline::form_decode(query);
  for (const auto& pair : qor::ingress::agent::query::pairs(query)) {
    check(pair.raw.data() >= query.data() &&
          pair.raw.data() + pair.raw.size() <= query.data() + query.size());
  }
  check(qor::base::percent_decode(qor::base::percent_encode(target)) == target);
  return 0;
}

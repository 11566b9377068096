// Feeds arbitrary bytes to the HTTP/1.1 request head reader as the ingress
// listener runs it (scan, parse, framing) and classifies every accepted head
// under each combination of the classification inputs (the first byte),
// with static, reverse-proxy and port-host routes configured. Checks that
// the header helpers agree with the head and that a reverse-proxy answer
// names a configured route.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ingress/config/proxy_route.hpp"
#include "ingress/config/static_route.hpp"
#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/targets.hpp"
#include "net/http1/request_framing.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace qor::ingress::pipeline;
using qor::fuzz::check;

const RouteSettings& settings() {
  static const RouteSettings s = [] {
    RouteSettings out;
    out.static_routes = *qor::ingress::config::parse_static_routes(
        qor::ingress::config::kDefaultControlPlaneRoutes);
    out.proxy_routes = *qor::ingress::config::parse_proxy_routes(R"([
      {"name":"a","path_prefix":"/a/","upstream":"http://127.0.0.1:3000","host":"Alpha"},
      {"name":"b","path_prefix":"/","upstream":"http://127.0.0.1:3001/","strip_prefix":true},
      ["c","/c","http://127.0.0.1:1"]])");
    out.port_host_domain = "env.example";
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  qor::net::http1::HeadScanner scanner;
  const auto end = scanner.scan(input);
  if (!end || *end == 0) return 0;
  RequestHead head;
  if (!qor::net::http1::parse_request_head(input.substr(0, *end), head)) return 0;
  if (!qor::net::http1::frame_request(head)) return 0;

  const auto path = request_path(head);
  const auto query = request_query(head);
  (void)uri_authority(head);
  (void)host_text(head);
  check(path.find('?') == std::string_view::npos);
  if (query) (void)strip_token_query(*query);
  (void)request_has_credentials(head);
  (void)is_agent_session_path(path);
  (void)header_string(head, "x-qor-access-kind");
  (void)direct_route(settings(), head);
  if (head.method() == boost::beast::http::verb::connect) {
    (void)external_connect_target(head);
    (void)external_access_kind(head);
  }
  if (auto key = first_value(head, "sec-websocket-key")) (void)websocket_accept(*key);

  DispatchInputs inputs;
  inputs.tls = flags & 1;
  inputs.managed = static_cast<ManagedProbe>((flags >> 1) % 3);
  inputs.has_agent_api = flags & 8;
  inputs.has_vornix_api = flags & 16;
  inputs.agent_api_path = flags & 32;
  const auto decided = classify(settings(), head, inputs);
  (void)family_name(decided.family);
  if (decided.family == Family::ReverseProxy && !decided.answer) {
    check(decided.route != nullptr);
    bool known = false;
    for (const auto& r : settings().proxy_routes) known = known || &r == decided.route;
    check(known);
  }
  return 0;
}

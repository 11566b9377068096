// Reads arbitrary text with every configuration reader of the process (the
// first byte picks one): the service configuration file, the agent
// configuration, the control-plane link settings, the static and
// reverse-proxy route lists, client networks, the node security mode and
// web URLs. Readers must fail with a message, never crash or read past
// their input, whatever the nesting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config/agent_config.hpp"
#include "apiserver/process/config.hpp"
#include "base/uri.hpp"
#include "base/web_url.hpp"
#include "ingress/config/control_config.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/config/proxy_route.hpp"
#include "ingress/config/static_route.hpp"
#include "json/reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {
using qor::fuzz::check;
namespace ic = qor::ingress::config;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto got = qor::json::parse<qor::apiserver::process::Config>(
          text, [](qor::json::Reader& r, qor::apiserver::process::Config& out) {
            return qor::apiserver::process::read_json(r, out);
          });
      if (!got) (void)got.error().display();
      break;
    }
    case 1: {
      auto got = qor::agent::config::parse(text);
      if (!got) (void)got.error().display();
      break;
    }
    case 2: {
      auto got = qor::json::parse<ic::ControlConfig>(
          text, [](qor::json::Reader& r, ic::ControlConfig& out) { return ic::read_json(r, out); });
      if (!got) (void)got.error().display();
      break;
    }
    case 3: {
      if (auto routes = ic::parse_static_routes(text)) {
        check(!routes->empty());
        for (const auto& r : *routes) check(!r.path.empty() && r.path.front() == '/');
      }
      break;
    }
    case 4: {
      if (auto routes = ic::parse_proxy_routes(text)) {
        for (const auto& r : *routes) {
          check(!r.path_prefix.empty() && r.path_prefix.front() == '/');
          (void)r.matches(text, text);
          (void)r.path_and_query(text, text);
        }
      }
      break;
    }
    case 5:
      (void)ic::IpNetwork::parse(text);
      (void)ic::parse_node_security_mode(text);
      break;
    default: {
      (void)qor::base::parse_web_url(text);
      (void)qor::base::parse_uri(text);
      if (auto form = qor::base::split_absolute_form(text)) {
        check(form->scheme.size() + 3 + form->authority.size() + form->rest.size() == text.size());
      }
      break;
    }
  }
  return 0;
}

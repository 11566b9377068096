/*
 * Answers with a constant JSON list, built anew on each call; the handler ignores its request, so
 * no input changes the answer.
 */
#include "apiserver/api/capabilities.hpp"

#include <nlohmann/json.hpp>

#include "apiserver/api/envelopes.hpp"

namespace qor::apiserver::api {

RouteHandler capabilities_handler() {
  return [](RouteRequest&) -> boost::asio::awaitable<net::http1::Response> {
    const nlohmann::json list = {{"capabilities", nlohmann::json::array({"workload-probes-v1"})}};
    co_return plain(200, list);
  };
}

}  // namespace qor::apiserver::api

/*
 * Serves as the fallback that turns any request into one fixed JSON 404. The handler first drains
 * the body up to a bound, then settles on a request id, and puts that same id into both the error
 * detail and the response header so the two can be matched.
 */
#include "apiserver/api/api.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "apiserver/api/error_detail.hpp"
#include "transport/request.hpp"

namespace qor::apiserver::http {
namespace {

namespace bhttp = boost::beast::http;

// Bodies the router reads are bounded at 1 MiB; beyond that nothing more is
// read and the connection closes after the answer.
constexpr std::size_t kBodyLimit = 1024 * 1024;

bool blank(std::string_view value) {
  return value.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Accepts tab and 0x20 to 0x7e. An empty value passes too, which is why the caller also tests for
// blank.
bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

class RouteNotFoundApi final : public Api {
 public:
  boost::asio::awaitable<Response> serve(Request& request) override {
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = 0;
    // The bound is tested before each read, so the total can pass 1 MiB by at most one 16 KiB
    // buffer. A read error ends the loop just as the end of the body does, and the 404 is still
    // built.
    while (total <= kBodyLimit) {
      auto n = co_await request.body.read_some(scratch);
      if (!n || *n == 0) break;
      total += *n;
    }

    std::string request_id;
    auto it = request.head.find("x-request-id");
    if (it != request.head.end() && header_text(it->value()) && !blank(it->value())) {
      request_id = std::string(it->value());
    } else {
      request_id = transport::new_uuid_v4();
    }

    control::convert::Status status{net::grpc::StatusCode::NotFound, "route not found", {}, {}};
    auto detail = errors::ErrorDetail::from_status(status, request_id, std::nullopt, std::nullopt,
                                                   error::OperationOutcome::NotStarted);
    nlohmann::json body = nlohmann::json::object();
    body["code"] = 404;
    body["data"] = nullptr;
    body["error"] = detail.to_json();
    body["message"] = status.message;

    Response response{bhttp::status::not_found, 11};
    response.set(bhttp::field::content_type, "application/json");
    response.set("x-request-id", request_id);
    response.body() = body.dump();
    co_return response;
  }
};

}  // namespace

std::shared_ptr<Api> route_not_found_api() { return std::make_shared<RouteNotFoundApi>(); }

}  // namespace qor::apiserver::http

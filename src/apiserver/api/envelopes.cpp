#include "apiserver/api/envelopes.hpp"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "apiserver/api/error_detail.hpp"
#include "base/base64.hpp"

namespace qor::apiserver::api {

namespace bhttp = boost::beast::http;

std::uint16_t http_status(net::grpc::StatusCode code) {
  using C = net::grpc::StatusCode;
  switch (code) {
    case C::InvalidArgument: return 400;
    case C::DeadlineExceeded: return 504;
    case C::NotFound: return 404;
    case C::AlreadyExists: return 409;
    case C::PermissionDenied: return 403;
    case C::ResourceExhausted: return 429;
    case C::FailedPrecondition: return 409;
    case C::Aborted: return 409;
    case C::OutOfRange: return 413;
    case C::Unimplemented: return 501;
    case C::Unavailable: return 503;
    case C::Unauthenticated: return 401;
    default: return 500;  // OK as a failure, Cancelled, Unknown, Internal, DataLoss, others
  }
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response plain(std::uint16_t status, const nlohmann::json& value) {
  Response out{static_cast<bhttp::status>(status), 11};
  out.set(bhttp::field::content_type, "application/json");
  if (status != 204) {
    std::string body;
    body.reserve(128);
    body = compact_json(value);
    out.body() = std::move(body);
  }
  return out;
}

Response error_response(Status status, std::string_view request_id,
                        std::optional<std::string_view> operation_id,
                        std::optional<std::string_view> environment_id, bool write) {
  const auto code = http_status(status.code);
  const auto detail = ErrorDetail::from_status(
      status, request_id, operation_id, environment_id,
      write ? error::OperationOutcome::Unknown : error::OperationOutcome::NotStarted);
  nlohmann::json object = nlohmann::json::object();
  object["code"] = code;
  object["data"] = nullptr;
  object["error"] = detail.to_json();
  object["message"] = std::move(status.message);
  return plain(code, object);
}

Response response(std::expected<std::optional<nlohmann::json>, Status> result,
                  std::string_view request_id, std::optional<std::string_view> operation_id,
                  std::optional<std::string_view> environment_id, bool write) {
  if (!result) {
    return error_response(std::move(result.error()), request_id, operation_id, environment_id,
                          write);
  }
  nlohmann::json object = nlohmann::json::object();
  object["code"] = 200;
  object["message"] = "";
  if (*result && !(*result)->is_null()) {
    object["data"] = base::base64_encode(compact_json(**result));
  } else {
    object["data"] = nullptr;
  }
  return plain(200, object);
}

}  // namespace qor::apiserver::api

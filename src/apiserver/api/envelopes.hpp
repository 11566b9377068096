#pragma once
// The JSON answers of the management API: a plain JSON body, the operation
// envelope ({"code":200,"data":<Base64 of the result>,"message":""}) and the
// error envelope ({"code":<http>,"data":null,"error":{...},"message":...}).
// Every failure inside the API is a control-plane style status, so
// `error_response` is the one place where a failure becomes an HTTP status.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "control/convert/status.hpp"

namespace qor::apiserver::api {

using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Status = control::convert::Status;

// The HTTP status that answers a failure with this status code.
std::uint16_t http_status(net::grpc::StatusCode code);

// Compact JSON text, members in ascending byte order of their keys. Text that
// is not valid UTF-8 is written with replacement characters instead of
// failing.
std::string compact_json(const nlohmann::json& value);

// `value` as the whole body with "content-type: application/json"; a 204 has
// no body (but keeps the header).
Response plain(std::uint16_t status, const nlohmann::json& value);

// The error envelope for `status`. `write` is set when the failed request is a
// write whose effect may already have happened.
Response error_response(Status status, std::string_view request_id,
                        std::optional<std::string_view> operation_id,
                        std::optional<std::string_view> environment_id, bool write);

// The operation envelope for a result, or the error envelope for a failure.
Response response(std::expected<std::optional<nlohmann::json>, Status> result,
                  std::string_view request_id, std::optional<std::string_view> operation_id,
                  std::optional<std::string_view> environment_id, bool write);

}  // namespace qor::apiserver::api

/*
 * Builds the API's JSON responses from a result or a failed Status. response picks the envelope: a
 * failure goes to error_response, which takes the HTTP status from http_status and the "error"
 * member from ErrorDetail, while a result is dumped by compact_json and carried as Base64 text.
 * plain skips the envelope and sends the value itself.
 */
#include "apiserver/api/envelopes.hpp"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "apiserver/api/error_detail.hpp"
#include "base/base64.hpp"
#include "json/writer.hpp"

namespace qor::apiserver::api {

namespace bhttp = boost::beast::http;

// The mapping loses detail: AlreadyExists, FailedPrecondition and Aborted all become 409, so a
// client tells such cases apart by the error detail or the message. OutOfRange is 413 because the
// body reader reports an oversized body with it.
std::uint16_t http_status(net::grpc::StatusCode code) {
  using C = net::grpc::StatusCode;
  switch (code) {
    case C::InvalidArgument:
      return 400;
    case C::DeadlineExceeded:
      return 504;
    case C::NotFound:
      return 404;
    case C::AlreadyExists:
      return 409;
    case C::PermissionDenied:
      return 403;
    case C::ResourceExhausted:
      return 429;
    case C::FailedPrecondition:
      return 409;
    case C::Aborted:
      return 409;
    case C::OutOfRange:
      return 413;
    case C::Unimplemented:
      return 501;
    case C::Unavailable:
      return 503;
    case C::Unauthenticated:
      return 401;
    default:
      return 500;  // OK as a failure, Cancelled, Unknown, Internal, DataLoss, others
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

namespace {

// A JSON body whose bytes are already written.
Response with_body(std::uint16_t status, std::string body) {
  Response out{static_cast<bhttp::status>(status), 11};
  out.set(bhttp::field::content_type, "application/json");
  if (status != 204) out.body() = std::move(body);
  return out;
}

void append_code(std::string& out, std::uint16_t code) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  (void)ec;  // five digits at most
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

// The envelopes have a fixed shape, so their text is written directly, in
// the bytes a compact dump of the same object gives (members in ascending
// key order).
Response error_response(Status status, std::string_view request_id,
                        std::optional<std::string_view> operation_id,
                        std::optional<std::string_view> environment_id, bool write) {
  const auto code = http_status(status.code);
  // `write` changes the detail but not the HTTP status. For Unavailable both cases answer 503, yet
  // a write says OutcomeUnknown with SameOperation, and a read says Unavailable with AfterBackoff.
  const auto detail = ErrorDetail::from_status(
      status, request_id, operation_id, environment_id,
      write ? error::OperationOutcome::Unknown : error::OperationOutcome::NotStarted);
  std::string body;
  body.reserve(160 + status.message.size() + request_id.size());
  body.append("{\"code\":");
  append_code(body, code);
  body.append(",\"data\":null,\"error\":");
  detail.append_json(body);
  body.append(",\"message\":");
  // The message is free text, so it goes through the JSON string writer; appended raw, a quote in
  // it would break the envelope.
  json::append_string_lossy(body, status.message);
  body.push_back('}');
  return with_body(code, std::move(body));
}

Response response(std::expected<std::optional<nlohmann::json>, Status> result,
                  std::string_view request_id, std::optional<std::string_view> operation_id,
                  std::optional<std::string_view> environment_id, bool write) {
  if (!result) {
    return error_response(std::move(result.error()), request_id, operation_id, environment_id,
                          write);
  }
  std::string body;
  // An absent result and a JSON null give the same answer. Without the is_null check a null would
  // be sent as "bnVsbA==", the Base64 of the text null.
  if (*result && !(*result)->is_null()) {
    // Base64 text needs no escaping.
    const std::string data = base::base64_encode(compact_json(**result));
    // The fixed text around the data is 35 bytes, 20 before it and 15 after, so 40 spare bytes
    // avoid a second allocation.
    body.reserve(data.size() + 40);
    body.append("{\"code\":200,\"data\":\"");
    body.append(data);
    body.append("\",\"message\":\"\"}");
  } else {
    body = R"({"code":200,"data":null,"message":""})";
  }
  return with_body(200, std::move(body));
}

}  // namespace qor::apiserver::api

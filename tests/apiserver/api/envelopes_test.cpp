/*
 * Pins the exact bytes and HTTP statuses of the API's answers: plain JSON, the success envelope
 * whose data is Base64 of compact JSON, and the error envelope. The tests call the builders
 * directly, with no server, and compare whole bodies as text, so a change in key order, spacing or
 * escaping fails here. A gRPC status passed in decides both the HTTP status and the "code" member,
 * and the last flag of the envelope builders decides whether an ambiguous failure is reported as
 * an unknown outcome. The last test rebuilds the error envelope as a JSON tree and uses its dump
 * as the reference.
 */
#include "apiserver/api/envelopes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiserver/api/error_detail.hpp"
#include "base/base64.hpp"

namespace {

using nlohmann::json;
using qor::apiserver::api::error_response;
using qor::apiserver::api::http_status;
using qor::apiserver::api::plain;
using qor::apiserver::api::response;
using qor::apiserver::api::Status;
using qor::net::grpc::StatusCode;

// Beast gives an empty view for a missing field, so a missing header shows up as a mismatch with
// "". The copy keeps the text independent of the response.
std::string content_type(const qor::apiserver::api::Response& r) {
  return std::string(r[boost::beast::http::field::content_type]);
}

TEST(Plain, CompactSortedBodyAndNoBodyFor204) {
  // "z" goes in before "a", but nlohmann's default object keeps its keys sorted, so "a" comes out
  // first.
  json value = json::object();
  value["z"] = 1;
  value["a"] = json::array({true, nullptr});
  auto ok = plain(200, value);
  EXPECT_EQ(ok.result_int(), 200u);
  EXPECT_EQ(content_type(ok), "application/json");
  EXPECT_EQ(ok.body(), R"({"a":[true,null],"z":1})");

  // The same non-empty value with 204: the body is dropped while the content type stays.
  auto none = plain(204, value);
  EXPECT_EQ(none.result_int(), 204u);
  EXPECT_EQ(content_type(none), "application/json");
  EXPECT_EQ(none.body(), "");
}

TEST(OperationEnvelope, GoldenBytes) {
  auto success = response(std::optional<json>(json{{"success", true}}), "r", std::nullopt,
                          std::nullopt, false);
  EXPECT_EQ(success.result_int(), 200u);
  EXPECT_EQ(success.body(), R"({"code":200,"data":"eyJzdWNjZXNzIjp0cnVlfQ==","message":""})");
  // Decodes the literal above, proving that it stands for the 16 bytes of the compact JSON and is
  // not just a matching string.
  EXPECT_EQ(qor::base::base64_decode("eyJzdWNjZXNzIjp0cnVlfQ==").value(), R"({"success":true})");

  // No value and an explicit JSON null must look the same: "data" is a bare null, not the Base64
  // of the text "null".
  for (auto result : {std::optional<json>(), std::optional<json>(json(nullptr))}) {
    auto r = response(result, "r", std::nullopt, std::nullopt, false);
    EXPECT_EQ(r.body(), R"({"code":200,"data":null,"message":""})");
  }

  // The sorting must also hold inside the Base64, where a look at the outer body would not show
  // it.
  json za = json::object();
  za["z"] = 1;
  za["a"] = 2;
  auto sorted = response(std::optional<json>(za), "r", std::nullopt, std::nullopt, false);
  auto data = json::parse(sorted.body())["data"].get<std::string>();
  EXPECT_EQ(qor::base::base64_decode(data).value(), R"({"a":2,"z":1})");

  // A failure result becomes the error envelope.
  auto failed = response(std::unexpected(Status{StatusCode::NotFound, "gone", {}, {}}), "r",
                         std::nullopt, std::nullopt, false);
  EXPECT_EQ(failed.result_int(), 404u);
  EXPECT_EQ(json::parse(failed.body())["message"], "gone");
}

TEST(ErrorEnvelope, GoldenBytesWithAndWithoutIds) {
  // Both ids are absent and must be left out of "error", not written as null.
  auto bare = error_response(Status{StatusCode::NotFound, "route not found", {}, {}}, "req-1",
                             std::nullopt, std::nullopt, false);
  EXPECT_EQ(bare.result_int(), 404u);
  EXPECT_EQ(content_type(bare), "application/json");
  EXPECT_EQ(bare.body(),
            R"({"code":404,"data":null,"error":{"code":"NOT_FOUND","outcome":"terminal",)"
            R"("requestId":"req-1","retry":"never"},"message":"route not found"})");

  // With the last flag true, Unavailable turns into OUTCOME_UNKNOWN with retry "same_operation".
  // The HTTP status still follows the gRPC code and stays 503.
  auto ids = error_response(Status{StatusCode::Unavailable, "down", {}, {}}, "req-2",
                            std::string_view("op-9"), std::string_view("env-3"), true);
  EXPECT_EQ(ids.result_int(), 503u);
  EXPECT_EQ(ids.body(),
            R"({"code":503,"data":null,"error":{"code":"OUTCOME_UNKNOWN","environmentId":"env-3",)"
            R"("operationId":"op-9","outcome":"unknown","requestId":"req-2",)"
            R"("retry":"same_operation"},"message":"down"})");

  // Exactly four keys, "data" null; a message outside ASCII unchanged.
  auto utf8 = error_response(Status{StatusCode::InvalidArgument, "caf\xc3\xa9", {}, {}}, "r",
                             std::nullopt, std::nullopt, false);
  auto parsed = json::parse(utf8.body());
  EXPECT_EQ(parsed.size(), 4u);
  EXPECT_TRUE(parsed["data"].is_null());
  EXPECT_NE(utf8.body().find("\"message\":\"caf\xc3\xa9\""), std::string::npos);
}

// The lone byte 0xff becomes U+FFFD, the bytes ef bf bd. A strict nlohmann dump would throw on it,
// and the caller would get no envelope.
TEST(ErrorEnvelope, MessageThatIsNotUtf8StillAnswers) {
  auto r = error_response(Status{StatusCode::Internal, "bad\xff", {}, {}}, "r", std::nullopt,
                          std::nullopt, false);
  EXPECT_EQ(r.result_int(), 500u);
  EXPECT_EQ(json::parse(r.body())["message"], "bad\xef\xbf\xbd");
}

TEST(HttpStatus, EveryCode) {
  // Indexed by the numeric gRPC code: entry 5 (NotFound) is 404, entry 14 (Unavailable) 503 and
  // entry 16 (Unauthenticated) 401. Entry 0 is 500 because Ok passed as an error is itself an
  // internal error.
  const std::uint16_t expected[17] = {500, 500, 500, 400, 504, 404, 409, 403, 429,
                                      409, 409, 413, 501, 500, 503, 500, 401};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(http_status(static_cast<StatusCode>(code)), expected[code]) << code;
    auto r = error_response(Status{static_cast<StatusCode>(code), "m", {}, {}}, "r", std::nullopt,
                            std::nullopt, false);
    EXPECT_EQ(r.result_int(), expected[code]) << code;
    EXPECT_EQ(json::parse(r.body())["code"], expected[code]) << code;
  }
  // One past the last defined code: an unknown number falls back to 500.
  EXPECT_EQ(http_status(static_cast<StatusCode>(17)), 500);
}

// The envelope's text is that of the tree it stands for, byte for byte.
TEST(ErrorEnvelope, BytesOfTheJsonTree) {
  using qor::apiserver::api::ErrorDetail;
  using qor::error::OperationOutcome;
  for (std::string message : {"", "route not found", "say \"no\"\n", "caf\xc3\xa9", "bad\xff"}) {
    for (bool write : {false, true}) {
      Status status{StatusCode::Unavailable, message, {}, {}};
      // The tab in the request id forces escaping outside the message too; the missing environment
      // id checks that it is left out.
      auto r = error_response(status, "req\t1", std::string_view("op"), std::nullopt, write);
      json tree = json::object();
      tree["code"] = 503;
      tree["data"] = nullptr;
      tree["error"] =
          ErrorDetail::from_status(status, "req\t1", std::string_view("op"), std::nullopt,
                                   write ? OperationOutcome::Unknown : OperationOutcome::NotStarted)
              .to_json();
      tree["message"] = message;
      // The replace handler is needed for "bad\xff", which would make the default dump throw. With
      // ASCII escaping off, the bytes of "caf\xc3\xa9" stay as they are.
      EXPECT_EQ(r.body(), tree.dump(-1, ' ', false, json::error_handler_t::replace)) << message;
    }
  }
}

}  // namespace

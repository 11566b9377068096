// Download answers without a transfer: the token shape check, the response
// plan with its byte ranges and headers, and the error answers.

#include "ingress/transfer/download_http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace qor::ingress::transfer {
namespace {

CheckedDownload verified(std::uint64_t size, std::string name = "f.bin") {
  return {.expiry = 10, .path = "/assets/" + name, .name = name, .size = size, .verified = true};
}

std::string header(const ResponsePlan& plan, std::string_view name) {
  for (const auto& [n, v] : plan.headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

TEST(ResponsePlan, RangeTableOverAThousandBytes) {
  const struct {
    std::vector<std::string_view> ranges;
    unsigned status;
    std::uint64_t start;
    std::uint64_t length;
  } served[] = {
      {{}, 200, 0, 1000},
      {{"bytes=0-499"}, 206, 0, 500},
      {{"bytes=-200"}, 206, 800, 200},
      {{"bytes=-5000"}, 206, 0, 1000},
      {{"bytes=900-"}, 206, 900, 100},
      {{"bytes=500-5000"}, 206, 500, 500},
      {{"bytes=999-999"}, 206, 999, 1},
      {{" \t "}, 200, 0, 1000},
      {{"  bytes=1-2\t"}, 206, 1, 2},
      {{"bytes=0-99999999999999999999999"}, 206, 0, 1000},
  };
  for (const auto& c : served) {
    const auto plan = ResponsePlan::make(verified(1000), "GET", c.ranges, false);
    ASSERT_TRUE(plan) << (c.ranges.empty() ? "none" : c.ranges[0]);
    EXPECT_EQ(plan->status, c.status);
    EXPECT_EQ(plan->start, c.start);
    EXPECT_EQ(plan->length, c.length);
    EXPECT_EQ(header(*plan, "content-length"), std::to_string(c.length));
    EXPECT_EQ(header(*plan, "accept-ranges"), "bytes");
    if (c.status == 206) {
      EXPECT_EQ(header(*plan, "content-range"), "bytes " + std::to_string(c.start) + "-" +
                                                    std::to_string(c.start + c.length - 1) +
                                                    "/1000");
    } else {
      EXPECT_EQ(header(*plan, "content-range"), "<absent>");
    }
  }
  const std::vector<std::vector<std::string_view>> refused = {
      {"bytes=1000-"},      {"bytes=-0"},
      {"bytes=5-4"},        {"bytes=0-1,5-6"},
      {"bytes= 0-1"},       {"Bytes=0-1"},
      {"bytes=5"},          {"bytes=0-1", "bytes=0-1"},
      {"bytes=-"},          {"bytes=+1-2"},
      {"bytes=1--2"},       {"bytes=0-1\x01"},
      {"bytes=0-\xC3\xA9"}, {"bytes=99999999999999999999999-"},
  };
  for (const auto& r : refused) {
    const auto plan = ResponsePlan::make(verified(1000), "GET", r, false);
    ASSERT_FALSE(plan) << r[0];
    EXPECT_EQ(plan.error(), HttpError::range(1000)) << r[0];
    const auto reply = plan.error().response();
    EXPECT_EQ(reply.status, 416u);
    EXPECT_EQ(reply.header("content-range"), "bytes */1000");
    EXPECT_EQ(reply.body, "");
  }
}

TEST(ResponsePlan, HeadersAndBodylessAnswers) {
  std::vector<std::string_view> range = {"bytes=0-1"};
  // A plain download ignores ranges and inline display.
  CheckedDownload plain{
      .expiry = {}, .path = "/w/report.txt", .name = "report.txt", .size = 10, .verified = false};
  auto plan = ResponsePlan::make(plain, "GET", range, true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->status, 200u);
  EXPECT_EQ(plan->length, 10u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-length", "10"},
      {"cache-control", "no-store"},
      {"content-type", "text/plain; charset=utf-8"},
      {"content-disposition", "attachment; filename*=UTF-8''report.txt"}};
  EXPECT_EQ(plan->headers, expected);

  plan = ResponsePlan::make(verified(3, "r\xC3\xA9sum\xC3\xA9 1.pdf"), "HEAD", {}, true);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->no_body);
  EXPECT_EQ(header(*plan, "content-type"), "application/pdf");
  EXPECT_EQ(header(*plan, "content-disposition"),
            "inline; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf");

  plan = ResponsePlan::make(verified(0, "noext"), "GET", {}, false);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->no_body);
  EXPECT_EQ(header(*plan, "content-length"), "0");
  EXPECT_EQ(header(*plan, "content-type"), "application/octet-stream");
  EXPECT_EQ(ResponsePlan::make(verified(0), "GET", range, false).error(), HttpError::range(0));
  EXPECT_EQ(media_type(".bashrc"), "application/octet-stream");
  EXPECT_EQ(media_type("a.PNG"), "image/png");
  EXPECT_EQ(media_type("a.unknownext"), "application/octet-stream");

  const auto method = ResponsePlan::make(plain, "POST", {}, false);
  ASSERT_FALSE(method);
  const auto reply = method.error().response();
  EXPECT_EQ(reply.status, 405u);
  EXPECT_EQ(reply.header("allow"), "GET, HEAD");
  EXPECT_EQ(reply.body, R"({"code":"METHOD_NOT_ALLOWED","error":"unsupported download method"})");
}

TEST(HttpError, Answers) {
  using T = TokenError::Kind;
  using R = files::ReadError;
  const struct {
    HttpError error;
    unsigned status;
    std::string body;
  } cases[] = {
      {HttpError::of(TokenError{T::Expired, {}}), 403,
       R"({"code":"FORBIDDEN","error":"download authorization expired"})"},
      {HttpError::of(TokenError::invalid("encoding")), 400,
       R"({"code":"BAD_REQUEST","error":"invalid download token: encoding"})"},
      {HttpError::of(TokenError{T::Secret, {}}), 502,
       R"({"code":"INTERNAL_ERROR","error":"invalid download signing secret"})"},
      {HttpError::of(TokenError{T::TooLarge, {}}), 413,
       R"({"code":"PAYLOAD_TOO_LARGE","error":"download verification input exceeds its size limit"})"},
      {HttpError::of(R::Identity), 403,
       R"({"code":"FORBIDDEN","error":"a verified tenant and Environment identity are required"})"},
      {HttpError::of(R::NotFound), 404,
       R"({"code":"NOT_FOUND","error":"Environment or file not found in the authorized scope"})"},
      {HttpError::of(R::TooLarge), 413,
       R"({"code":"PAYLOAD_TOO_LARGE","error":"Environment file exceeds the read limit"})"},
      {HttpError::of(R::Timeout), 502,
       R"({"code":"INTERNAL_ERROR","error":"Environment read deadline exceeded"})"},
      {HttpError{HttpError::Kind::Headers, {}, 0}, 502,
       R"({"code":"INTERNAL_ERROR","error":"invalid download response headers"})"},
  };
  for (const auto& c : cases) {
    const auto reply = c.error.response();
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
  }
}

std::string padded(std::string_view json) {
  auto text = base::base64_encode(json);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(TokenShape, Table) {
  const std::string tag = "." + std::string(64, 'a');
  const struct {
    std::string token;
    std::optional<TokenError> error;
  } cases[] = {
      {padded(R"({"path":"/a","sid":"s"})") + tag, std::nullopt},
      {base::base64url_encode(R"({"path":"/a","sid":"s"})"), std::nullopt},  // unpadded, no tag
      {padded(R"({"kind":"verified_asset_v1","sid":""})"), std::nullopt},
      {padded(R"({"path":"  ","sid":"s"})"), TokenError::invalid("path required")},
      {padded(R"({"kind":"other","sid":"s"})"), TokenError::invalid("path required")},
      {padded(R"({"path":"/a"})"), TokenError::invalid("session required")},
      {padded(R"({"path":"/a","sid":1})"), TokenError::invalid("session required")},
      {padded("[]"), TokenError::invalid("object required")},
      {padded("{"), TokenError::invalid("JSON")},
      {"", TokenError::invalid("JSON")},
      {"***", TokenError::invalid("encoding")},
      {std::string(16385, 'a'), TokenError{TokenError::Kind::TooLarge, {}}},
  };
  for (const auto& c : cases) {
    const auto got = token_shape(c.token);
    if (c.error) {
      ASSERT_FALSE(got) << c.token.substr(0, 40);
      EXPECT_EQ(got.error(), *c.error) << c.token.substr(0, 40);
    } else {
      EXPECT_TRUE(got) << c.token << ": " << got.error().display();
    }
  }
}

}  // namespace
}  // namespace qor::ingress::transfer

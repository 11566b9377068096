#include "apiserver/api/pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <regex>
#include <set>

namespace {

using namespace qor::apiserver::api;
using Fields = boost::beast::http::fields;

bool is_uuid_v4(const std::string& id) {
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, re);
}

TEST(RequestId, FromHeaderOrFreshUuid) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> expected;  // nullopt: a fresh UUID v4
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"abc", "abc"},
      {"a b\tc", "a b\tc"},    // inner white space kept
      {" \t ", std::nullopt},  // blank
      {"", std::nullopt},      // empty
      {"ab\x01"
       "c",
       std::nullopt},                 // a control byte: not text
      {"caf\xc3\xa9", std::nullopt},  // outside visible ASCII
  };
  for (const auto& c : cases) {
    Fields fields;
    // A valid traceparent never becomes the request id.
    fields.set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    if (c.header) fields.set("x-request-id", *c.header);
    const auto id = request_id(fields);
    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
    } else {
      EXPECT_TRUE(is_uuid_v4(id)) << id;
      EXPECT_NE(id, "4bf92f3577b34da6a3ce929d0e0e4736");
    }
  }
  // Two requests of one trace get different ids.
  Fields fields;
  fields.set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_NE(request_id(fields), request_id(fields));
}

TEST(RequestId, EchoOnlyWithoutControlBytes) {
  EXPECT_TRUE(echoable_request_id(""));
  EXPECT_TRUE(echoable_request_id("a\tb"));
  EXPECT_TRUE(echoable_request_id("caf\xc3\xa9"));
  EXPECT_FALSE(echoable_request_id("a\nb"));
  EXPECT_FALSE(echoable_request_id("a\x7f"));
}

TEST(Header, VisibleAsciiAndTabOnly) {
  Fields fields;
  fields.set("a", "x\ty ~");
  fields.set("b", "x\x7f");
  EXPECT_EQ(header(fields, "a"), "x\ty ~");
  EXPECT_EQ(header(fields, "b"), std::nullopt);
  EXPECT_EQ(header(fields, "missing"), std::nullopt);
}

// The checks pass over whole words of plain bytes first: a byte of each kind
// at every place of a value longer than two words, in a word or in the tail.
TEST(Header, EveryByteKindAtEveryPlace) {
  struct Kind {
    char byte;
    bool header_ok;  // header() gives the value
    bool echo_ok;    // echoable_request_id() says yes
  };
  const std::vector<Kind> kinds = {
      {'\t', true, true},     {' ', true, true},     {'~', true, true},      {'\0', false, false},
      {'\x01', false, false}, {'\n', false, false},  {'\x1f', false, false}, {'\x7f', false, false},
      {'\x80', false, true},  {'\xff', false, true},
  };
  for (const auto& kind : kinds) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string value(20, 'v');
      value[at] = kind.byte;
      Fields fields;
      fields.set("x-value", value);
      EXPECT_EQ(header(fields, "x-value").has_value(), kind.header_ok)
          << int(static_cast<unsigned char>(kind.byte)) << " at " << at;
      EXPECT_EQ(echoable_request_id(value), kind.echo_ok)
          << int(static_cast<unsigned char>(kind.byte)) << " at " << at;
    }
  }
}

TEST(RouteName, Labels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/global-scheduler/nodes", "/global-scheduler/*"},
      {"/global-scheduler", "other"},
      {"/api/admin/keys", "/api/admin/*"},
      {"/api/admin", "other"},
      {"/api/agents", "/api/agent/*"},
      {"/api/agent/x", "/api/agent/*"},
      {"/api/environment/v1/environments/ID/snapshots", "/api/environment/v1/snapshots/*"},
      {"/x/snapshots", "/api/environment/v1/snapshots/*"},
      {"/api/environment/v1/environments", "/api/environment/*"},
      {"/API/environment", "other"},
      {"", "other"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(route_name(path), label) << path;
}

}  // namespace

// The header rules every forwarding path shares.

#include "ingress/to_upstream/hop_headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qor::ingress::to_upstream {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Fields fields(const Headers& list) {
  Fields f;
  for (const auto& [name, value] : list) f.insert(name, value);
  return f;
}

std::vector<std::string> names(const Fields& f) {
  std::vector<std::string> out;
  for (const auto& h : f) out.emplace_back(h.name_string());
  return out;
}

TEST(HopHeaders, StripRemovesTheFixedSetAndEveryNameListedInConnection) {
  struct Case {
    Headers in;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {{{"Connection", "keep-alive, x-custom"},
        {"x-custom", "1"},
        {"Keep-Alive", "timeout=5"},
        {"x-other", "2"}},
       {"x-other"}},
      // Two Connection headers, blanks around tokens, names in other cases.
      {{{"connection", " X-A "}, {"connection", "x-b,,"}, {"x-a", "1"}, {"X-B", "2"}, {"x-c", "3"}},
       {"x-c"}},
      // The fixed set, without any Connection header.
      {{{"proxy-connection", "1"},
        {"proxy-authenticate", "1"},
        {"proxy-authorization", "1"},
        {"te", "trailers"},
        {"trailer", "x"},
        {"transfer-encoding", "chunked"},
        {"upgrade", "websocket"},
        {"host", "h"}},
       {"host"}},
      // A Connection header after others counts as much as the first.
      {{{"connection", "x-a"}, {"x-a", "1"}, {"host", "h"}, {"Connection", "x-b"}, {"x-b", "2"}},
       {"host"}},
      // A token that is no header name is skipped; the value still goes.
      {{{"connection", "bad name, x-ok"}, {"bad", "1"}, {"x-ok", "1"}, {"x-kept", "1"}},
       {"bad", "x-kept"}},
  };
  for (const auto& c : cases) {
    auto f = fields(c.in);
    strip_hop_by_hop_headers(f);
    EXPECT_EQ(names(f), c.left);
  }
}

TEST(HopHeaders, RequestedUpgradeNeedsTheTokenAndTheHeader) {
  struct Case {
    Headers in;
    std::optional<std::string> upgrade;
  };
  const std::vector<Case> cases = {
      {{{"connection", "Upgrade"}, {"upgrade", "websocket"}}, "websocket"},
      {{{"connection", "keep-alive, UPGRADE"}, {"upgrade", "WebSocket"}}, "WebSocket"},
      {{{"connection", "keep-alive"}, {"upgrade", "websocket"}}, std::nullopt},
      {{{"connection", "upgrade"}}, std::nullopt},
      {{{"upgrade", "websocket"}}, std::nullopt},
      {{{"connection", "upgraded"}, {"upgrade", "websocket"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_upgrade(fields(c.in)), c.upgrade);
}

TEST(HopHeaders, CloseTokenInAnyCaseAmongOtherTokens) {
  struct Case {
    Headers in;
    bool close;
  };
  const std::vector<Case> cases = {
      {{{"connection", "close"}}, true},
      {{{"connection", "CLOSE"}}, true},
      {{{"connection", "keep-alive , Close "}}, true},
      {{{"connection", "keep-alive"}, {"connection", "close"}}, true},
      {{{"connection", "keep-alive"}, {"server", "s"}, {"Connection", "close"}}, true},
      {{{"connection", "keep-alive"}}, false},
      {{{"connection", "closed"}}, false},
      {{}, false},
      // A value with bytes outside visible ASCII is ignored.
      {{{"connection", "close, caf\xc3\xa9"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_connection_close(fields(c.in)), c.close);
}

TEST(HopHeaders, KeepFramingStripsTheRestAndPutsBackOneFramingHeaderLast) {
  struct Case {
    Headers in;
    Headers left;
  };
  const std::vector<Case> cases = {
      {{{"Content-Length", "5"}, {"Connection", "keep-alive"}, {"x-a", "1"}},
       {{"x-a", "1"}, {"Content-Length", "5"}}},
      // Transfer-Encoding wins over Content-Length, and keeps its codings.
      {{{"content-length", "5"}, {"transfer-encoding", "gzip, chunked"}, {"x-b", "2"}},
       {{"x-b", "2"}, {"Transfer-Encoding", "gzip, chunked"}}},
      // The framing stays even when Connection names it.
      {{{"connection", "content-length, x-c"}, {"x-c", "1"}, {"content-length", "7"}, {"y", "2"}},
       {{"y", "2"}, {"Content-Length", "7"}}},
      // Repeated framing headers leave one, the first's value.
      {{{"content-length", "3"}, {"x-d", "1"}, {"content-length", "3"}},
       {{"x-d", "1"}, {"Content-Length", "3"}}},
      {{{"transfer-encoding", "chunked"}, {"transfer-encoding", "gzip"}},
       {{"Transfer-Encoding", "chunked"}}},
      // No framing: nothing is added.
      {{{"keep-alive", "timeout=5"}, {"a", "1"}}, {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    auto f = fields(c.in);
    strip_hop_by_hop_keep_framing(f);
    Headers left;
    for (const auto& h : f) left.emplace_back(h.name_string(), h.value());
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace qor::ingress::to_upstream

/*
 * Checks the rules for reaching another service: absolute deadlines in Unix milliseconds,
 * permitted service origins, token form, and the choice among Activator instances. Deadline
 * results are compared with clock readings taken before and after the call, since time moves on
 * during the test. An endpoint's validation checks its id and then applies the same origin rules
 * as service_origin. Ranking depends only on the scope and the instance ids, so callers with the
 * same inputs get the same order.
 */
#include "agent/core/transport.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "agent/core/discovery.hpp"
#include "agent/core/identity.hpp"

namespace qor::agent::transport {
namespace {

using namespace std::chrono_literals;
// The largest deadline that can be expressed; sums that would go past it must stop here instead of
// wrapping to a time in the past.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t now_ms() { return unix_time_millis().value(); }

TEST(AgentDeadlines, CappedDeadline) {
  // The lower bound uses a reading from before the call and the upper bound one from after it, so
  // a slow run cannot fail the test.
  const auto before = now_ms();
  auto plain = capped_deadline(std::nullopt, base::Duration(10s));
  ASSERT_TRUE(plain);
  EXPECT_GE(*plain, before + 10'000);
  EXPECT_LE(*plain, now_ms() + 10'000);

  // A cap 5 s away is earlier than the 10 s timeout and is returned unchanged. The later cap at 60
  // s does not bind, so the result falls below it.
  const auto cap = now_ms() + 5'000;
  EXPECT_EQ(capped_deadline(cap, base::Duration(10s)).value(), cap);
  const auto later_cap = now_ms() + 60'000;
  EXPECT_LT(capped_deadline(later_cap, base::Duration(10s)).value(), later_cap);

  EXPECT_EQ(capped_deadline(std::nullopt, base::Duration(kMax, 999'999'999)).value(), kMax);
  EXPECT_EQ(capped_deadline(std::nullopt, base::Duration::max()).value(), kMax);
  // This one overflows in the addition, not in the conversion: kMax / 1000 seconds make
  // 18446744073709551000 ms, just 615 below kMax, and adding the current time goes past it.
  EXPECT_EQ(capped_deadline(std::nullopt, base::Duration(kMax / 1000, 0)).value(), kMax);
  EXPECT_EQ(capped_deadline(std::nullopt, base::Duration(std::chrono::seconds::max())).value(),
            kMax);
  // The cap still applies after the sum has reached kMax, even though 7 ms after the epoch is long
  // gone.
  EXPECT_EQ(capped_deadline(7, base::Duration(kMax, 0)).value(), 7u);
  // Sub-millisecond parts are dropped, not rounded.
  const auto t0 = now_ms();
  // 999,999 ns is just under one millisecond and counts as 0, so the deadline equals the clock
  // reading.
  const auto sub = capped_deadline(std::nullopt, base::Duration(0, 999'999)).value();
  EXPECT_GE(sub, t0);
  EXPECT_LE(sub, now_ms());
}

TEST(AgentDeadlines, RemainingTime) {
  // A deadline that has passed gives zero, not a negative duration.
  EXPECT_EQ(remaining_time(0).value(), 0ms);
  EXPECT_EQ(remaining_time(now_ms() - 1000).value(), 0ms);
  const auto left = remaining_time(now_ms() + 5000).value();
  // Allows up to a second for a slow run. The upper bound is exact, as time can only have been
  // used up since the deadline was computed.
  EXPECT_GT(left, 4000ms);
  EXPECT_LE(left, 5000ms);
  // The largest deadline must not turn negative when converted to a signed duration.
  EXPECT_GT(remaining_time(kMax).value(), 0ms);
}

TEST(ServiceOrigin, Table) {
  constexpr std::string_view kRefused =
      "service URL must be a permitted HTTP(S) origin without credentials";
  struct Case {
    std::string_view url;
    bool plaintext;
    std::string_view result;  // the origin text, or the message
  };
  // The flag permits http only; ftp and ws stay refused with it on. Text that does not parse as an
  // absolute URL gets "invalid service URL", such as port 99999, which is above 65535; a parsed
  // URL that breaks the rules gets the other message. A bare "?" or "#" is refused though nothing
  // follows it, while a single trailing slash is accepted. Default ports are dropped and the host
  // is lower-cased.
  const Case cases[] = {
      {"https://activator.example", false, "https://activator.example"},
      {"https://activator.example/", false, "https://activator.example"},
      {"https://Activator.EXAMPLE:443/", false, "https://activator.example"},
      {"HTTPS://activator.example:8443", false, "https://activator.example:8443"},
      {"https://127.0.0.1:9000/", false, "https://127.0.0.1:9000"},
      {"https://[::1]:9000", false, "https://[::1]:9000"},
      {"http://activator.example", true, "http://activator.example"},
      {"http://activator.example:80/", true, "http://activator.example"},
      {"http://activator.example", false, kRefused},
      {"https://user@activator.example", false, kRefused},
      {"https://user:pw@activator.example", false, kRefused},
      {"https://:pw@activator.example", false, kRefused},
      {"https://activator.example/api", false, kRefused},
      {"https://activator.example/?", false, kRefused},
      {"https://activator.example?", false, kRefused},
      {"https://activator.example/#", false, kRefused},
      {"https://activator.example/?a=1", false, kRefused},
      {"ftp://activator.example", true, kRefused},
      {"ws://activator.example", true, kRefused},
      {"mailto:ops", true, kRefused},
      {"activator.example", false, "invalid service URL"},
      {"/relative", false, "invalid service URL"},
      {"https://", false, "invalid service URL"},
      {"https://activator.example:99999", false, "invalid service URL"},
      {"", false, "invalid service URL"},
  };
  for (const auto& c : cases) {
    auto got = service_origin(c.url, c.plaintext);
    EXPECT_EQ(got ? got->origin() : got.error(), c.result) << c.url;
  }
  // The origin has no trailing slash, but the serialized URL has one, so the two are not
  // interchangeable when building paths.
  EXPECT_EQ(service_origin("https://a.example:8443", false)->serialize(),
            "https://a.example:8443/");
}

TEST(ServiceToken, Rules) {
  EXPECT_TRUE(validate_service_token(std::string(32, 't')));
  EXPECT_FALSE(validate_service_token(std::string(31, 't')));
  // With the carriage return the token has 32 bytes, so the length rule is met and only the
  // newline rule can refuse it.
  EXPECT_EQ(validate_service_token(std::string(31, 't') + "\r").error(),
            "service token must contain at least 32 bytes and no newlines");
  EXPECT_FALSE(validate_service_token(std::string(40, 't') + "\n"));
}

TEST(ActivatorEndpoint, ValidateChecksTheIdThenTheOrigin) {
  using discovery::ActivatorEndpoint;
  EXPECT_TRUE((ActivatorEndpoint{"a1", "https://a.example"}.validate(false)));
  EXPECT_TRUE((ActivatorEndpoint{"a1", "http://a.example"}.validate(true)));
  EXPECT_EQ((ActivatorEndpoint{"a1", "http://a.example"}.validate(false)).error(),
            "service URL must be a permitted HTTP(S) origin without credentials");
  // Both id and URL are bad here; the id is reported because it is checked first.
  EXPECT_EQ((ActivatorEndpoint{"", "nonsense"}.validate(true)).error(),
            "Activator instance id must be nonempty, at most 512 bytes and contain no control "
            "characters");
  EXPECT_EQ((ActivatorEndpoint{"a1", "https://a.example/path"}.validate(true)).error(),
            "service URL must be a permitted HTTP(S) origin without credentials");
  EXPECT_EQ((ActivatorEndpoint{"a1", "nonsense"}.validate(true)).error(), "invalid service URL");

  // Keys may come in either order, but both are required and a repeated key is refused even with
  // the same value.
  auto read = json::parse<ActivatorEndpoint>(R"({"url":"https://a.example","id":"a1"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, "a1");
  EXPECT_FALSE(json::parse<ActivatorEndpoint>(R"({"id":"a1"})"));
  EXPECT_FALSE(json::parse<ActivatorEndpoint>(R"({"id":"a1","id":"a1","url":"u"})"));
}

TEST(ActivatorEndpoint, RankingIsStableAndIndependentOfInputOrder) {
  using discovery::ActivatorEndpoint;
  const std::vector<ActivatorEndpoint> members = {{"a", "https://a.example"},
                                                  {"b", "https://b.example"},
                                                  {"c", "https://c.example"},
                                                  {"d", "https://d.example"}};
  const Scope scope{"t", "n", "1", "b"};
  const auto ranked = discovery::ranked_endpoints(scope, members);
  ASSERT_EQ(ranked.size(), members.size());
  auto reversed = members;
  std::reverse(reversed.begin(), reversed.end());
  // Reversing the members must not change the ranking, so instances that list the same members
  // differently still agree.
  EXPECT_EQ(discovery::ranked_endpoints(scope, reversed), ranked);
  EXPECT_TRUE(discovery::ranked_endpoints(scope, {}).empty());
  // Digests computed independently: descending SHA-256(encode_key(scope) || 0 || id).
  const std::vector<ActivatorEndpoint> greek = {{"alpha", "https://1.example"},
                                                {"beta", "https://2.example"},
                                                {"gamma", "https://3.example"},
                                                {"delta", "https://4.example"}};
  // This fixed order pins the exact bytes that are hashed. A change to the scope encoding, the
  // zero separator or the sort direction would send existing bindings to other instances, and it
  // shows up here.
  std::vector<std::string> order;
  for (const auto& e : discovery::ranked_endpoints(scope, greek)) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"beta", "delta", "alpha", "gamma"}));
  // Removing an instance that does not rank first leaves the first one in place.
  auto without = members;
  // Drops the last-ranked instance. Each digest covers one id alone, so the others keep their
  // relative order.
  std::erase_if(without, [&](const auto& e) { return e.id == ranked.back().id; });
  EXPECT_EQ(discovery::ranked_endpoints(scope, without).front(), ranked.front());
  // Different bindings spread over the instances.
  std::set<std::string> firsts;
  // The inputs are constant, so the outcome is the same on each run. It asks only that 32 bindings
  // do not all rank the same instance first, not for an even spread.
  for (int i = 0; i < 32; ++i) {
    firsts.insert(
        discovery::ranked_endpoints(Scope{"t", "n", "1", "b" + std::to_string(i)}, members)
            .front()
            .id);
  }
  EXPECT_GT(firsts.size(), 1u);
}

}  // namespace
}  // namespace qor::agent::transport

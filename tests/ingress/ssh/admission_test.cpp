// The SSH listener's admission: how many unauthenticated connections one
// source and all sources may hold, who gives way to a newcomer, and what a
// login or an end hands on. Scripts of arrivals, logins and ends against
// their expected decisions, and a long random run held to the rules at
// every step.

#include "ingress/ssh/admission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qor::ingress::ssh {
namespace {

using Kind = Admitted::Kind;
using Refusal = Admitted::Refusal;

TEST(SshAdmissionLimits, HalfForUnauthenticatedAQuarterOfThatPerSource) {
  struct Case {
    std::uint64_t max_connections, unauthenticated, per_source;
  };
  const Case cases[] = {
      {1, 1, 1},
      {2, 1, 1},
      {3, 2, 2},
      {8, 4, 4},
      {9, 5, 4},
      {40, 20, 5},
      {256, 128, 32},
      {257, 129, 32},
      {(std::uint64_t{1} << 61) - 1, std::uint64_t{1} << 60, std::uint64_t{1} << 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_connections);
    const auto limits = AdmissionLimits::for_max_connections(c.max_connections);
    EXPECT_EQ(limits.total, c.max_connections);
    EXPECT_EQ(limits.unauthenticated, c.unauthenticated);
    EXPECT_EQ(limits.per_source, c.per_source);
  }
}

// One step of a script: an arrival from `source` ("+a"), a login ("u 3"),
// an end ("e 3"), a waiting newcomer given up ("d 3"), the counts
// ("= auth unauth closing waiting"), or how far the clock moves before each
// step from here on ("t 250", in milliseconds; a second at first, so that
// every connection may be displaced by the next step); with what the
// admission must answer.
struct AdmissionStep {
  std::string what;
  // The decision expected: for an arrival always, for a login or an end the
  // one about the newcomer it hands on ("-" for none).
  std::string expect = "-";
};

// A wait whose victim is closed later says how much later.
std::string text_of(const std::optional<Admitted>& d, Admission::Clock::time_point now) {
  if (!d) return "-";
  switch (d->kind) {
    case Kind::Start:
      return fmt::format("start {}", d->id);
    case Kind::Wait:
      if (d->displace_at > now) {
        const auto later =
            std::chrono::duration_cast<std::chrono::milliseconds>(d->displace_at - now);
        return fmt::format("wait {} for {} in {}ms", d->id, d->displaced, later.count());
      }
      return fmt::format("wait {} for {}", d->id, d->displaced);
    case Kind::Refuse:
      return fmt::format("refuse {} {}", d->id,
                         d->refusal == Refusal::SourceLimit ? "source" : "full");
  }
  return "?";
}

void run_script(std::uint64_t max_connections, const std::vector<AdmissionStep>& steps) {
  Admission admission(AdmissionLimits::for_max_connections(max_connections));
  auto now = Admission::Clock::time_point{} + std::chrono::hours(1);
  std::chrono::milliseconds pace = kDisplaceAfter;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(fmt::format("step {}: {}", i + 1, step.what));
    const char op = step.what[0];
    const std::string arg = step.what.substr(op == '+' ? 1 : 2);
    now += pace;
    std::optional<Admitted> got;
    switch (op) {
      case 't':
        pace = std::chrono::milliseconds(std::stoll(arg));
        continue;
      case '+':
        got = admission.admit(arg, now);
        break;
      case 'u':
        got = admission.authenticated(std::stoull(arg), now);
        break;
      case 'e':
        got = admission.ended(std::stoull(arg));
        break;
      case 'd':
        admission.drop_waiting(std::stoull(arg));
        break;
      case '=': {
        const auto c = admission.counts();
        EXPECT_EQ(
            fmt::format("{} {} {} {}", c.authenticated, c.unauthenticated, c.closing, c.waiting),
            arg);
        continue;
      }
      default:
        FAIL() << "unknown step";
    }
    EXPECT_EQ(text_of(got, now), step.expect);
  }
}

TEST(SshAdmission, OneSourceHoldsAtMostItsShareAndTheRestStayForOthers) {
  // 8 connections: 4 unauthenticated at most, 4 of one source.
  run_script(8, {
                    {"+a", "start 1"},
                    {"+a", "start 2"},
                    {"+a", "start 3"},
                    {"+a", "start 4"},
                    // One more than its bound, and again: refused each time.
                    {"+a", "refuse 5 source"},
                    {"+a", "refuse 6 source"},
                    // A connection that ends makes room for its own source.
                    {"e 1"},
                    {"+a", "start 7"},
                    // A login leaves the unauthenticated counts.
                    {"u 2"},
                    {"+a", "start 8"},
                    {"= 1 4 0 0"},
                    {"e 2"},
                    {"e 3"},
                    {"e 4"},
                    {"e 7"},
                    {"e 8"},
                    {"= 0 0 0 0"},
                });
}

TEST(SshAdmission, ANewcomerOfASourceHoldingNoneDisplacesTheOldestAndStartsWhenItHasEnded) {
  run_script(8, {
                    {"+a", "start 1"},
                    {"+a", "start 2"},
                    {"+a", "start 3"},
                    {"+b", "start 4"},
                    // The unauthenticated part (4) is full; a is the busiest
                    // source itself: refused.
                    {"+a", "refuse 5 full"},
                    // A source holding none takes the place of the one that
                    // has waited longest.
                    {"+c", "wait 6 for 1"},
                    // Holding one now, c would only trade places with a.
                    {"+c", "refuse 7 full"},
                    {"+b", "refuse 8 full"},
                    {"= 0 3 1 1"},
                    // The permit passes on as the displaced one ends.
                    {"e 1", "start 6"},
                    {"= 0 4 0 0"},
                    {"+d", "wait 9 for 2"},
                    {"e 2", "start 9"},
                    // Every source holds one: still the oldest goes.
                    {"+e", "wait 10 for 3"},
                    {"e 3", "start 10"},
                    {"= 0 4 0 0"},
                });
}

TEST(SshAdmission, ASourceHoldingSomeDisplacesOnlyFromOneHoldingTwoMore) {
  // 16 connections: 8 unauthenticated at most, 4 of one source.
  run_script(16, {
                     {"+x", "start 1"},
                     {"+y", "start 2"},
                     {"+y", "start 3"},
                     {"+y", "start 4"},
                     {"+z", "start 5"},
                     {"+w", "start 6"},
                     {"+w", "start 7"},
                     {"+w", "start 8"},
                     // z holds one: the oldest (x's) is of a source no busier,
                     // so the busiest gives its oldest (y's, older than w's).
                     {"+z", "wait 9 for 2"},
                     // z and y hold two each, w three: no more.
                     {"+z", "refuse 10 full"},
                     {"+w", "refuse 11 full"},
                     // A source holding none takes the oldest, x's one.
                     {"+v", "wait 12 for 1"},
                     {"e 2", "start 9"},
                     {"e 1", "start 12"},
                     {"= 0 8 0 0"},
                 });
}

TEST(SshAdmission, AConnectionIsClosedForANewcomerOnlyOnceItHasBeenHeldASecond) {
  run_script(4, {
                    {"t 0"},
                    {"+a", "start 1"},
                    {"+a", "start 2"},
                    // Just begun: its place is taken now, it goes in a second.
                    {"+b", "wait 3 for 1 in 1000ms"},
                    {"t 600"},
                    {"+c", "wait 4 for 2 in 400ms"},
                    {"+d", "refuse 5 full"},
                    {"e 1", "start 3"},
                    {"e 2", "start 4"},
                    // Held long enough, one of them goes at once.
                    {"+e", "wait 6 for 3"},
                    {"e 3", "start 6"},
                    {"t 0"},
                    {"+f", "wait 7 for 4"},
                    {"e 4", "start 7"},
                    {"+g", "wait 8 for 6"},
                    {"e 6", "start 8"},
                    // 7 arrived just now, and so its second begins now.
                    {"+h", "wait 9 for 7 in 1000ms"},
                });
}

TEST(SshAdmission, AuthenticatedConnectionsAreNeverDisplaced) {
  run_script(4, {
                    {"+a", "start 1"},
                    {"+a", "start 2"},
                    {"u 1"},
                    {"u 2"},
                    {"+a", "start 3"},
                    {"+a", "start 4"},
                    // Every permit is held: the unauthenticated ones give way.
                    {"+b", "wait 5 for 3"},
                    {"e 3", "start 5"},
                    {"+c", "wait 6 for 4"},
                    {"e 4", "start 6"},
                    {"u 5"},
                    {"u 6"},
                    {"= 4 0 0 0"},
                    // All logged in: max_connections is all there is.
                    {"+d", "refuse 7 full"},
                    {"+a", "refuse 8 full"},
                });
}

TEST(SshAdmission, MaxConnectionsOneServesOneConnectionAtATime) {
  run_script(1, {
                    {"+a", "start 1"},
                    // The same source: closed at once.
                    {"+a", "refuse 2 source"},
                    // Another source: the connection that has not logged in
                    // gives way.
                    {"+b", "wait 3 for 1"},
                    {"+b", "refuse 4 source"},
                    {"+c", "refuse 5 full"},
                    {"e 1", "start 3"},
                    {"u 3"},
                    {"+a", "refuse 6 full"},
                    {"e 3"},
                    {"+a", "start 7"},
                });
}

TEST(SshAdmission, ALoginThatRacesItsDisplacementKeepsThePermitAndTheNewcomerIsDecidedAgain) {
  // With room left after the login, the newcomer starts.
  run_script(4, {
                    {"+a", "start 1"},
                    {"+a", "start 2"},
                    {"+b", "wait 3 for 1"},
                    {"u 1", "start 3"},
                    {"= 1 2 0 0"},
                    // The login came too late to matter: its end is a plain one.
                    {"e 1"},
                    {"= 0 2 0 0"},
                });
  // Without room, it displaces another or is refused.
  run_script(2, {
                    {"+a", "start 1"},
                    {"u 1"},
                    {"+a", "start 2"},
                    {"+b", "wait 3 for 2"},
                    {"u 2", "refuse 3 full"},
                    {"= 2 0 0 0"},
                });
  run_script(3, {
                    {"+a", "start 1"},
                    {"u 1"},
                    {"+a", "start 2"},
                    {"+a", "start 3"},
                    {"+b", "wait 4 for 2"},
                    {"u 2", "wait 4 for 3"},
                    {"= 2 0 1 1"},
                    {"e 3", "start 4"},
                    {"= 2 1 0 0"},
                });
}

TEST(SshAdmission, AWaitingNewcomerGivenUpLeavesNothingBehind) {
  run_script(2, {
                    {"+a", "start 1"},
                    {"+b", "wait 2 for 1"},
                    {"d 2"},
                    {"= 0 0 1 0"},
                    {"e 1"},
                    {"= 0 0 0 0"},
                    {"+b", "start 3"},
                    // An id it does not know, or knows in another state,
                    // changes nothing.
                    {"d 3"},
                    {"e 99"},
                    {"u 99"},
                    {"= 0 1 0 0"},
                });
}

// A random run: arrivals from a few sources (one of them much busier),
// logins and ends in any order, each decision carried out as the listener
// does. After every step the admission's counts equal the run's own, and
// the rules hold: the permits, the unauthenticated part and each source's
// bound; only a connection that holds a permit unauthenticated is
// displaced; everything ends at zero.
TEST(SshAdmission, ARandomRunKeepsEveryBound) {
  for (const std::uint64_t max_connections : {1u, 2u, 5u, 16u, 64u}) {
    SCOPED_TRACE(max_connections);
    const auto limits = AdmissionLimits::for_max_connections(max_connections);
    Admission admission(limits);
    enum class S { Unauth, Waiting, Auth, Closing };
    struct Conn {
      S state;
      std::string source;
      Admission::Clock::time_point arrived;
    };
    std::map<ConnectionId, Conn> conns;
    std::mt19937_64 random(max_connections);
    const std::vector<std::string> sources = {"flood", "flood", "flood", "flood", "b",
                                              "c",     "d",     "e",     "f"};
    std::uint64_t displaced = 0;
    auto now = Admission::Clock::time_point{} + std::chrono::hours(1);

    const auto carry_out = [&](const Admitted& d, const std::string& source) {
      ASSERT_EQ(conns.count(d.id) == 0 || conns.at(d.id).state == S::Waiting, true);
      // A newcomer decided again keeps its arrival.
      const auto arrived = conns.count(d.id) != 0 ? conns.at(d.id).arrived : now;
      switch (d.kind) {
        case Kind::Start:
          conns[d.id] = {S::Unauth, source, arrived};
          break;
        case Kind::Wait: {
          auto& victim = conns.at(d.displaced);
          ASSERT_EQ(victim.state, S::Unauth) << "only an unauthenticated holder gives way";
          ASSERT_EQ(d.displace_at, std::max(now, victim.arrived + kDisplaceAfter))
              << "closed before its second, or later than that";
          // Of a source holding some when the newcomer's holds none, else
          // at least two more than the newcomer's (itself not counted).
          const auto held_by = [&](const std::string& from) {
            return std::count_if(conns.begin(), conns.end(), [&](const auto& entry) {
              return entry.first != d.id && entry.second.source == from &&
                     (entry.second.state == S::Unauth || entry.second.state == S::Waiting);
            });
          };
          const auto own = held_by(source);
          ASSERT_GE(held_by(victim.source), own == 0 ? 1 : own + 2);
          victim.state = S::Closing;
          conns[d.id] = {S::Waiting, source, arrived};
          ++displaced;
          break;
        }
        case Kind::Refuse:
          conns.erase(d.id);
          break;
      }
    };
    const auto check = [&] {
      std::uint64_t auth = 0, unauth = 0, closing = 0, waiting = 0;
      std::map<std::string, std::uint64_t> per_source;
      for (const auto& [id, c] : conns) {
        switch (c.state) {
          case S::Unauth:
            ++unauth;
            ++per_source[c.source];
            break;
          case S::Waiting:
            ++waiting;
            ++per_source[c.source];
            break;
          case S::Auth:
            ++auth;
            break;
          case S::Closing:
            ++closing;
            break;
        }
      }
      const auto counts = admission.counts();
      ASSERT_EQ(counts.authenticated, auth);
      ASSERT_EQ(counts.unauthenticated, unauth);
      ASSERT_EQ(counts.closing, closing);
      ASSERT_EQ(counts.waiting, waiting);
      ASSERT_LE(auth + unauth + closing, limits.total);
      ASSERT_LE(waiting, closing);
      ASSERT_LE(unauth + waiting, limits.unauthenticated);
      for (const auto& [source, n] : per_source) ASSERT_LE(n, limits.per_source) << source;
    };
    const auto pick = [&](auto accept) -> std::optional<ConnectionId> {
      std::vector<ConnectionId> ids;
      for (const auto& [id, c] : conns) {
        if (accept(c.state)) ids.push_back(id);
      }
      if (ids.empty()) return std::nullopt;
      return ids[random() % ids.size()];
    };
    for (int round = 0; round < 20000; ++round) {
      now += std::chrono::milliseconds(random() % 300);
      const auto roll = random() % 10;
      if (roll < 5) {
        const std::string& source = sources[random() % sources.size()];
        carry_out(admission.admit(source, now), source);
      } else if (roll < 7) {
        const auto id = pick([](S s) { return s == S::Unauth || s == S::Closing; });
        if (!id) continue;
        conns.at(*id).state = S::Auth;
        auto next = admission.authenticated(*id, now);
        if (next) carry_out(*next, conns.at(next->id).source);
      } else {
        const auto id = pick([](S s) { return s != S::Waiting; });
        if (!id) continue;
        const bool was_closing = conns.at(*id).state == S::Closing;
        conns.erase(*id);
        auto next = admission.ended(*id);
        if (next) {
          ASSERT_TRUE(was_closing) << "only a displaced connection hands its permit on";
          ASSERT_EQ(next->kind, Kind::Start);
          ASSERT_EQ(conns.at(next->id).state, S::Waiting);
          conns.at(next->id).state = S::Unauth;
        }
      }
      check();
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(displaced, 0u);
    // Everything ends: the waiting ones start as their predecessors end.
    while (!conns.empty()) {
      const auto id = pick([](S s) { return s != S::Waiting; });
      ASSERT_TRUE(id.has_value());
      conns.erase(*id);
      if (auto next = admission.ended(*id)) conns.at(next->id).state = S::Unauth;
    }
    check();
    EXPECT_EQ(admission.held(), 0u);
    EXPECT_EQ(admission.counts().busiest_source, "");
  }
}

}  // namespace
}  // namespace qor::ingress::ssh

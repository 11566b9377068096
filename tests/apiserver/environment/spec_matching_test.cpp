/*
 * Checks how a create is answered when its environment already exists. matches_spec decides
 * whether the requested specification agrees with the stored one, existing_running_response turns
 * the stored record into the running answer or a status, and map_create_owner_error rewords a
 * tenant refusal. The larger tests are tables that start from a valid baseline, apply a row's
 * change and compare the outcome. Baselines are built anew for each row because the edits change
 * them in place. The functions are called directly, without a service or control plane.
 */
#include "apiserver/environment/spec_matching.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "control/convert/convention.hpp"
#include "tests/apiserver/records.hpp"

namespace qor::apiserver::environment {
namespace {

using namespace qor::apiserver::testing;
using control::EnvironmentSpec;
using nlohmann::json;
using Edit = std::function<void(EnvironmentSpec&)>;

// The baseline for both matching tests. Its priority 3 and idle timeout 60 are repeated in
// bare_request below and must change together with it.
EnvironmentSpec full_spec() {
  EnvironmentSpec s;
  s.id = "env-a";
  s.tenant_id = "t1";
  s.image = "registry/app:1";
  s.runtime_class = "vm";
  // 1 << 30 still fits a 32-bit int, but 10 << 30 does not, hence the ull on the last value.
  s.resources = control::Resources{500, 1 << 30, 10ull << 30};
  s.priority = 3;
  s.env = {{"A", "1"}, {"B", "2"}};
  s.lifecycle.emplace().idle_timeout_seconds = 60;
  return s;
}

// Without a snapshot id every difference counts, even in fields the restore comparison ignores,
// such as scheduling.
TEST(MatchesSpec, PlainCreateComparesWholeSpecs) {
  // The env map is changed in both directions, one entry more and one fewer, so a subset test in
  // either direction would fail here. An emplaced but empty scheduling or execution block also
  // differs from an absent one.
  const std::pair<const char*, Edit> differing[] = {
      {"extra requested env entry", [](auto& s) { s.env["C"] = "3"; }},
      {"missing env entry", [](auto& s) { s.env.erase("B"); }},
      {"scheduling", [](auto& s) { s.scheduling.emplace(); }},
      {"execution", [](auto& s) { s.execution.emplace(); }},
      {"image", [](auto& s) { s.image = "other"; }},
      {"priority", [](auto& s) { s.priority = 0; }},
  };
  const auto existing = full_spec();
  EXPECT_TRUE(matches_spec(full_spec(), existing));
  auto reordered = full_spec();
  reordered.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_TRUE(matches_spec(reordered, existing)) << "maps compare as maps";
  for (const auto& [name, edit] : differing) {
    auto requested = full_spec();
    edit(requested);
    EXPECT_FALSE(matches_spec(requested, existing)) << name;
  }
}

// With a snapshot id, a field the request leaves empty accepts whatever is stored. Id, tenant,
// snapshot, priority and lifecycle are compared regardless.
TEST(MatchesSpec, SnapshotRestoreComparesOnlyWhatTheRequestNames) {
  auto restored = [] {
    auto s = full_spec();
    s.snapshot_id = "snap-1";
    return s;
  };
  // Leaves image, runtime class, resources and env unset. Priority and lifecycle have to equal the
  // stored values, or the rows expected to match would fail for the wrong reason.
  auto bare_request = [] {
    EnvironmentSpec s;
    s.id = "env-a";
    s.tenant_id = "t1";
    s.snapshot_id = "snap-1";
    s.priority = 3;
    s.lifecycle.emplace().idle_timeout_seconds = 60;
    return s;
  };
  // The first edit changes the request and the second the stored specification; a row passes same
  // for the side it leaves alone.
  struct Case {
    const char* name;
    Edit request;
    Edit existing;
    bool matches;
  };
  const auto same = [](EnvironmentSpec&) {};
  const Case cases[] = {
      {"bare request matches any image and class", same, same, true},
      {"scheduling and execution are not compared",
       [](auto& s) {
         s.scheduling.emplace();
         s.execution.emplace();
       },
       same, true},
      {"runtime profile stands in for an image", same,
       [](auto& s) {
         // The stored side needs an image or a runtime profile. The next row clears the image
         // without adding a profile and must not match.
         s.image.clear();
         s.runtime_profile.emplace();
       },
       true},
      {"neither image nor profile", same, [](auto& s) { s.image.clear(); }, false},
      {"existing runtime class empty", same, [](auto& s) { s.runtime_class.clear(); }, false},
      {"other id", [](auto& s) { s.id = "env-b"; }, same, false},
      {"other tenant", [](auto& s) { s.tenant_id = "t2"; }, same, false},
      {"existing has no snapshot", same, [](auto& s) { s.snapshot_id.reset(); }, false},
      {"existing has another snapshot", same, [](auto& s) { s.snapshot_id = "snap-2"; }, false},
      {"named image equal", [](auto& s) { s.image = "registry/app:1"; }, same, true},
      {"named image differs", [](auto& s) { s.image = "registry/app:2"; }, same, false},
      {"named class differs", [](auto& s) { s.runtime_class = "container"; }, same, false},
      {"cpu 0 matches any",
       [](auto& s) {
         // Zero means the amount was not asked for, so 0 accepts the stored 500. The block itself
         // still counts: in the row "resources asked, none stored" all amounts are zero, yet
         // nothing stored means no match.
         s.resources = control::Resources{0, 0, 0};
       },
       same, true},
      {"cpu 500 matches 500",
       [](auto& s) {
         s.resources = control::Resources{500, 0, 0};
       },
       same, true},
      {"cpu 400 does not match 500",
       [](auto& s) {
         s.resources = control::Resources{400, 0, 0};
       },
       same, false},
      {"memory named and different",
       [](auto& s) {
         // CPU stays 0 so that only memory can decide: 1 byte asked against 1 << 30 stored.
         s.resources = control::Resources{0, 1, 0};
       },
       same, false},
      {"resources asked, none stored", [](auto& s) { s.resources = control::Resources{}; },
       [](auto& s) { s.resources.reset(); }, false},
      {"env subset",
       [](auto& s) {
         // Asking for A alone matches a stored A and B, whereas the plain create above refuses a
         // missing entry. Each entry that is named must exist with the same value.
         s.env = {{"A", "1"}};
       },
       same, true},
      {"env value differs",
       [](auto& s) {
         s.env = {{"A", "9"}};
       },
       same, false},
      {"env key absent",
       [](auto& s) {
         s.env = {{"Z", "1"}};
       },
       same, false},
      {"priority differs", [](auto& s) { s.priority = 4; }, same, false},
      {"lifecycle absent on one side", [](auto& s) { s.lifecycle.reset(); }, same, false},
      {"lifecycle differs", [](auto& s) { s.lifecycle->idle_timeout_seconds = 61; }, same, false},
  };
  for (const auto& c : cases) {
    auto requested = bare_request();
    auto existing = restored();
    c.request(requested);
    c.existing(existing);
    EXPECT_EQ(matches_spec(requested, existing), c.matches) << c.name;
  }
}

// A running record whose execution block exists only when a port is given, so both "no
// configuration" and "unusable port" can be built.
control::EnvironmentRecord running(const std::string& id, std::optional<std::uint32_t> port = {}) {
  auto r = record(id);
  r.spec->image = "img";
  // Tests whether a port was given, not its value, so port 0 is still written to the record.
  if (port) r.spec->execution.emplace().tunnel_http_port = *port;
  return r;
}

// The record's own specification is passed as the request, so the match always succeeds and only
// the answer is tested.
TEST(ExistingRunningResponse, RunningAnswerCarriesTheAskingRequestId) {
  auto r = running("env-a");
  auto answer = existing_running_response(*r.spec, json::object(), "req-2", r);
  ASSERT_TRUE(answer) << answer.error().message;
  // Comparing text is stable because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(answer->dump(), R"({"environmentId":"env-a","requestId":"req-2","status":"running"})");
}

// Checks how id and port become a path, and that an unusable port is refused instead of yielding a
// broken path.
TEST(ExistingRunningResponse, TunnelPaths) {
  const json with_tunnel = {{"tunnel", {{"enabled", true}}}};
  struct Case {
    std::string id;
    std::optional<std::uint32_t> port;
    std::string path;  // empty: "environment tunnel configuration is missing"
  };
  // In the path ".", "_" and "/" become "-", and "@" becomes "-at-". Port 8766 adds no suffix;
  // other ports add the port less one, so 9001 gives /9000 and 65535 gives /65534. Port 1 would
  // give 0 and is refused, as are 0, 65536 and a missing port.
  const Case cases[] = {
      {"x.y_z/w", 8766, "/tunnel/x-y-z-w"},
      {"me@home.io", 8766, "/tunnel/me-at-home-io"},
      {"env", 9001, "/tunnel/env/9000"},
      {"env", 2, "/tunnel/env/1"},
      {"env", 65535, "/tunnel/env/65534"},
      {"env", 1, ""},
      {"env", 0, ""},
      {"env", 65536, ""},
      {"env", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + (c.port ? std::to_string(*c.port) : "none"));
    auto r = running(c.id, c.port);
    auto answer = existing_running_response(*r.spec, with_tunnel, "req", r);
    if (c.path.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(),
                make_status(StatusCode::DataLoss, "environment tunnel configuration is missing"));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    // Only the path uses the reduced number. The proxy fields keep the recorded port, so 9001
    // appears there beside a path ending in 9000.
    const json expected = {{"url", c.path},
                           {"path", c.path},
                           {"wsPath", c.path},
                           {"proxyUrl", "http://127.0.0.1:" + std::to_string(*c.port)},
                           {"proxyPort", *c.port}};
    EXPECT_EQ(answer->at("tunnel"), expected);
  }
}

TEST(ExistingRunningResponse, OnlyABooleanTrueAsksForATunnel) {
  auto r = running("env");  // no tunnel port: asking would fail
  // The string "true", the number 1 and a bare true in place of the object count as not asking;
  // they are not errors either.
  for (const json& request : {json::object(), json{{"tunnel", {{"enabled", "true"}}}},
                              json{{"tunnel", {{"enabled", false}}}}, json{{"tunnel", true}},
                              json{{"tunnel", {{"enabled", 1}}}}}) {
    auto answer = existing_running_response(*r.spec, request, "req", r);
    ASSERT_TRUE(answer) << request.dump();
    EXPECT_FALSE(answer->contains("tunnel")) << request.dump();
  }
}

// Deleted and failed records are terminal unless a restart is pending; the other states here
// answer Unavailable, including a number outside the enumeration.
TEST(ExistingRunningResponse, RecordStates) {
  using State = control::EnvironmentState;
  const Status not_running =
      make_status(StatusCode::Unavailable, "environment create is not yet running");
  const Status terminal =
      make_status(StatusCode::FailedPrecondition,
                  "environment create has a terminal result; query its failure");
  // A readable failure that is neither a deadline nor a probe failure, so it gets the general
  // terminal status and its own message is not passed on.
  auto oom = [] {
    control::RuntimeFailure f;
    f.reason = control::RuntimeFailureReason::OomKilled;
    f.message = "killed";
    return f;
  };
  struct Case {
    const char* name;
    State state;
    bool restart_pending;
    std::optional<control::RuntimeFailure> failure;
    Status expected;
  };
  const Case cases[] = {
      {"pending", State::Pending, false, {}, not_running},
      {"starting", State::Starting, false, {}, not_running},
      {"paused", State::Paused, false, {}, not_running},
      {"unknown state number", static_cast<State>(42), false, {}, not_running},
      {"deleted", State::Deleted, false, {}, terminal},
      {"deleted, restart pending", State::Deleted, true, {}, not_running},
      {"failed without failure", State::Failed, false, {}, terminal},
      {"failed OOM", State::Failed, false, oom(), terminal},
      {"failed OOM, restart pending", State::Failed, true, oom(), not_running},
  };
  for (const auto& c : cases) {
    auto r = running("env");
    r.state = c.state;
    r.restart_pending = c.restart_pending;
    if (c.failure) r.failure = *c.failure;
    auto answer = existing_running_response(*r.spec, json::object(), "req", r);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.expected) << c.name;
  }
}

// Reason and probe are set independently, which lets the tests build pairs that contradict each
// other, such as ProbeFailed without a probe.
control::EnvironmentRecord failed_with(control::RuntimeFailureReason reason,
                                       std::optional<control::ProbeFailure> probe = {}) {
  auto r = running("env");
  r.state = control::EnvironmentState::Failed;
  r.restart_pending = true;  // a typed failure wins over a pending restart
  auto& f = r.failure.emplace();
  f.reason = reason;
  f.message = "too slow";
  f.probe_failure = std::move(probe);
  return r;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. If an answer comes
// back after all, the test is marked failed and a default Status is returned, so error() is never
// read from a success.
Status answer_of(const control::EnvironmentRecord& r) {
  auto answer = existing_running_response(*r.spec, json::object(), "req", r);
  EXPECT_FALSE(answer);
  return answer ? Status{} : answer.error();
}

TEST(ExistingRunningResponse, DeadlineFailureIsATypedDeadlineStatus) {
  auto status = answer_of(failed_with(control::RuntimeFailureReason::DeadlineExceeded));
  EXPECT_EQ(status.code, StatusCode::DeadlineExceeded);
  EXPECT_EQ(status.message, "too slow");
  // Reads the status back through the shared conversion, so the details must keep a form that
  // other users of that convention can decode.
  auto typed = control::convert::deadline_failure(status);
  ASSERT_TRUE(typed) << "details must read back as the deadline failure";
  EXPECT_EQ(typed->message, "too slow");
}

TEST(ExistingRunningResponse, ProbeFailureIsAFailedPreconditionWithTheProbe) {
  const control::ProbeFailure probe{"readiness_timeout", "no answer", 3, {}, {}};
  auto status = answer_of(failed_with(control::RuntimeFailureReason::ProbeFailed, probe));
  EXPECT_EQ(status.code, StatusCode::FailedPrecondition);
  // The message comes from the probe, not from the surrounding failure, whose text is "too slow".
  EXPECT_EQ(status.message, "no answer");
  const auto details = json::parse(status.details);
  EXPECT_EQ(details.at("kind"), "readiness_timeout");
  EXPECT_EQ(details.at("consecutive_failures"), 3);
}

// A failure that cannot be converted must not be hidden behind the terminal or not-running status.
// These records also have a restart pending, and the conversion error still wins.
TEST(ExistingRunningResponse, UnreadableFailuresAnswerWithTheConversionError) {
  using Reason = control::RuntimeFailureReason;
  const control::ProbeFailure probe{"readiness_timeout", "no answer", 3, {}, {}};
  const control::ProbeFailure odd_kind{"sideways", "?", 1, {}, {}};
  // The rows cover a reason left unspecified, a reason number that is not known, a probe attached
  // to another reason, a missing probe and an unknown probe kind.
  const std::pair<control::EnvironmentRecord, const char*> cases[] = {
      {failed_with(Reason::Unspecified), "invalid runtime failure reason"},
      {failed_with(static_cast<Reason>(6)), "invalid runtime failure reason"},
      {failed_with(Reason::Exited, probe), "runtime probe failure metadata does not match reason"},
      {failed_with(Reason::ProbeFailed), "runtime probe failure metadata does not match reason"},
      {failed_with(Reason::ProbeFailed, odd_kind), "unknown probe failure kind"},
  };
  for (const auto& [r, message] : cases) {
    EXPECT_EQ(answer_of(r), make_status(StatusCode::InvalidArgument, message)) << message;
  }
}

// The record is running, so without these checks it would get a normal answer.
TEST(ExistingRunningResponse, ShapeAndSpecChecksComeFirst) {
  auto r = running("env");
  // Copied before the record's specification is reset below, since the second call still needs a
  // request to pass. That request also differs from the original, yet the missing specification is
  // what gets reported.
  auto other = *r.spec;
  other.image = "different";
  EXPECT_EQ(existing_running_response(other, json::object(), "req", r).error(),
            make_status(StatusCode::AlreadyExists,
                        "environment already exists with different arguments"));
  r.spec.reset();
  EXPECT_EQ(existing_running_response(other, json::object(), "req", r).error(),
            make_status(StatusCode::DataLoss, "environment record returned no spec"));
}

// For a create, a name held by another tenant is a conflict rather than a permission problem, so
// both code and message change.
TEST(MapCreateOwnerError, OnlyTenantRefusalIsTranslated) {
  EXPECT_EQ(map_create_owner_error(
                make_status(StatusCode::PermissionDenied, "environment belongs to another tenant")),
            make_status(StatusCode::AlreadyExists,
                        "environment name is already owned by another tenant"));
  // Other errors must come through with code and message untouched, so the caller can still tell a
  // missing environment from an unavailable Coordinator.
  for (auto code : {StatusCode::NotFound, StatusCode::Unavailable, StatusCode::DataLoss}) {
    auto status = make_status(code, "as it was");
    EXPECT_EQ(map_create_owner_error(status), status);
  }
}

}  // namespace
}  // namespace qor::apiserver::environment

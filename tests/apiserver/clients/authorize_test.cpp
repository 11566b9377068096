/*
 * Checks who may act on an environment record and which defects in the record are reported first.
 * A table runs authorize on edited copies of one valid record, and a second test covers
 * is_visible, which filters listings by the same rules but answers a foreign tenant with false
 * instead of an error.
 */
#include "apiserver/clients/authorize.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tests/apiserver/records.hpp"

namespace qor::apiserver::clients {
namespace {

using namespace qor::apiserver::testing;
using control::EnvironmentRecord;

struct Case {
  const char* name;
  // Damages a fresh, valid record before the call; it gets the optional itself so that it can also
  // remove the record.
  std::function<void(std::optional<EnvironmentRecord>&)> edit;
  control::CallerContext caller;
  std::optional<Status> expected;  // nullopt: authorized
};

Status data_loss(const char* m) { return make_status(StatusCode::DataLoss, m); }
const Status kOtherTenant =
    make_status(StatusCode::PermissionDenied, "environment belongs to another tenant");

TEST(Authorize, Table) {
  const auto none = [](std::optional<EnvironmentRecord>&) {};
  // The rows fix the order of checks: a bad assignment or an empty node id is reported even to
  // tenant t2, ahead of the tenant mismatch. Administrators skip only the tenant comparison, so
  // defects still stop them.
  const Case cases[] = {
      {"own tenant", none, tenant("t1"), std::nullopt},
      {"administrator of any tenant", none, administrator(), std::nullopt},
      {"other tenant", none, tenant("t2"), kOtherTenant},
      {"empty tenant compares like any text", none, tenant(""), kOtherTenant},
      {"no record", [](auto& r) { r.reset(); }, administrator(),
       data_loss("missing environment record")},
      {"no spec", [](auto& r) { r->spec.reset(); }, administrator(),
       data_loss("missing instance spec")},
      {"no assignment, administrator", [](auto& r) { r->assignment.reset(); }, administrator(),
       data_loss("invalid assignment")},
      {"no assignment, owner", [](auto& r) { r->assignment.reset(); }, tenant("t1"),
       data_loss("invalid assignment")},
      {"generation 0 with matching id", [](auto& r) { r->assignment->generation = 0; },
       tenant("t1"), data_loss("invalid assignment")},
      {"assignment for another environment beats the tenant check",
       [](auto& r) { r->assignment->environment_id = "env-b"; }, tenant("t2"),
       data_loss("invalid assignment")},
      {"assignment for another environment, administrator",
       [](auto& r) { r->assignment->environment_id = "env-b"; }, administrator(),
       data_loss("invalid assignment")},
      {"empty node id", [](auto& r) { r->assignment->node_id.clear(); }, tenant("t2"),
       data_loss("missing node identity")},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so one row's edit cannot leak into the next.
    std::optional<EnvironmentRecord> r = record("env-a", "t1");
    c.edit(r);
    auto result = authorize(c.caller, r);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(IsVisible, FiltersOtherTenantsAndReportsDefects) {
  auto entry = owner(published("env-a", "t1"));
  EXPECT_EQ(is_visible(entry, tenant("t1")), true);
  EXPECT_EQ(is_visible(entry, administrator()), true);
  EXPECT_EQ(is_visible(entry, tenant("t2")), false);

  // A broken record is an error even for a tenant who would not see it, so corruption is not
  // hidden by the filter.
  entry.record->assignment.reset();
  auto defect = is_visible(entry, tenant("t2"));
  ASSERT_FALSE(defect.has_value());
  EXPECT_EQ(defect.error(), data_loss("invalid assignment"));
}

}  // namespace
}  // namespace qor::apiserver::clients

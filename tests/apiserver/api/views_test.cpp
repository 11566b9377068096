/*
 * Pins the exact text and the errors that the API layer gives for resource listings, the
 * scheduling queue, single instances, page sizes, page tokens and key administration. Small
 * helpers here and shared record builders make the control-plane messages, and most rendered JSON
 * is compared as compact strings, so a changed key, number or spelling fails a test. Calls that
 * can refuse return a result whose error carries a code and a message, and the tests check those
 * too. Where a test walks one object through several states, the order of its steps matters, since
 * each edit builds on the ones before.
 */
#include "apiserver/api/views.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiserver/api/envelopes.hpp"
#include "apiserver/api/keys.hpp"
#include "apiserver/contract/instance.hpp"
#include "base/base64.hpp"
#include "tests/apiserver/records.hpp"

namespace {

using namespace qor;
using namespace qor::apiserver::api;
namespace t = qor::apiserver::testing;
using control::Device;
using control::DeviceKind;

// Object keys come out sorted by byte value because nlohmann::json keeps them in an ordered map,
// so the expected strings put Disk before GPU and capitals before cpu.
std::string text(const nlohmann::json& value) { return compact_json(value); }

// Encodes in the standard alphabet and then swaps the two characters that differ in the URL-safe
// one, so tests can build tokens by hand without the code they check.
std::string url_base64(std::string_view bytes, bool pad = false) {
  std::string s = base::base64_encode(bytes, pad);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

Device device(DeviceKind kind, std::string model, bool healthy = true) {
  Device d;
  d.kind = kind;
  d.model = std::move(model);
  d.healthy = healthy;
  return d;
}

control::Resources amounts(std::uint64_t cpu, std::uint64_t mem, std::uint64_t disk) {
  control::Resources r;
  r.cpu_millis = cpu;
  r.memory_bytes = mem;
  r.disk_bytes = disk;
  return r;
}

// n1 accepts, with devices of every sort; n0 is drained but reports amounts;
// n2 accepts and reports nothing.
std::vector<control::NodeEndpoint> nodes() {
  control::NodeEndpoint n1;
  n1.node_id = "n1";
  n1.accepting_allocations = true;
  // The views print whole MiB and drop the remainder, so 3 GiB plus 100 bytes must read 3072.
  n1.capacity = amounts(16000, (3ULL << 30) + 100, 10ULL << 30);
  // Disk is one byte short of the next MiB: 5 GiB + 1 MiB - 1 must print as 5120, not 5121.
  n1.allocatable = amounts(8000, 1ULL << 30, (5ULL << 30) + (1ULL << 20) - 1);
  // The two GPUs of model m count together as GPU/m 2 although one is unhealthy. A device without
  // a model goes under its bare kind, giving GPU 1 and NPU 1, while the Unspecified kind and the
  // value 3 yield no entry.
  n1.capacity_devices = {device(DeviceKind::Gpu, "m"),
                         device(DeviceKind::Gpu, "m", false),
                         device(DeviceKind::Gpu, ""),
                         device(DeviceKind::Unspecified, "x"),
                         device(static_cast<DeviceKind>(3), ""),
                         device(DeviceKind::Npu, "")};
  n1.allocatable_devices = {device(DeviceKind::Gpu, "m")};
  n1.labels["zone"] = "a";
  n1.labels["pool"] = "p";
  control::NodeEndpoint n0;
  n0.node_id = "n0";
  n0.accepting_allocations = false;
  // Nonzero amounts here prove that the zeros printed for this node come from its being drained,
  // not from missing data.
  n0.capacity = amounts(4000, 1ULL << 30, 1ULL << 30);
  n0.allocatable = amounts(4000, 1ULL << 30, 1ULL << 30);
  n0.capacity_devices = {device(DeviceKind::Gpu, "m")};
  control::NodeEndpoint n2;
  n2.node_id = "n2";
  n2.accepting_allocations = true;
  n2.capacity_devices = {device(DeviceKind::Gpu, "m")};
  return {n1, n0, n2};
}

TEST(ResourceView, Golden) {
  EXPECT_EQ(text(resource_view({})), R"({"items":[]})");
  // Items keep the input order n1, n0, n2 instead of being sorted by id. Status is 0 for an
  // accepting node and 1 for a drained one.
  EXPECT_EQ(
      text(resource_view(nodes())),
      R"({"items":[)"
      R"({"allocatable":{"CPU":8000,"Disk":5120,"GPU/m":1,"Memory":1024},)"
      R"("capacity":{"CPU":16000,"Disk":10240,"GPU":1,"GPU/m":2,"Memory":3072,"NPU":1},)"
      R"("id":"n1","labels":{"pool":"p","zone":"a"},"status":0},)"
      R"({"allocatable":{"CPU":0,"Disk":0,"Memory":0},"capacity":{"CPU":0,"Disk":0,"Memory":0},)"
      R"("id":"n0","labels":{},"status":1},)"
      R"({"allocatable":{"CPU":0,"Disk":0,"Memory":0},"capacity":{"CPU":0,"Disk":0,"GPU/m":1,"Memory":0},)"
      R"("id":"n2","labels":{},"status":0}]})");
}

TEST(LegacyResourceView, Golden) {
  // Even with no nodes, the three basic amounts are present as zeros.
  EXPECT_EQ(
      text(legacy_resource_view({}, "r0")),
      R"({"requestID":"r0","resource":{)"
      R"("allocatable":{"resources":{"CPU":{"scalar":{"value":0}},"Disk":{"scalar":{"value":0}},"Memory":{"scalar":{"value":0}}}},)"
      R"("capacity":{"resources":{"CPU":{"scalar":{"value":0}},"Disk":{"scalar":{"value":0}},"Memory":{"scalar":{"value":0}}}},)"
      R"("fragment":{},"id":"qor-cluster","status":0}})");

  // Two accepting nodes with one GPU of model m each; a drained node adds
  // nothing; the amounts saturate instead of wrapping.
  auto list = nodes();
  // Added to n1's 16000, this CPU amount would wrap to 15999, so the total must stay at
  // 18446744073709551615. The extra 1 MiB of memory makes 3072 + 1 = 3073.
  list[2].capacity = amounts(~0ULL, 1ULL << 20, 0);
  const auto view = legacy_resource_view(list, "r1");
  // A device count is a one-element list nested under count and cards, unlike the scalar form of
  // CPU, Memory and Disk.
  auto gpu = [](std::uint64_t n) {
    return R"({"vectors":{"values":{"count":{"vectors":{"cards":{"values":[)" + std::to_string(n) +
           "]}}}}}}";
  };
  // GPU/m is 3: two from n1, the unhealthy one included, and one from n2. Counting the drained n0
  // would make it 4.
  EXPECT_EQ(
      text(view["resource"]["capacity"]),
      R"({"resources":{"CPU":{"scalar":{"value":18446744073709551615}},"Disk":{"scalar":{"value":10240}},"GPU":)" +
          gpu(1) + R"(,"GPU/m":)" + gpu(3) + R"(,"Memory":{"scalar":{"value":3073}},"NPU":)" +
          gpu(1) + "}}");
  EXPECT_EQ(
      text(view["resource"]["allocatable"]),
      R"({"resources":{"CPU":{"scalar":{"value":8000}},"Disk":{"scalar":{"value":5120}},"GPU/m":)" +
          gpu(1) + R"(,"Memory":{"scalar":{"value":1024}}}})");
  // The drained node keeps its own fragment entry, zeroed and with status 1, although it adds
  // nothing to the totals.
  EXPECT_EQ(
      text(view["resource"]["fragment"]["n0"]),
      R"({"allocatable":{"resources":{"CPU":{"scalar":{"value":0}},"Disk":{"scalar":{"value":0}},"Memory":{"scalar":{"value":0}}}},)"
      R"("capacity":{"resources":{"CPU":{"scalar":{"value":0}},"Disk":{"scalar":{"value":0}},"Memory":{"scalar":{"value":0}}}},)"
      R"("id":"n0","nodeLabels":{},"status":1})");
  // Each label value becomes a key with the count 1, so the label zone=a is listed as item a under
  // zone.
  EXPECT_EQ(text(view["resource"]["fragment"]["n1"]["nodeLabels"]),
            R"({"pool":{"items":{"p":1}},"zone":{"items":{"a":1}}})");
  EXPECT_EQ(view["resource"]["fragment"].size(), 3u);
  EXPECT_EQ(view["requestID"], "r1");
}

control::PendingEnvironment pending(
    std::string id, std::uint64_t enqueued,
    std::vector<std::pair<DeviceKind, std::uint32_t>> devices = {}) {
  control::PendingEnvironment p;
  p.spec.emplace();
  p.spec->id = std::move(id);
  p.spec->runtime_class = "gvisor";
  p.enqueue_time_millis = enqueued;
  // Scheduling stays absent when no devices are given, so a plain request also covers rendering
  // without that part.
  if (!devices.empty()) {
    p.spec->scheduling.emplace();
    for (auto [kind, count] : devices) {
      control::DeviceRequest d;
      d.kind = kind;
      d.count = count;
      p.spec->scheduling->devices.push_back(d);
    }
  }
  return p;
}

TEST(SchedulingQueueView, Golden) {
  EXPECT_EQ(text(scheduling_queue_view({}, 5000)), R"({"count":0,"instanceInfos":[]})");
  // Requests for the same kind are summed, so GPU 1 and GPU 2 print as 3.
  auto a = pending("a", 1000, {{DeviceKind::Gpu, 1}, {DeviceKind::Gpu, 2}, {DeviceKind::Npu, 4}});
  a.spec->resources = amounts(1500, (512ULL << 20) + 1, 3ULL << 20);
  // Enqueued at 9000 while the clock passed in says 5000; the wait must be 0, not negative or
  // wrapped.
  auto future = pending("b", 9000);
  // One device of unspecified kind drops the whole entry, not just that device. The entry without
  // a spec is dropped too, and count is 2 because it covers only the entries listed.
  auto odd = pending("c", 1000, {{DeviceKind::Gpu, 1}, {DeviceKind::Unspecified, 1}});
  control::PendingEnvironment specless;
  EXPECT_EQ(
      text(scheduling_queue_view({a, future, odd, specless}, 5000)),
      R"({"count":2,"instanceInfos":[)"
      R"({"enqueueTimeMs":"1000","instanceID":"a","requestID":"a","resources":{"Disk":"3Mi","GPU":"3","NPU":"4","cpu":"1500m","memory":"512Mi"},)"
      R"("schedulingRequirements":{"runtimeClass":"gvisor"},"waitDurationMs":"4000"},)"
      R"({"enqueueTimeMs":"9000","instanceID":"b","requestID":"b","resources":{"Disk":"0Mi","cpu":"0m","memory":"0Mi"},)"
      R"("schedulingRequirements":{"runtimeClass":"gvisor"},"waitDurationMs":"0"}]})");
}

TEST(InstanceView, RendersAndRefuses) {
  auto env = t::owner(t::published("e1", "t1"));
  env.record->spec->image = "img";
  EXPECT_EQ(
      text(*apiserver::contract::instance_view(env)),
      R"({"failure":null,"id":"e1","image":"img","required_cpu":0,"required_mem":0,"status":"running","tenant_id":"t1"})");

  env.record->spec->resources = amounts(250, (3ULL << 19), 0);  // 1.5 MiB
  EXPECT_EQ((*apiserver::contract::instance_view(env))["required_mem"], 1);
  // One byte under 1 MiB rounds down to 0, so a small nonzero request shows as no memory.
  env.record->spec->resources = amounts(250, (1ULL << 20) - 1, 0);
  EXPECT_EQ((*apiserver::contract::instance_view(env))["required_mem"], 0);
  EXPECT_EQ((*apiserver::contract::instance_view(env))["required_cpu"], 250);

  // Plain numbers reach values outside the named states, such as 10, which reads as unknown. State
  // 5 is left out because it is refused further down, and running is covered by the first check.
  const std::pair<int, const char*> words[] = {{0, "unknown"},  {1, "pending"},  {2, "starting"},
                                               {4, "deleting"}, {6, "failed"},   {7, "pausing"},
                                               {8, "paused"},   {9, "resuming"}, {10, "unknown"}};
  for (auto [state, word] : words) {
    env.record->state = static_cast<control::EnvironmentState>(state);
    EXPECT_EQ((*apiserver::contract::instance_view(env))["status"], word) << state;
  }

  env.record->state = control::EnvironmentState::Failed;
  control::RuntimeFailure failure;
  failure.reason = static_cast<control::RuntimeFailureReason>(1);
  failure.message = "killed";
  failure.exit_code = 137;
  env.record->failure = failure;
  auto failed = apiserver::contract::instance_view(env);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["failure"]["message"], "killed");
  EXPECT_EQ((*failed)["failure"]["exit_code"], 137);

  // An unrecognised reason fails the whole view; the failure is not silently left out.
  failure.reason = static_cast<control::RuntimeFailureReason>(99);
  env.record->failure = failure;
  auto bad = apiserver::contract::instance_view(env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, net::grpc::StatusCode::InvalidArgument);
  EXPECT_EQ(bad.error().message, "invalid runtime failure reason");

  // The bad reason is cleared so that it cannot cause the errors below. State 5 is answered as if
  // the instance did not exist.
  env.record->failure = {};
  env.record->state = static_cast<control::EnvironmentState>(5);
  EXPECT_EQ(apiserver::contract::instance_view(env).error().message, "instance not found");
  EXPECT_EQ(apiserver::contract::instance_view(env).error().code, net::grpc::StatusCode::NotFound);
  // With the state valid again, the missing spec is the only defect left.
  env.record->state = control::EnvironmentState::Running;
  env.record->spec.reset();
  EXPECT_EQ(apiserver::contract::instance_view(env).error().message,
            "environment record returned no spec");
  // This comes last because the edits above reach through the record, which would be undefined
  // behaviour once it is empty.
  env.record.reset();
  EXPECT_EQ(apiserver::contract::instance_view(env).error().message,
            "environment directory returned no record");
}

TEST(InstancePaging, PageSizes) {
  using Q = std::map<std::string, std::string>;
  // The size is 100 when the parameter is absent; a given one must lie between 1 and 1000 and may
  // have one leading plus.
  EXPECT_EQ(*instance_page_size(Q{}), 100u);
  EXPECT_EQ(*instance_page_size(Q{{"pageSize", "+5"}}), 5u);
  EXPECT_EQ(*instance_page_size(Q{{"pageSize", "1000"}}), 1000u);
  // Bad sizes are refused, not clamped, so 1001 does not become 1000. The number must fill the
  // whole text, which rules out 5x and a leading space.
  for (const char* bad : {"0", "1001", "-1", " 5", "", "+", "5x", "99999999999", "++5"}) {
    auto n = instance_page_size(Q{{"pageSize", bad}});
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().message, "invalid instance page size");
  }
  // The key listing allows 0 (the credential service's default) and has its own message.
  EXPECT_EQ(*page_size(Q{}), 0u);
  EXPECT_EQ(*page_size(Q{{"pageSize", "0"}}), 0u);
  EXPECT_EQ(*page_size(Q{{"pageSize", "+5"}}), 5u);
  for (const char* bad : {"1001", "-1", "", "+"}) {
    EXPECT_EQ(page_size(Q{{"pageSize", bad}}).error().message, "invalid page size") << bad;
  }
}

TEST(InstancePaging, TokensAreBoundToTheirCaller) {
  const control::CallerContext t1{"t1", false};
  const control::CallerContext t1_admin{"t1", true};
  const control::CallerContext t2{"t2", false};

  auto token = instance_page_token("env-7", t1);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, url_base64(R"({"after":"env-7","tenant_id":"t1","administrator":false})"));
  // The first star opens the result and the second the optional inside it. A missing token
  // succeeds with an empty optional, whereas an empty string is an error, as the cases below show.
  EXPECT_EQ(**instance_page_after(*token, t1), "env-7");
  EXPECT_FALSE(*instance_page_after(std::nullopt, t1));
  // Ids with bytes that need the URL-safe alphabet survive the round trip.
  auto odd = instance_page_token("a?>~\xc3\xa9", t1_admin);
  EXPECT_EQ(**instance_page_after(*odd, t1_admin), "a?>~\xc3\xa9");

  std::string tampered = *token;
  // The choice between A and B guarantees a real change. Here the token has 75 characters and
  // number 37 is a j; turning it into A decodes the closing quote and colon after tenant_id as a
  // space and a newline, which breaks the JSON.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // Besides damaged encodings, the list has well-formed JSON with a field added, repeated,
  // missing, empty or mistyped, or with a second document behind it. The tokens made for t2 and
  // for the administrator are intact, and only the comparison with the caller rejects them. QQ and
  // QR carry the same byte, but QR sets one of the four spare bits.
  const std::string cases[] = {
      "",
      tampered,
      std::string(8193, 'A'),
      url_base64(R"({"after":"env-7","tenant_id":"t1","administrator":false})", true) + "=",
      url_base64(R"({"after":"env-7","tenant_id":"t1","administrator":false,"x":1})"),
      url_base64(R"({"after":"env-7","tenant_id":"t1","tenant_id":"t1","administrator":false})"),
      url_base64(R"({"after":"env-7","tenant_id":"t1"})"),
      url_base64(R"({"after":"","tenant_id":"t1","administrator":false})"),
      url_base64(R"({"after":"env-7","tenant_id":"t1","administrator":false} {})"),
      url_base64(R"({"after":"env-7","tenant_id":"t1","administrator":"false"})"),
      *instance_page_token("env-7", t2),        // another tenant's
      *instance_page_token("env-7", t1_admin),  // another administrator flag
      base::base64_encode("\xfb\xff"
                          R"({"after":"e"})",
                          false),  // standard alphabet
      "QQ",                        // "A": not a cursor
      "QR",                        // non-canonical trailing bits
  };
  // Every cause gives the same code and message, so the answer does not reveal which check failed.
  for (const auto& bad : cases) {
    auto after = instance_page_after(bad, t1);
    ASSERT_FALSE(after) << bad;
    EXPECT_EQ(after.error().code, net::grpc::StatusCode::InvalidArgument);
    EXPECT_EQ(after.error().message, "invalid instance page token");
  }
  // The array form in field order, with white space around it, reads too.
  EXPECT_EQ(**instance_page_after(url_base64(R"( ["env-8","t1",false] )"), t1), "env-8");

  // Text that is not UTF-8 cannot be a cursor.
  auto broken = instance_page_token("\xff", t1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "instance page cursor serialization failed");
}

TEST(KeyAdministration, InputAndAnswerChecks) {
  using nlohmann::json;
  // A request may be an object or an array in field order, and an expiry left out becomes 0.
  auto ok = key_input(R"({"tenantId":"t1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tenant_id, "t1");
  EXPECT_EQ(ok->expires_at_unix_seconds, 0u);
  EXPECT_EQ(key_input(R"(["t1",7])")->expires_at_unix_seconds, 7u);
  EXPECT_EQ(key_input(R"( ["t1"] )")->expires_at_unix_seconds, 0u);
  // Reading is strict: an explicit null differs from leaving the expiry out, and a repeated key is
  // refused instead of letting one value win.
  for (const char* bad :
       {R"({})", R"({"tenantId":"t1","x":1})", R"({"tenantId":"t1","expiresAtUnixSeconds":-1})",
        R"({"tenantId":"t1","expiresAtUnixSeconds":1.5})",
        R"({"tenantId":"t1","expiresAtUnixSeconds":null})", R"({"tenantId":1})", R"("t1")",
        R"(["t1",1,2])", "", R"({"tenantId":"t1","tenantId":"t2"})",
        R"({"tenantId":"t1","expiresAtUnixSeconds":1,"expiresAtUnixSeconds":2})"}) {
    auto input = key_input(bad);
    ASSERT_FALSE(input) << bad;
    EXPECT_EQ(input.error().message, "invalid key request");
  }

  control::ListTenantKeysResponse page;
  page.keys = {{"k1", "t1", 0}, {"k2", "t1", 5}};
  EXPECT_TRUE(check_key_page(page, "t1"));
  // An empty expected tenant turns off the comparison, yet each key must still name a tenant, as
  // k3 shows next.
  EXPECT_TRUE(check_key_page(page, ""));
  EXPECT_EQ(check_key_page(page, "t2").error().message, "invalid key page");
  page.keys.push_back({"k3", "", 0});
  EXPECT_EQ(check_key_page(page, "").error().message, "invalid key page");
  // Replaces k3 with a key whose tenant matches, so the empty id alone causes the refusal.
  page.keys.back() = {"", "t1", 0};
  EXPECT_EQ(check_key_page(page, "t1").error().code, net::grpc::StatusCode::DataLoss);

  control::CreateTenantKeyResponse created;
  created.key = control::TenantKey{"k1", "t1", 0};
  // A secret of 32 characters passes, and the same one cut to 31 fails below.
  created.api_key = std::string(32, 's');
  EXPECT_TRUE(check_created_key(created, "t1"));
  EXPECT_EQ(check_created_key(created, "t2").error().message, "invalid key response");
  created.api_key.pop_back();
  EXPECT_FALSE(check_created_key(created, "t1"));
  // Restores the length first, so that the next refusal can only come from the empty id.
  created.api_key.push_back('s');
  created.key->id.clear();
  EXPECT_FALSE(check_created_key(created, "t1"));
  created.key.reset();
  EXPECT_FALSE(check_created_key(created, "t1"));
}

}  // namespace

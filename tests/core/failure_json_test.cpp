/*
 * Checks how probe, runtime and scheduling failures are written as JSON and read back. There are
 * two written forms: a text form with members in declaration order, and a value form whose keys
 * come out sorted. The readers must take both, so the round-trip tests feed each form back in. The
 * remaining tests fix which other shapes are accepted, which are refused and with what message,
 * and how deep the nesting may go.
 */
#include "core/failure_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::core {
namespace {

using probes::ProbeFailure;
using probes::ProbeFailureKind;
using scheduling::SchedulingFailure;

// The defaults give a record with an exit code and no HTTP status; passing std::nullopt first
// gives one with neither.
ProbeFailure probe(std::optional<std::int32_t> exit_code = 1,
                   std::optional<std::uint16_t> http_status = std::nullopt) {
  return ProbeFailure{ProbeFailureKind::HealthcheckFailed, "m", 3, exit_code, http_status};
}

// The values within each resource group differ, so swapped members would show. The largest
// unsigned 64-bit value checks that no digits are lost, and the rejections are listed out of order
// to show that the output sorts them.
SchedulingFailure scheduling_failure() {
  return SchedulingFailure{
      .snapshot_revision = 42,
      .node_count = 3,
      .eligible_nodes = 1,
      .requested = {1000, 2048, 4096},
      .max_capacity = {8000, 1u << 30, 18446744073709551615u},
      .max_available = {500, 1024, 0},
      .rejections = {{"memory", 2}, {"cpu", 1}, {"Zone", 0}},
  };
}

// The exact bytes matter here, not just the JSON meaning. Absent optionals are treated in two
// ways: a probe failure leaves out exit_code and http_status, and a runtime failure leaves out
// probe_failure but writes its own exit_code as null.
TEST(FailureTextForm, DeclarationOrderBytes) {
  EXPECT_EQ(
      to_json_text(probe()),
      R"({"kind":"healthcheck_failed","message":"m","consecutive_failures":3,"exit_code":1})");
  EXPECT_EQ(to_json_text(probe(std::nullopt)),
            R"({"kind":"healthcheck_failed","message":"m","consecutive_failures":3})");
  EXPECT_EQ(to_json_text(ProbeFailure{ProbeFailureKind::ReadinessTimeout, "", 0, -1, 503}),
            R"({"kind":"readiness_timeout","message":"","consecutive_failures":0,)"
            R"("exit_code":-1,"http_status":503})");
  EXPECT_EQ(to_json_text(RuntimeFailure{std::nullopt, RuntimeFailureReason::DeadlineExceeded,
                                        std::nullopt, "m"}),
            R"({"reason":"DeadlineExceeded","exit_code":null,"message":"m"})");
  EXPECT_EQ(to_json_text(RuntimeFailure{probe(std::nullopt, 500), RuntimeFailureReason::ProbeFailed,
                                        137, "x"}),
            R"({"probe_failure":{"kind":"healthcheck_failed","message":"m",)"
            R"("consecutive_failures":3,"http_status":500},"reason":"ProbeFailed",)"
            R"("exit_code":137,"message":"x"})");
  // Outer keys are in camel case while the resource members keep underscores. The rejections sort
  // by byte, so "Zone" comes before "cpu" because capital letters have lower codes.
  EXPECT_EQ(to_json_text(scheduling_failure()),
            R"({"snapshotRevision":42,"nodeCount":3,"eligibleNodes":1,)"
            R"("requested":{"cpu_millis":1000,"memory_bytes":2048,"disk_bytes":4096},)"
            R"("maxCapacity":{"cpu_millis":8000,"memory_bytes":1073741824,)"
            R"("disk_bytes":18446744073709551615},)"
            R"("maxAvailable":{"cpu_millis":500,"memory_bytes":1024,"disk_bytes":0},)"
            R"("rejections":{"Zone":0,"cpu":1,"memory":2}})");
  EXPECT_EQ(to_json_text(SchedulingFailure{}),
            R"({"snapshotRevision":0,"nodeCount":0,"eligibleNodes":0,)"
            R"("requested":{"cpu_millis":0,"memory_bytes":0,"disk_bytes":0},)"
            R"("maxCapacity":{"cpu_millis":0,"memory_bytes":0,"disk_bytes":0},)"
            R"("maxAvailable":{"cpu_millis":0,"memory_bytes":0,"disk_bytes":0},"rejections":{}})");
}

TEST(FailureTextForm, MessagesAreEscapedJsonStrings) {
  RuntimeFailure f{std::nullopt, RuntimeFailureReason::Exited, 0,
                   "q\"b\\s\x01\x7f\n\t caf\xC3\xA9"};
  EXPECT_EQ(to_json_text(f),
            "{\"reason\":\"Exited\",\"exit_code\":0,\"message\":"
            "\"q\\\"b\\\\s\\u0001\x7f\\n\\t caf\xC3\xA9\"}");
  auto back = runtime_failure_from_json(to_json_text(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(FailureValueForm, KeysSortBytewise) {
  // The same record as in the text form, but consecutive_failures now leads because the keys are
  // sorted.
  EXPECT_EQ(
      to_json_value(probe()).dump(),
      R"({"consecutive_failures":3,"exit_code":1,"kind":"healthcheck_failed","message":"m"})");
  EXPECT_EQ(to_json_value(probe(std::nullopt)).dump(),
            R"({"consecutive_failures":3,"kind":"healthcheck_failed","message":"m"})");
  EXPECT_EQ(to_json_value(
                RuntimeFailure{probe(2, 404), RuntimeFailureReason::ProbeFailed, std::nullopt, "m"})
                .dump(),
            R"({"exit_code":null,"message":"m","probe_failure":{"consecutive_failures":3,)"
            R"("exit_code":2,"http_status":404,"kind":"healthcheck_failed","message":"m"},)"
            R"("reason":"ProbeFailed"})");
  // Sorting applies at every level: disk_bytes moves ahead of memory_bytes inside the nested
  // resource objects as well.
  EXPECT_EQ(to_json_value(scheduling_failure()).dump(),
            R"({"eligibleNodes":1,)"
            R"("maxAvailable":{"cpu_millis":500,"disk_bytes":0,"memory_bytes":1024},)"
            R"("maxCapacity":{"cpu_millis":8000,"disk_bytes":18446744073709551615,)"
            R"("memory_bytes":1073741824},"nodeCount":3,)"
            R"("rejections":{"Zone":0,"cpu":1,"memory":2},)"
            R"("requested":{"cpu_millis":1000,"disk_bytes":4096,"memory_bytes":2048},)"
            R"("snapshotRevision":42})");
}

TEST(FailureReaders, ReadBackBothForms) {
  // Covers an exit code with no status, neither of them, and both, with 65535 as the largest
  // status that fits 16 bits.
  const ProbeFailure probes_[] = {probe(), probe(std::nullopt), probe(-7, 65535)};
  for (const auto& p : probes_) {
    EXPECT_EQ(probe_failure_from_json(to_json_text(p)), p);
    EXPECT_EQ(probe_failure_from_json(to_json_value(p).dump()), p);
  }
  // The exit codes include both ends of the signed 32-bit range. The lowest is written as a
  // subtraction because 2147483648 does not fit a 32-bit int literal.
  const RuntimeFailure runtime[] = {
      {std::nullopt, RuntimeFailureReason::OomKilled, std::nullopt, "oom"},
      {probe(), RuntimeFailureReason::ProbeFailed, -2147483647 - 1, ""},
      {std::nullopt, RuntimeFailureReason::Missing, 2147483647, "gone"},
  };
  for (const auto& f : runtime) {
    EXPECT_EQ(runtime_failure_from_json(to_json_text(f)), f);
    EXPECT_EQ(runtime_failure_from_json(to_json_value(f).dump()), f);
  }
  EXPECT_EQ(scheduling_failure_from_json(to_json_text(scheduling_failure())), scheduling_failure());
  EXPECT_EQ(scheduling_failure_from_json(to_json_value(scheduling_failure()).dump()),
            scheduling_failure());
  // Members of an object are matched by name, so their order in the input does not matter.
  EXPECT_EQ(resources_from_json(R"({"disk_bytes":3,"cpu_millis":1,"memory_bytes":2})"),
            (Resources{1, 2, 3}));
}

TEST(FailureReaders, AcceptedShapes) {
  // A runtime failure ignores members it does not know, whereas a probe failure refuses them. A
  // missing exit_code reads as absent, even though the writer puts null there.
  auto extra = runtime_failure_from_json(R"({"reason":"Exited","message":"m","extra":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra,
            (RuntimeFailure{std::nullopt, RuntimeFailureReason::Exited, std::nullopt, "m"}));
  // The unknown member "x" appears twice and is skipped both times; the duplicate check covers
  // known fields.
  auto skipped = runtime_failure_from_json(
      R"({"x":{"y":[1,{"z":null}]},"reason":"Exited","message":"m","x":"again"})");
  ASSERT_TRUE(skipped);
  auto null_exit =
      runtime_failure_from_json(R"({"reason":"Exited","message":"m","exit_code":null})");
  ASSERT_TRUE(null_exit);
  EXPECT_FALSE(null_exit->exit_code);
  // An explicit null has the same result as leaving probe_failure out.
  auto null_probe =
      runtime_failure_from_json(R"({"probe_failure":null,"reason":"Missing","message":"m"})");
  ASSERT_TRUE(null_probe);
  EXPECT_FALSE(null_probe->probe_failure);

  // Array forms hold every member in declaration order; enumerations may be one-member objects.
  EXPECT_EQ(probe_failure_from_json(R"(["healthcheck_failed","m",3,1,null])"), probe());
  // The enumeration is given as an object whose single key is the variant name and whose value is
  // null.
  EXPECT_EQ(probe_failure_from_json(R"([{"healthcheck_failed":null},"m",3,1,null])"), probe());
  // The positions are probe_failure, reason, exit_code and message. In this form absent values
  // must be written as null, because position alone identifies a member.
  EXPECT_EQ(runtime_failure_from_json(R"([null,{"Exited":null},null,"m"])"),
            (RuntimeFailure{std::nullopt, RuntimeFailureReason::Exited, std::nullopt, "m"}));
  EXPECT_EQ(resources_from_json("[1,2,3]"), (Resources{1, 2, 3}));
  // Array forms nest: the three resource groups are arrays too, while the rejections stay an
  // object.
  EXPECT_EQ(scheduling_failure_from_json(R"([1,2,3,[1,2,3],[4,5,6],[7,8,9],{"a":1}])"),
            (SchedulingFailure{1, 2, 3, {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {{"a", 1}}}));

  auto empty = scheduling_failure_from_json(
      R"({"snapshotRevision":1,"nodeCount":0,"eligibleNodes":0,"requested":[0,0,0],)"
      R"("maxCapacity":[0,0,0],"maxAvailable":[0,0,0],"rejections":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rejections.empty());
  // Rejections are a map, so a repeated key is allowed and the last value, 5, wins. A repeated
  // field of a record is refused instead.
  auto repeated = scheduling_failure_from_json(
      R"({"snapshotRevision":1,"nodeCount":0,"eligibleNodes":0,"requested":[0,0,0],)"
      R"("maxCapacity":[0,0,0],"maxAvailable":[0,0,0],"rejections":{"cpu":1,"cpu":5}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->rejections, (std::map<std::string, std::uint64_t>{{"cpu", 5}}));
  // White space is accepted before and after the record, and 4294967295 is the largest count that
  // fits 32 bits.
  EXPECT_TRUE(
      probe_failure_from_json(" \r\n\t{\"kind\":\"readiness_timeout\",\"message\":\"m\","
                              "\"consecutive_failures\":4294967295}\n "));
}

// Pairs an input with the message its reader must give. The views point at string literals, which
// live for the whole program, so nothing here owns text.
struct Refusal {
  std::string_view text;
  std::string_view message;  // without the position
};

TEST(FailureReaders, ProbeFailureRefusals) {
  // Range faults and type faults differ: 70000 is an integer too big for 16 bits, while 2.0 and
  // 2e0 are floating point even though they are whole. An array that is too short reports its
  // length, but one with a sixth element reports trailing characters. The repeated kind is
  // reported although consecutive_failures is missing too. In the unicode row, byte C3 starts a
  // two-byte sequence that the closing quote cuts short.
  const Refusal cases[] = {
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":2,"extra":1})",
       "unknown field `extra`, expected one of `kind`, `message`, `consecutive_failures`, "
       "`exit_code`, `http_status`"},
      {R"({"reason":"Exited","message":"m"})",
       "unknown field `reason`, expected one of `kind`, `message`, `consecutive_failures`, "
       "`exit_code`, `http_status`"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":2,"http_status":70000})",
       "invalid value: integer, expected u16"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":-1})",
       "invalid value: integer, expected u32"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":4294967296})",
       "invalid value: integer, expected u32"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":"2"})",
       "invalid type: string, expected u32"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":2.0})",
       "invalid type: floating point, expected u32"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":2e0})",
       "invalid type: floating point, expected u32"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":1,"exit_code":2147483648})",
       "invalid value: integer, expected i32"},
      {R"({"kind":"Readiness_timeout","message":"m","consecutive_failures":1})",
       "unknown variant, expected `readiness_timeout` or `healthcheck_failed`"},
      {R"({"kind":"readiness_timeout","kind":"readiness_timeout","message":"m"})",
       "duplicate field `kind`"},
      {R"({"message":"m","consecutive_failures":1})", "missing field `kind`"},
      {R"({"kind":"readiness_timeout","message":null,"consecutive_failures":1})",
       "invalid type: null, expected a string"},
      {R"(["readiness_timeout","m",1,null])",
       "invalid length 4, expected struct ProbeFailure with 5 elements"},
      {R"(["readiness_timeout","m",1,null,null,null])", "trailing characters"},
      {R"("readiness_timeout")", "invalid type: string, expected struct ProbeFailure"},
      {R"({"kind":"readiness_timeout","message":"m","consecutive_failures":1}{})",
       "trailing characters"},
      {"{\"kind\":\"readiness_timeout\",\"message\":\"\xC3\",\"consecutive_failures\":1}",
       "invalid unicode code point"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = probe_failure_from_json(c.text);
    // The assertion stops the test on an accepted input, because the lines below read an error
    // that would not exist.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // Lines count from 1, so even the empty input must carry a position.
    EXPECT_GT(r.error().line(), 0u) << c.text;
  }
}

TEST(FailureReaders, RuntimeAndSchedulingRefusals) {
  // Variant names are case-sensitive, so "exited" is unknown. An exit_code of null still counts as
  // seen, which makes the second one a duplicate. The nested probe failure keeps its strict rule
  // on unknown members although the record around it ignores them.
  const Refusal runtime[] = {
      {R"({"reason":"exited","message":"m"})",
       "unknown variant, expected one of `OomKilled`, `Exited`, `Missing`, "
       "`ProbeFailed`, `DeadlineExceeded`"},
      {R"({"reason":"Exited"})", "missing field `message`"},
      {R"({"reason":"Exited","message":"m","reason":"Exited"})", "duplicate field `reason`"},
      {R"({"exit_code":null,"reason":"Exited","message":"m","exit_code":1})",
       "duplicate field `exit_code`"},
      {R"({"probe_failure":{"kind":"readiness_timeout","message":"m","consecutive_failures":1,)"
       R"("x":0},"reason":"ProbeFailed","message":"m"})",
       "unknown field `x`, expected one of `kind`, `message`, `consecutive_failures`, "
       "`exit_code`, `http_status`"},
      {R"([null,"Exited",null])",
       "invalid length 3, expected struct RuntimeFailure with 4 elements"},
      {R"({"reason":"Exited","message":"m"} {"reason":"Exited","message":"m"})",
       "trailing characters"},
      {R"({"reason":5,"message":"m"})", "invalid type: integer, expected variant identifier"},
  };
  for (const auto& c : runtime) {
    auto r = runtime_failure_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // Values are checked as they are read, so -1 is reported before the many missing fields.
  // 18446744073709551616 is one more than 64 bits can hold; it is read as floating point and gives
  // a type fault, not a range fault. When two resource members are missing, memory_bytes is named,
  // being the first in declaration order. Rejections have no array form, so an empty array is
  // refused.
  const Refusal scheduling[] = {
      {R"({"snapshotRevision":1,"nodeCount":0,"eligibleNodes":0,"requested":[0,0,0],)"
       R"("maxCapacity":[0,0,0],"maxAvailable":[0,0,0]})",
       "missing field `rejections`"},
      {R"({"snapshotRevision":1,"nodeCount":0,"eligibleNodes":0,"requested":{"cpu_millis":1},)"
       R"("maxCapacity":[0,0,0],"maxAvailable":[0,0,0],"rejections":{}})",
       "missing field `memory_bytes`"},
      {R"({"snapshotRevision":-1})", "invalid value: integer, expected u64"},
      {R"({"snapshotRevision":18446744073709551616})",
       "invalid type: floating point, expected u64"},
      {R"({"rejections":{"cpu":1.5}})", "invalid type: floating point, expected u64"},
      {R"({"rejections":[]})", "invalid type: sequence, expected a map"},
      {R"([1,2,3,[1,2,3],[4,5,6],[7,8,9]])",
       "invalid length 6, expected struct SchedulingFailure with 7 elements"},
      {R"([1,2,3,[1,2],[4,5,6],[7,8,9],{}])",
       "invalid length 2, expected struct Resources with 3 elements"},
  };
  for (const auto& c : scheduling) {
    auto r = scheduling_failure_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(FailureReaders, NestingIsBoundedEvenInSkippedMembers) {
  // For depth 128 this writes 127 opening and 127 closing brackets inside the record, which makes
  // 128 levels. The depth must be at least 1, since depth - 1 is unsigned and would wrap at 0.
  auto at_depth = [](std::size_t depth) {
    // The record itself is level 1; the skipped member adds depth - 1 levels.
    return R"({"reason":"Exited","message":"m","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // 128 levels is the deepest input accepted, and one more is refused. The limit has to hold for
  // "x" as well, although its value is thrown away.
  EXPECT_TRUE(runtime_failure_from_json(at_depth(128)));
  auto deep = runtime_failure_from_json(at_depth(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

// These names are the same spellings that the JSON forms use for the reason member, so renaming
// one would change the written records.
TEST(RuntimeFailureReason, JsonNames) {
  EXPECT_EQ(to_string(RuntimeFailureReason::OomKilled), "OomKilled");
  EXPECT_EQ(to_string(RuntimeFailureReason::DeadlineExceeded), "DeadlineExceeded");
}

}  // namespace
}  // namespace qor::core

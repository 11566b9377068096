// Strict readers against a plain DOM parse of the same text, and the writers.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/failure_json.hpp"
#include "core/runtime_profile.hpp"

namespace {

// Both profile benchmarks read this one text, so their rates compare directly. It is a raw
// literal, so the line breaks and indentation inside it are parsed and count towards the bytes
// processed.
const std::string kProfile = R"({
  "rootfs": {"runtime_class": "kata", "type": "local", "path": "/var/lib/rootfs"},
  "bootstrap": {"type": "erofs", "root": "/var/lib/rootfs", "target": "/opt/boot",
                "entrypoint": ["/opt/boot/bin/init", "--flag", "--other", "value"]},
  "env": {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8", "TERM": "xterm"}
})";

// The adjacent raw literals join into one line with no whitespace between the members, unlike
// kProfile.
const std::string kScheduling =
    R"({"snapshotRevision":42,"nodeCount":3,"eligibleNodes":1,)"
    R"("requested":{"cpu_millis":1000,"memory_bytes":2048,"disk_bytes":4096},)"
    R"("maxCapacity":{"cpu_millis":8000,"memory_bytes":1073741824,"disk_bytes":1},)"
    R"("maxAvailable":{"cpu_millis":500,"memory_bytes":1024,"disk_bytes":0},)"
    R"("rejections":{"cpu":1,"memory":2,"zone":7}})";

void BM_StrictProfileRead(benchmark::State& state) {
  for (auto _ : state) {
    auto p = qor::json::parse<qor::core::runtime_profile::RuntimeProfile>(kProfile);
    // Keeps the result observable; without it the compiler could discard work whose value is never
    // used.
    benchmark::DoNotOptimize(p);
  }
  // Set after the loop, when the iteration count is final. With a 400-byte text, 1000 iterations
  // would count as 400,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProfile.size()));
}
BENCHMARK(BM_StrictProfileRead);

// The baseline: a DOM parse alone, which neither checks types nor sees repeated keys.
void BM_DomParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    // The tree is also destroyed inside the loop, so the measured time covers building and freeing
    // it.
    auto v = nlohmann::json::parse(kProfile);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProfile.size()));
}
BENCHMARK(BM_DomParseOnly);

void BM_SchedulingFailureRead(benchmark::State& state) {
  for (auto _ : state) {
    auto f = qor::core::scheduling_failure_from_json(kScheduling);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScheduling.size()));
}
BENCHMARK(BM_SchedulingFailureRead);

void BM_RuntimeFailureTextForm(benchmark::State& state) {
  // Built once before the loop, so only the writer is timed. The quotes inside the probe message
  // make the writer escape characters.
  qor::core::RuntimeFailure f{
      qor::core::probes::ProbeFailure{qor::core::probes::ProbeFailureKind::HealthcheckFailed,
                                      "probe \"GET /healthz\" returned 503", 3, std::nullopt, 503},
      qor::core::RuntimeFailureReason::ProbeFailed, 137, "container exited"};
  for (auto _ : state) {
    auto text = qor::core::to_json_text(f);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RuntimeFailureTextForm);

}  // namespace

BENCHMARK_MAIN();

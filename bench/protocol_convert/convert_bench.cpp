// The conversions on the create path: execution options into their message
// (once per create) and a scheduling policy into the domain (once per local
// placement). The input copy each iteration needs is measured on its own so
// that the conversion's share can be read off.

#include <benchmark/benchmark.h>

#include <string>

#include "control/convert/execution.hpp"
#include "control/convert/scheduling.hpp"

namespace {

namespace c = qor::control;
namespace ce = qor::core::execution;
namespace cp = qor::core::probes;

// Only the mounts and rules grow with the arguments; the rest is a fixed part that options(0, 0)
// measures alone.
ce::ExecutionOptions options(int mounts, int rules) {
  ce::ExecutionOptions d;
  // A SHA-256 digest is 64 hex digits, so the repeated letter gives the reference a realistic
  // length.
  d.rootfs = ce::Rootfs{
      ce::StorageSource::image("registry.example/app@sha256:" + std::string(64, 'a')), true};
  for (int i = 0; i < mounts; ++i) {
    d.mounts.push_back(ce::Mount{"bind",
                                 "/data/" + std::to_string(i),
                                 {"ro", "nosuid"},
                                 ce::StorageSource::local("/srv/volumes/" + std::to_string(i)),
                                 false});
  }
  ce::TrafficPolicy traffic{
      ce::NetworkAction::Deny, ce::NetworkAction::Allow, {}, ce::TrafficMode::Stateful};
  for (int i = 0; i < rules; ++i) {
    ce::NetworkRule r;
    r.peer.cidr = "10." + std::to_string(i % 256) + ".0.0/16";
    // Starts at 1 and differs for each rule: 16 rules get priorities 1 to 16.
    r.priority = static_cast<std::uint32_t>(i + 1);
    r.environment_port = 8080;
    traffic.rules.push_back(std::move(r));
  }
  // The rules must all be added before this move, since traffic gives up its contents here.
  d.network = ce::NetworkPolicy{std::move(traffic), std::nullopt};
  d.ports = {22, 80, 443, 8080};
  d.readiness_probe = cp::ProbeSpec{cp::HttpGet{"/healthz", 8080}, 0, 1, 1, 1};
  d.extra_config = std::string(512, 'x');
  d.cwd = "/workspace";
  return d;
}

// Only required_node grows with the argument; the labels and the single placement group stay the
// same.
c::SchedulingPolicy policy(int selectors) {
  c::SchedulingPolicy p;
  p.labels = {{"team", "search"}, {"tier", "gold"}};
  for (int i = 0; i < selectors; ++i) {
    c::LabelSelector s;
    s.match_labels = {{"zone", "zone-" + std::to_string(i)}};
    // Three operators with different value lists: none for Exists, one for In, and a number
    // written as text for Gt. With 8 selectors the policy carries 24 expressions.
    s.expressions = {{"checkpoint-storage", c::LabelOperator::Exists, {}},
                     {"checkpoint-storage", c::LabelOperator::In, {"local"}},
                     {"gpu.generation", c::LabelOperator::Gt, {"5"}}};
    p.required_node.push_back(std::move(s));
  }
  p.placement_groups = {c::PlacementGroup{
      c::PlacementTarget::First, {c::WeightedSelector{c::LabelSelector{}, 1}}, true, false, false}};
  return p;
}

// The baseline for BM_ExecutionOptionsToWire. If the copy took 600 ns and the conversion run 900
// ns, about 300 ns would be the conversion's own share.
void BM_CopyExecutionOptions(benchmark::State& state) {
  const auto input = options(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto copy = input;
    benchmark::DoNotOptimize(copy);
  }
}
// The pairs are mounts, then rules. Keep them equal to those of BM_ExecutionOptionsToWire, or its
// rows lose their baseline.
BENCHMARK(BM_CopyExecutionOptions)->Args({0, 0})->Args({4, 16})->Args({16, 256});

void BM_ExecutionOptionsToWire(benchmark::State& state) {
  // Const, so the conversion cannot move parts out of it and each pass sees the same full input.
  const auto input = options(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto wire = qor::control::convert::execution::to_wire(input);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_ExecutionOptionsToWire)->Args({0, 0})->Args({4, 16})->Args({16, 256});

void BM_CopySchedulingPolicy(benchmark::State& state) {
  const auto input = policy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto copy = input;
    benchmark::DoNotOptimize(copy);
  }
}
// These selector counts must match those of BM_SchedulingPolicyToDomain, whose rows are read
// against these.
BENCHMARK(BM_CopySchedulingPolicy)->Arg(1)->Arg(8)->Arg(64);

void BM_SchedulingPolicyToDomain(benchmark::State& state) {
  const auto input = policy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto domain = qor::control::convert::scheduling::try_from(input);
    benchmark::DoNotOptimize(domain);
  }
}
BENCHMARK(BM_SchedulingPolicyToDomain)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();

// Node-eligibility and selector matching, as the node directory runs them for
// every candidate node of a local-first create.

#include <benchmark/benchmark.h>

#include <string>

#include "core/scheduling.hpp"

namespace {

using qor::core::scheduling::LabelMap;
using qor::core::scheduling::LabelOperator;
using qor::core::scheduling::LabelSelector;
using qor::core::scheduling::PlacementGroup;
using qor::core::scheduling::PlacementTarget;
using qor::core::scheduling::SchedulingPolicy;

// The three fixed labels come on top of the n fillers, so an argument of 4 gives 7 labels and 256
// gives 259. policy() depends on their values.
LabelMap node_labels(int n) {
  LabelMap labels;
  for (int i = 0; i < n; ++i) {
    labels.emplace("topology.example/label-" + std::to_string(i), "value-" + std::to_string(i));
  }
  labels["zone"] = "zone-b";
  labels["gpu.generation"] = "7";
  labels["checkpoint-storage"] = "local";
  return labels;
}

// Against node_labels(), selector a fails on its zone while b holds in full: the zone is zone-b,
// checkpoint-storage exists and is "local", and generation 7 is greater than 5. Listing a first
// puts a mismatch ahead of the match.
SchedulingPolicy policy() {
  SchedulingPolicy p;
  LabelSelector a;
  a.match_labels = {{"zone", "zone-a"}};
  LabelSelector b;
  b.match_labels = {{"zone", "zone-b"}};
  b.expressions = {{"checkpoint-storage", LabelOperator::Exists, {}},
                   {"checkpoint-storage", LabelOperator::In, {"local"}},
                   {"gpu.generation", LabelOperator::Gt, {"5"}}};
  p.required_node = {a, b};
  PlacementGroup group{.target = PlacementTarget::First, .required = true};
  group.terms = {{a, 1}, {b, 1}};
  p.placement_groups = {group};
  return p;
}

void BM_SelectorMatches(benchmark::State& state) {
  const auto labels = node_labels(static_cast<int>(state.range(0)));
  // Index 1 is selector b, the one that matches, so none of its conditions can be cut short by a
  // mismatch. Reordering required_node in policy() would change what is measured.
  const auto selector = policy().required_node[1];
  for (auto _ : state) benchmark::DoNotOptimize(selector.matches(labels));
}
BENCHMARK(BM_SelectorMatches)->Arg(4)->Arg(32)->Arg(256);

void BM_NodeEligible(benchmark::State& state) {
  const auto labels = node_labels(static_cast<int>(state.range(0)));
  // Built once, so the loop times the eligibility check without constructing the policy.
  const auto p = policy();
  for (auto _ : state) benchmark::DoNotOptimize(p.node_eligible("node-17", labels));
}
BENCHMARK(BM_NodeEligible)->Arg(4)->Arg(32)->Arg(256);

}  // namespace

BENCHMARK_MAIN();

// Our table-driven codec beside libprotobuf's generated classes, on the same
// messages: a full environment specification and a 10,000-route frame.
//
//   build/dev/bench/protocol/protocol_bench --benchmark_repetitions=6
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include "control/messages/all.hpp"
#include "proto/codec.hpp"
#include "tests/control/messages/samples.hpp"

namespace {

namespace t = qor::proto::testing;
using qor::proto::decode;
using qor::proto::encode;

// The message arrives already built, so the loop times encoding plus the allocation and release of
// the output string.
template <class Ours>
void ours_encode(benchmark::State& state, const Ours& msg) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = encode(msg);
    // Overwritten, not summed: the message never changes, so the last size stands for each
    // iteration. For 2,000 bytes and 1000 iterations, the total below is 2,000,000.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class Theirs>
void peer_encode(benchmark::State& state, const Theirs& msg) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop so that each pass starts without a buffer, as encode() does by
    // returning a new string. Moving it out would let the peer reuse capacity and skew the
    // comparison.
    std::string out;
    msg.SerializeToString(&out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Ours appears only in the body, so it cannot be deduced and callers must name it.
template <class Ours>
void ours_decode(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto msg = decode<Ours>(bytes);
    // Marks the run as failed, so that a quick rejection is not reported as decoding throughput.
    if (!msg) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class Theirs>
void peer_decode(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    // A new message per pass keeps its allocations and destruction in the timing; a reused one
    // could keep memory from the previous parse.
    Theirs msg;
    if (!msg.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Built on the first call and kept for later runs. Callers evaluate it as an argument, so the
// construction finishes before the timed loop starts.
const auto& spec() {
  static const auto s = t::full_spec();
  return s;
}
const auto& peer_spec() {
  static const auto s = t::peer_full_spec();
  return s;
}
// Being built on first use, the 10,000 routes cost nothing when a filter selects only the
// specification benchmarks.
const auto& frame() {
  static const auto f = t::route_frame(10000);
  return f;
}
const auto& peer_frame() {
  static const auto f = t::peer_route_frame(10000);
  return f;
}

// The encoders start from separate samples, so spec() and peer_spec() must keep describing the
// same message for the rates to compare.
void BM_Spec_Encode_Ours(benchmark::State& s) { ours_encode(s, spec()); }
void BM_Spec_Encode_Libprotobuf(benchmark::State& s) { peer_encode(s, peer_spec()); }
// Decodes libprotobuf's bytes, not our own, so both decoders read the same input. The temporary
// string lives until the call returns.
void BM_Spec_Decode_Ours(benchmark::State& s) {
  ours_decode<qor::control::EnvironmentSpec>(s, peer_spec().SerializeAsString());
}
void BM_Spec_Decode_Libprotobuf(benchmark::State& s) {
  peer_decode<qor::control::v1::EnvironmentSpec>(s, peer_spec().SerializeAsString());
}
void BM_Routes10k_Encode_Ours(benchmark::State& s) { ours_encode(s, frame()); }
void BM_Routes10k_Encode_Libprotobuf(benchmark::State& s) { peer_encode(s, peer_frame()); }
void BM_Routes10k_Decode_Ours(benchmark::State& s) {
  ours_decode<qor::control::RouteFrame>(s, peer_frame().SerializeAsString());
}
void BM_Routes10k_Decode_Libprotobuf(benchmark::State& s) {
  peer_decode<qor::control::v1::RouteFrame>(s, peer_frame().SerializeAsString());
}

BENCHMARK(BM_Spec_Encode_Ours);
BENCHMARK(BM_Spec_Encode_Libprotobuf);
BENCHMARK(BM_Spec_Decode_Ours);
BENCHMARK(BM_Spec_Decode_Libprotobuf);
BENCHMARK(BM_Routes10k_Encode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Routes10k_Encode_Libprotobuf)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Routes10k_Decode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Routes10k_Decode_Libprotobuf)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

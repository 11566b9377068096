// Projection throughput of an agent session for a stream of chat deltas: how
// many agent-server chunks per second the request table turns into frontend
// "chat.delta" frames, and how many heap bytes each frame costs (the values
// copied out of the response into the frame, with their containers).
//
// Counters: frames_per_s, allocs_per_frame, alloc_bytes_per_frame, and
// delta_bytes (the text each chunk carries, for comparison).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ingress/session/session.hpp"

namespace {

// Heap use of the thread that runs the benchmark (the bench is
// single-threaded).
std::size_t g_allocs = 0;
std::size_t g_alloc_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocs;
  g_alloc_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qor::ingress::session {
namespace {

// A chunk as an agent server streams it: the text, its kind and the keys a
// text delta carries on.
std::string chunk_text(const std::string& backend, std::size_t delta_bytes, std::int64_t sequence) {
  return R"({"protocol_version":"1.0","request_id":")" + backend + R"(","sequence":)" +
         std::to_string(sequence) +
         R"(,"is_final":false,"status":"in_progress","response_kind":"e2a.chunk",)"
         R"("session_id":"sess-1","channel":"web","user_id":"user-1",)"
         R"("body":{"event_type":"chat.delta","delta_kind":"text","delta":")" +
         std::string(delta_bytes, 'w') +
         R"(","role":"assistant","member_name":"lead","execution_id":"ex-42",)"
         R"("output_order":17,"timestamp":1765700000123,"turn_request_id":"turn-9",)"
         R"("message_origin":"agent","session_message_id":"msg-77","rid":"r-1"}})";
}

struct Stream {
  Session session;
  std::vector<std::string> texts;
  std::vector<response::Response> responses;
};

Stream make_stream(std::size_t delta_bytes) {
  auto session = Session::create("user-1", SessionLimits{64, 1024, 1024});
  auto request = protocol::Request::parse(
      R"({"type":"req","id":"front-1","method":"chat.send","params":{"session_id":"sess-1","content":"hello"}})");
  auto prepared = session->submit(std::move(*request));
  const std::string backend = prepared->request["request_id"].get<std::string>();
  Stream s{std::move(*session), {}, {}};
  for (std::int64_t i = 0; i < 64; ++i) {
    s.texts.push_back(chunk_text(backend, delta_bytes, i));
    s.responses.push_back(*response::Response::parse(s.texts.back()));
  }
  return s;
}

void report(benchmark::State& state, std::size_t frames, std::size_t allocs, std::size_t bytes) {
  const double n = static_cast<double>(frames);
  state.counters["frames_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / n;
  state.counters["alloc_bytes_per_frame"] = static_cast<double>(bytes) / n;
  state.counters["delta_bytes"] = static_cast<double>(state.range(0));
}

// Runs `frame_of(stream, i)` once per iteration and reports the rate and the
// allocations per frame.
template <class FrameOf>
void measure_frames(benchmark::State& state, FrameOf frame_of) {
  Stream s = make_stream(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  std::size_t frames = 0;
  const std::size_t allocs = g_allocs;
  const std::size_t bytes = g_alloc_bytes;
  for (auto _ : state) {
    auto frame = frame_of(s, i++);
    if (!frame || !*frame) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(frame);
    ++frames;
  }
  report(state, frames, g_allocs - allocs, g_alloc_bytes - bytes);
}

// Session::receive on already checked responses: projection, id rewrite and
// the busy-state check.
void BM_ProjectChatDelta(benchmark::State& state) {
  measure_frames(state, [](Stream& s, std::size_t i) {
    return s.session.receive(s.responses[i % s.responses.size()]);
  });
}

// The same from the agent server's text: Response::parse, then projection.
void BM_ParseAndProjectChatDelta(benchmark::State& state) {
  measure_frames(state, [](Stream& s, std::size_t i) {
    auto response = response::Response::parse(s.texts[i % s.texts.size()]);
    return s.session.receive(*response);
  });
}

BENCHMARK(BM_ProjectChatDelta)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_ParseAndProjectChatDelta)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace qor::ingress::session

BENCHMARK_MAIN();

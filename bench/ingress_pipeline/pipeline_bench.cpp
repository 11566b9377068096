// Per-request work of the ingress before any I/O: deadline and request id,
// access classification and the dispatch decision, over the default
// control-plane routes and a few reverse-proxy routes.

#include <benchmark/benchmark.h>

#include <boost/beast/http/message.hpp>

#include "ingress/pipeline/classify.hpp"
#include "ingress/pipeline/frame.hpp"

namespace qor::ingress::pipeline {
namespace {

// Each benchmark builds one request head and passes it to run, which times begin_request,
// access_fields and classify in that order. The cases differ in target and host alone and use the
// same settings, so their times can be compared.
RouteSettings settings() {
  RouteSettings s;
  s.static_routes = *config::parse_static_routes(config::kDefaultControlPlaneRoutes);
  s.proxy_routes = *config::parse_proxy_routes(
      R"([{"name":"docs","path_prefix":"/docs","upstream":"http://docs:1"},
          {"name":"site","path_prefix":"/site","upstream":"http://site:1","host":"site.example"}])");
  // The host in BM_PortHost, e1-8080.apps.example, lies under this domain; the other cases' hosts
  // do not.
  s.port_host_domain = "apps.example";
  return s;
}

RequestHead request(const char* target, const char* host) {
  RequestHead h;
  h.method(boost::beast::http::verb::get);
  h.target(target);
  h.version(11);
  h.set("host", host);
  h.set("x-request-id", "0b5e1c4e-2b6f-4c38-9d0f-3a1b7f0c2d11");
  return h;
}

void run(benchmark::State& state, RequestHead head) {
  // Built before the loop, so parsing the routes is not timed.
  const RouteSettings s = settings();
  DispatchInputs inputs;
  inputs.tls = true;
  for (auto _ : state) {
    // Every iteration starts from an unchanged head; the copy is inside the timed loop and adds to
    // each result.
    RequestHead h = head;
    auto start = begin_request(h);
    auto fields = access_fields(s, h);
    auto dispatch = classify(s, h, inputs);
    // Keeps the compiler from discarding results that nothing else reads.
    benchmark::DoNotOptimize(start);
    benchmark::DoNotOptimize(fields);
    benchmark::DoNotOptimize(dispatch);
  }
}

void BM_DirectPath(benchmark::State& state) {
  run(state, request("/e1/8080/api/items?x=1", "ingress.example"));
}
void BM_PortHost(benchmark::State& state) {
  run(state, request("/api/items", "e1-8080.apps.example"));
}
void BM_ControlPlane(benchmark::State& state) {
  run(state, request("/global-scheduler/v1/nodes", "ingress.example"));
}
void BM_ReverseProxy(benchmark::State& state) {
  // Matches both the path prefix and the host of the "site" proxy route.
  run(state, request("/site/index.html", "site.example"));
}

BENCHMARK(BM_DirectPath);
BENCHMARK(BM_PortHost);
BENCHMARK(BM_ControlPlane);
BENCHMARK(BM_ReverseProxy);

}  // namespace
}  // namespace qor::ingress::pipeline

BENCHMARK_MAIN();

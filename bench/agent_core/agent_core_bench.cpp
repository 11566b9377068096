// Reading and validating a full template version (text and stored-record
// trees), and sealing and opening a launch configuration.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "agent/core/launch.hpp"
#include "agent/core/template_version.hpp"

namespace {

// The adjacent raw literals join into one JSON document, so each piece except the last must end
// with its own comma. The benchmarks below share this text, which keeps their times comparable.
const std::string kTemplate =
    R"({"name":"coder","version":"2.1","image":"registry.local/coder:2.1","isolation_runtime":"gvisor",)"
    R"("env":{"LANG":"C.UTF-8","LOG_LEVEL":"info","PATH":"/usr/local/bin:/usr/bin:/bin","TZ":"UTC"},)"
    R"("resources":{"cpu_millis":1000,"memory_mib":2048,"cpu_limit_millis":2000,"memory_limit_mib":4096},)"
    R"("lifecycle":{"idle_timeout_seconds":600,"idle_action":"pause","pause":{"retention":{"kind":"ttl","ttl_seconds":3600},"timeout_seconds":120,"storage":"local"}},)"
    R"("mounts":[{"type":"bind","host_path":"/srv/agents/${workspace}/data","target":"/workspace","options":["rw","nodev"],"create_if_missing":true},)"
    R"({"type":"bind","host_path":"/srv/cache/${workspace}","target":"/cache","options":["ro","nosuid","noexec"]}],)"
    R"("service":[{"protocol":"http","port":8080},{"protocol":"ws","port":8080},{"protocol":"ssh","port":22}],)"
    R"("init_timeout_seconds":300,)"
    R"("readiness_probe":{"http_get":{"port":8080,"path":"/healthz"},"initial_delay_seconds":1,"period_seconds":5,"timeout_seconds":2}})";

// Each iteration starts again from the text. A failed read would skip validate() and still be
// timed, so kTemplate has to stay valid for the figure to cover both steps.
void BM_TemplateReadValidate(benchmark::State& state) {
  for (auto _ : state) {
    auto tv = qor::agent::read_template_version(kTemplate);
    auto ok = tv && tv->validate();
    benchmark::DoNotOptimize(ok);
  }
  // Iterations times the text's length lets the library report bytes per second beside the time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTemplate.size()));
}
BENCHMARK(BM_TemplateReadValidate);

void BM_TemplateTreeReadValidate(benchmark::State& state) {
  // Parsed once, outside the loop, so the timed part starts from a ready tree and leaves out the
  // JSON text parsing that BM_TemplateReadValidate pays for.
  const auto tree = nlohmann::json::parse(kTemplate);
  for (auto _ : state) {
    auto tv = qor::agent::template_version_from_value(tree);
    auto ok = tv && tv->validate();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_TemplateTreeReadValidate);

void BM_TemplateWriteText(benchmark::State& state) {
  // value() throws if the template cannot be read, so the loop only ever writes a complete object.
  const auto tv = qor::agent::read_template_version(kTemplate).value();
  for (auto _ : state) benchmark::DoNotOptimize(qor::agent::to_text(tv));
}
BENCHMARK(BM_TemplateWriteText);

// Shared by the seal and open benchmarks so that both work on the same plaintext.
qor::agent::launch::LaunchConfig launch_config() {
  return {"v7",
          {{"API_BASE", "https://models.internal/v1"},
           {"API_KEY", std::string(64, 'k')},
           {"MODEL_NAME", "large-coder"},
           {"MODEL_PROVIDER", "internal"}}};
}

void BM_LaunchSeal(benchmark::State& state) {
  using qor::agent::launch::CredentialCipher;
  // The cipher and the associated data are built once, before the loop, so key setup does not
  // count towards the time per seal.
  const auto cipher =
      CredentialCipher::create(qor::transport::Secret(std::string(32, 'K'))).value();
  const auto ad = qor::agent::launch::associated_data({"tenant", "coder", "2.1", "alice"},
                                                      "5f0c3f5e-8d2b-4b8e-9a57-2f1d3c4b5a69");
  const auto config = launch_config();
  for (auto _ : state) {
    // to_text() runs inside the loop, so the figure is for serializing plus sealing.
    auto sealed = cipher.seal(ad, config.to_text());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_LaunchSeal);

void BM_LaunchOpen(benchmark::State& state) {
  using qor::agent::launch::CredentialCipher;
  const auto cipher =
      CredentialCipher::create(qor::transport::Secret(std::string(32, 'K'))).value();
  // Must equal what seal() gets below: authenticated encryption rejects a ciphertext opened with
  // different associated data.
  const auto ad = qor::agent::launch::associated_data({"tenant", "coder", "2.1", "alice"},
                                                      "5f0c3f5e-8d2b-4b8e-9a57-2f1d3c4b5a69");
  // Sealed once up front; the loop opens the same ciphertext again and again.
  const auto sealed = cipher.seal(ad, launch_config().to_text()).value();
  for (auto _ : state) {
    auto plain = cipher.open(ad, sealed);
    // Both arms of the conditional need one type, hence the error wrapped in a Result. A failed
    // open then takes the same path as a failed read, and validate() is skipped.
    auto config = plain ? qor::agent::launch::read_launch_config(*plain)
                        : qor::json::Result<qor::agent::launch::LaunchConfig>(
                              std::unexpected(qor::json::ParseError("open failed")));
    auto ok = config && config->validate();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_LaunchOpen);

}  // namespace

BENCHMARK_MAIN();

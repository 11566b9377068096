#pragma once
// An OTLP/HTTP trace receiver for tests: listens on 127.0.0.1 (port chosen by
// the system), decodes each POSTed ExportTraceServiceRequest with the
// libprotobuf classes generated from the test schema, and keeps what arrived.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace qor::testing {

struct OtlpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool decoded = false;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest body;
};

class OtlpReceiver {
 public:
  // Plain HTTP.
  OtlpReceiver();
  // HTTPS with the given PEM certificate chain and private key files.
  OtlpReceiver(const std::string& cert_file, const std::string& key_file);
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https with TLS)
  std::string base_url() const;

  // When set, requests are read but never answered (a hung collector).
  void set_stall(bool stall);

  // Waits until at least `spans` spans arrived in total (or the timeout,
  // scaled by the test timeout factor, passed) and returns every request
  // received so far.
  std::vector<OtlpRequest> wait_for_spans(std::size_t spans, std::chrono::milliseconds timeout);
  std::vector<OtlpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Every span of every request, in arrival order.
std::vector<opentelemetry::proto::trace::v1::Span> all_spans(
    const std::vector<OtlpRequest>& requests);

}  // namespace qor::testing

#pragma once
// The validity dates of certificates the process loads, so that one outside
// them is told at start-up: a server presenting an expired or not yet valid
// certificate starts, and every client then refuses its handshakes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::transport {

struct CertificateDates {
  enum class Validity : std::uint8_t { Valid, NotYetValid, Expired };
  std::string subject;     // one line, "CN=qor.example.com,O=..."
  std::string not_before;  // RFC 3339 in UTC, "2026-01-31T08:15:02Z"
  std::string not_after;
  Validity validity = Validity::Valid;
};

// Every certificate of a PEM text, in order, with its validity at `now`;
// blocks of other types and blocks that do not decode are left out (the
// loaders report those).
[[nodiscard]] std::vector<CertificateDates> certificate_dates(
    std::string_view pem, std::chrono::system_clock::time_point now);

// The same for the file at `path`; nothing when it cannot be read.
[[nodiscard]] std::vector<CertificateDates> certificate_file_dates(
    const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace qor::transport

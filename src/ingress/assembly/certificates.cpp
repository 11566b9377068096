/*
 * Reads the dates of each certificate in a file against the current time and logs a warning for
 * those outside their validity, changing nothing else.
 */
#include "ingress/assembly/certificates.hpp"

#include <chrono>

#include "observability/log.hpp"
#include "transport/certificate_dates.hpp"

namespace qor::ingress::assembly {

void warn_outside_validity(std::string_view setting, const std::string& file) {
  // An empty name ends the call before any file is read.
  if (file.empty()) return;
  using Validity = transport::CertificateDates::Validity;
  for (const auto& dates :
       transport::certificate_file_dates(file, std::chrono::system_clock::now())) {
    if (dates.validity == Validity::Valid) continue;
    // Valid entries were skipped above, so whatever is not NotYetValid is reported as expired.
    const std::string_view message = dates.validity == Validity::NotYetValid
                                         ? "TLS certificate not yet valid"
                                         : "TLS certificate expired";
    QOR_WARN("qor_ingress_assembly", message, {"setting", setting}, {"file", file},
             {"subject", dates.subject}, {"not_before", dates.not_before},
             {"not_after", dates.not_after});
  }
}

}  // namespace qor::ingress::assembly

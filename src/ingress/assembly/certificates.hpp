#pragma once
// What the process says at start-up of the certificates it loads: one outside
// its validity (not yet valid or expired) is served or trusted all the same,
// and every handshake that meets it then fails, so the log names it first.

#include <string>
#include <string_view>

namespace qor::ingress::assembly {

// Logs one WARN per certificate of `file` outside its validity now: "TLS
// certificate not yet valid" or "TLS certificate expired", with `setting`
// (the key or variable that names the file), the file, the certificate's
// subject and its not_before and not_after dates. A file that cannot be
// read is left to its loader.
void warn_outside_validity(std::string_view setting, const std::string& file);

}  // namespace qor::ingress::assembly

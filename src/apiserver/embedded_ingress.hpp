#pragma once
// Start of the data-plane ingress inside the API server process.

#include <expected>
#include <string>

#include "apiserver/config.hpp"

namespace qor::apiserver::ingress {

// The start-up error while the ingress is not part of this build.
inline constexpr const char* kNotBuilt =
    "embedded Ingress is not built yet; run with ingress_mode \"standalone\"";

// Raises the open-file soft limit for the ingress's connections and logs
// "embedded Ingress FD limit configured" with the limit in force; returns the
// limit or the error's text.
std::expected<std::uint64_t, std::string> configure_fd_limit();

// Starts the ingress: the open-file limit first, then the ingress's own
// configuration and assembly. `with_environment_service` tells whether the
// local environment adapter was built (the ingress then gets the
// environment service too).
std::expected<void, std::string> start(const config::ControlConfig& control,
                                       bool with_environment_service);

}  // namespace qor::apiserver::ingress

#pragma once
// Why a route could not be resolved: the variants the request pipeline maps
// to HTTP answers, with their display and debug texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "ingress/routing/route.hpp"

namespace qor::ingress::routing {

struct ResolveError {
  enum class Kind : std::uint8_t {
    NotReady,
    NotFound,
    EnvironmentStatus,
    MissingEndpoint,
    Unavailable,
    Resuming,
    ResumeRejected,
  };

  Kind kind = Kind::NotFound;
  // Unavailable and ResumeRejected: the carried text; EnvironmentStatus: msg.
  std::string text;
  // EnvironmentStatus only.
  std::int32_t code = 0;
  std::int32_t err_code = 0;
  std::int32_t exit_code = 0;
  std::int32_t type = 0;

  static ResolveError not_ready() { return ResolveError{Kind::NotReady}; }
  static ResolveError not_found() { return ResolveError{Kind::NotFound}; }
  static ResolveError environment_status(const RouteInfo& route);
  static ResolveError missing_endpoint() { return ResolveError{Kind::MissingEndpoint}; }
  static ResolveError unavailable(std::string text) {
    return ResolveError{Kind::Unavailable, std::move(text)};
  }
  static ResolveError resuming() { return ResolveError{Kind::Resuming}; }
  static ResolveError resume_rejected(std::string text) {
    return ResolveError{Kind::ResumeRejected, std::move(text)};
  }

  // The fixed display text, e.g. "route point-get is temporarily unavailable:
  // route absent from synchronized cache".
  std::string display() const;

  bool operator==(const ResolveError&) const = default;
};

// Texts of the Unavailable errors raised by the resolver's own waits.
namespace resolve_text {
inline constexpr std::string_view kSubscriptionClosed = "route subscription closed";
inline constexpr std::string_view kAbsent = "route absent from synchronized cache";
inline constexpr std::string_view kQueueFull = "resume wait queue is full";
inline constexpr std::string_view kInterrupted = "route subscription interrupted during resume";
inline constexpr std::string_view kNoReplacement = "replacement route did not arrive";
// A wait whose caller abandoned it (for example the client disconnected);
// nobody reads it, but it is a value like every other outcome.
inline constexpr std::string_view kAbandoned = "route wait abandoned";
}  // namespace resolve_text

}  // namespace qor::ingress::routing

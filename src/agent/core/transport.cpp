/*
 * Computes wall-clock deadlines and decides which service URLs and tokens are acceptable.
 * capped_deadline() turns a timeout into an absolute time and remaining_time() turns that back
 * into a wait. Both read the system clock anew, so a clock change in between shifts the result.
 * service_origin() keeps only scheme, host and port, after making sure that nothing else in the
 * URL carried meaning.
 */
#include "agent/core/transport.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/percent.hpp"
#include "base/web_url.hpp"

namespace qor::agent::transport {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::expected<std::uint64_t, std::string> now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Must precede the cast: a negative count would turn into a huge unsigned time.
  if (since.count() < 0) return std::unexpected(std::string("clock precedes Unix epoch"));
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// The longest spelling of ".." is "%2e%2e", six characters, so longer segments are not decoded.
bool is_dot_dot(std::string_view s) { return s.size() <= 6 && base::percent_decode(s) == ".."; }

// The path of an http(s) URL as a browser serialises it: "\\" counts as "/",
// "." and ".." segments are resolved, and an empty path is "/".
std::string normalise_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
  for (;;) {
    std::size_t end = 0;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    const auto segment = path.substr(0, end);
    const bool last = end == path.size();
    // A dot segment at the end leaves an empty one, which keeps the trailing slash: "/a/.." gives
    // "/". Going above the root is ignored. Empty segments are kept, so "//" stays "//" and is no
    // bare origin.
    if (is_dot_dot(segment)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(segment);
    }
    if (last) break;
    path.remove_prefix(end + 1);
  }
  std::string joined;
  for (const auto& s : out) joined += "/" + s;
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::expected<std::uint64_t, std::string> capped_deadline(std::optional<std::uint64_t> cap,
                                                          base::Duration timeout) {
  auto now = now_millis();
  if (!now) return now;
  std::uint64_t deadline = kMax;
  const std::uint64_t sub = timeout.nanos / 1'000'000u;
  // Tests by division whether secs * 1000 + sub fits, before computing it; the addition of now is
  // guarded the same way. For 2 s and 500,000,000 ns, sub is 500 and the timeout 2500 ms; at now =
  // 1,000,000 the deadline is 1,002,500, and a cap of 1,002,000 replaces it. A cap already in the
  // past is returned as it is.
  if (timeout.secs <= (kMax - sub) / 1000) {
    const std::uint64_t timeout_ms = timeout.secs * 1000 + sub;
    deadline = timeout_ms > kMax - *now ? kMax : *now + timeout_ms;
  }
  if (cap && deadline >= *cap) return *cap;
  return deadline;
}

std::expected<std::chrono::milliseconds, std::string> remaining_time(std::uint64_t deadline_ms) {
  auto now = now_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  if (deadline_ms <= *now) return std::chrono::milliseconds::zero();
  const std::uint64_t left = deadline_ms - *now;
  // The tick count of milliseconds is signed, so a saturated deadline would not fit and is clamped
  // to the largest duration.
  const auto max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(left, max)));
}

std::string ServiceUrl::serialize() const { return origin() + "/"; }

std::string ServiceUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<ServiceUrl, std::string> service_origin(std::string_view url, bool allow_plaintext) {
  auto parsed = base::parse_web_url(url);
  if (!parsed) return std::unexpected(std::string("invalid service URL"));
  const std::string refused = "service URL must be a permitted HTTP(S) origin without credentials";
  if (parsed->scheme != "https" && !(allow_plaintext && parsed->scheme == "http")) {
    return std::unexpected(refused);
  }
  std::string_view rest = parsed->rest;
  // The fragment is cut first because a "?" after "#" belongs to the fragment and starts no query.
  const auto fragment = rest.find('#');
  const bool has_fragment = fragment != std::string_view::npos;
  rest = rest.substr(0, fragment);
  const auto query = rest.find('?');
  const bool has_query = query != std::string_view::npos;
  rest = rest.substr(0, query);
  if (!parsed->host || parsed->host->empty() || !parsed->username.empty() || parsed->password ||
      has_query || has_fragment || normalise_path(rest) != "/") {
    return std::unexpected(refused);
  }
  return ServiceUrl{std::move(parsed->scheme), std::move(*parsed->host), parsed->port};
}

Check validate_service_token(std::string_view token) {
  // The length is in bytes, not characters: 16 two-byte UTF-8 letters are enough.
  if (token.size() < 32 || token.find_first_of("\r\n") != std::string_view::npos) {
    return fail("service token must contain at least 32 bytes and no newlines");
  }
  return {};
}

}  // namespace qor::agent::transport

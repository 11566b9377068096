#include "process/resource.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "core/unicode.hpp"
#include "json/writer.hpp"
#include "process/parse.hpp"

namespace qor::process::resource {

namespace {

// The whole number a variable holds; `refusal` opens the message of one that
// holds none (each message is written out whole, so the docs' table of
// start-up refusals can be checked against the source).
std::expected<std::uint64_t, IoError> whole_number(std::string_view raw, std::string_view refusal) {
  if (!core::unicode::is_valid_utf8(raw)) {
    // The value is not repeated (it may be a secret put in the wrong place).
    return std::unexpected(IoError::invalid_input("environment variable was not valid unicode"));
  }
  auto parsed = parse_int<std::uint64_t>(raw);
  if (!parsed) {
    return std::unexpected(
        IoError::invalid_input(fmt::format("{}{}", refusal, parsed.error().display())));
  }
  return *parsed;
}

}  // namespace

std::expected<std::uint64_t, IoError> raise_nofile_soft_limit(std::optional<std::string_view> raw) {
  std::uint64_t requested = kDefaultNofileTarget;
  if (raw) {
    auto parsed = whole_number(*raw, "invalid QOR_NOFILE_SOFT_LIMIT: ");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    requested = *parsed;
  }

  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(IoError::from_errno(errno));

  std::uint64_t target = requested;
  if (lim.rlim_max != RLIM_INFINITY && static_cast<std::uint64_t>(lim.rlim_max) < target) {
    target = lim.rlim_max;
  }
  const std::uint64_t current =
      lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
  if (current >= target) return current;

  lim.rlim_cur = static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(IoError::from_errno(errno));
  return target;
}

std::expected<std::uint64_t, IoError> raise_nofile_soft_limit_from_env() {
  const char* v = std::getenv("QOR_NOFILE_SOFT_LIMIT");
  if (v == nullptr) return raise_nofile_soft_limit(std::nullopt);
  return raise_nofile_soft_limit(std::string_view(v));
}

std::expected<std::chrono::seconds, IoError> send_timeout(std::optional<std::string_view> raw) {
  if (!raw) return kDefaultSendTimeout;
  auto parsed = whole_number(*raw, "invalid QOR_HTTP_SEND_TIMEOUT_SEC: ");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed == 0 || *parsed > static_cast<std::uint64_t>(kLongestSendTimeout.count())) {
    return std::unexpected(
        IoError::invalid_input("QOR_HTTP_SEND_TIMEOUT_SEC must be between 1 and 86400"));
  }
  return std::chrono::seconds(*parsed);
}

std::expected<std::chrono::seconds, IoError> send_timeout_from_env() {
  const char* v = std::getenv("QOR_HTTP_SEND_TIMEOUT_SEC");
  if (v == nullptr) return send_timeout(std::nullopt);
  return send_timeout(std::string_view(v));
}

namespace {

// A control group's limit from one of its files; nullopt for "max", an
// absent file or anything else that is not a number.
std::optional<std::uint64_t> cgroup_limit(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  auto parsed = parse_int<std::uint64_t>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

std::uint64_t memory_available() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t out = pages > 0 && page > 0
                          ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                          : 0;
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    if (auto limit = cgroup_limit(path); limit && *limit != 0) {
      out = out == 0 ? *limit : std::min(out, *limit);
    }
  }
  return out;
}

}  // namespace qor::process::resource

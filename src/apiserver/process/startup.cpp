#include "apiserver/process/startup.hpp"

#include <algorithm>
#include <array>

namespace qor::apiserver::process {

namespace {

constexpr std::string_view kAny = "…";

// Every first line a start-up failure prints after "Error: " (and the one
// fatal message that stops the process before it can), grouped by the step
// that fails. The "Start-up messages" table of docs/configuration.md lists
// exactly these.
// startup-messages: begin
constexpr std::array kStartupMessages = std::to_array<std::string_view>({
    // The process itself and its command line.
    "Failed building the Runtime: …",
    "error: …",
    "Common command-line arguments accepted by QOR service processes",
    "logging initialization failed",
    // The service configuration file and its checks.
    "invalid service configuration",
    "invalid request: runtime profile requires one matching local/EROFS or OCI image source, an "
    "absolute target and an entrypoint beneath it",
    "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source required",
    "loopback_http requires literal loopback listen address",
    "standalone Ingress must not configure ingress_control",
    "embedded Ingress requires ingress_control",
    "embedded Ingress control configuration missing",
    "invalid Agent endpoint",
    "empty host",
    "invalid IPv4 address",
    "invalid IPv6 address",
    "invalid domain character",
    "invalid international domain name",
    "invalid port number",
    "relative URL without a base",
    // The control-plane clients and the coordinator's discovery record.
    "TLS server_name required",
    "invalid TLS client settings",
    "invalid TLS client settings: …",
    "invalid request: invalid Redis namespace",
    "invalid request: discovery timeout must be positive",
    "invalid request: invalid discovery Redis endpoint",
    "invalid Redis namespace",
    "discovery timeout must be positive",
    "invalid discovery Redis endpoint",
    "positive control intervals and cache budget required",
    "control intervals out of range",
    "TLS peer identities required",
    "invalid TLS peer role",
    "API initialization failed",
    // Files, addresses and TLS material.
    "No such file or directory (os error 2)",
    "Permission denied (os error 13)",
    "Is a directory (os error 21)",
    "Address already in use (os error 98)",
    "Cannot assign requested address (os error 99)",
    "Operation not permitted (os error 1)",
    "Input/output error (os error 5)",
    "Cannot allocate memory (os error 12)",
    "Not a directory (os error 20)",
    "Invalid argument (os error 22)",
    "Too many open files in system (os error 23)",
    "Too many open files (os error 24)",
    "No space left on device (os error 28)",
    "Read-only file system (os error 30)",
    "File name too long (os error 36)",
    "Too many levels of symbolic links (os error 40)",
    "Address family not supported by protocol (os error 97)",
    "No buffer space available (os error 105)",
    "TLS certificate file is empty",
    "TLS private key is empty",
    "malformed PEM block",
    "invalid certificate",
    "certificate rejected",
    "certificate chain rejected",
    "invalid private key",
    "private key does not match certificate",
    "error:…:…",
    // The embedded ingress's own settings.
    "invalid QOR_NOFILE_SOFT_LIMIT: …",
    "environment variable was not valid unicode",
    "invalid QOR_HTTP_SEND_TIMEOUT_SEC: …",
    "QOR_HTTP_SEND_TIMEOUT_SEC must be between 1 and 86400",
    "invalid Ingress configuration: …",
    // The agent configuration and the agent API.
    "invalid Agent configuration",
    "configure exactly one Activator mode",
    "embedded Activator configuration required",
    "embedded Activator requires the environment service",
    "Agent timeout must be positive and representable",
    "Invalid(\"…\")",
    "Unsupported(\"…\")",
    "NotReady(\"…\")",
    "Conflict(\"…\")",
    "Unavailable(\"…\")",
    "OutcomeUnknown(\"…\")",
    // Environment file access.
    "invalid Environment file configuration",
    "Environment file port must match Ingress direct port",
    "Environment runtime unavailable",
    // The agent-session service and its accounts.
    "invalid Vornix configuration",
    "Invalid(\"invalid Vornix configuration\")",
    "Vornix hosts must not use the direct-port host domain",
    "Vornix requires QOR_AGENT_CONFIG",
    "Vornix requires QOR_ENVIRONMENT_FILES_CONFIG",
    "Vornix requires QOR_ACCOUNT_CONFIG",
    "invalid account configuration",
    "Vornix/account tenant mismatch",
    "invalid account service configuration",
    "identity provider or account service unavailable",
    // The SSH listener.
    "invalid SSH configuration",
    "invalid SSH configuration or target: …",
    "SSH protocol failed: …",
    "SSH I/O failed: …",
});
// startup-messages: end

// A form names its failure in fixed words before any "…": one that begins
// with "…" would take any text, and a failure without a row of its own would
// pass as one of its.
constexpr bool named(std::string_view form) { return !form.empty() && !form.starts_with(kAny); }
static_assert(std::ranges::all_of(kStartupMessages, named),
              "every start-up message begins with words of its own");

// Whether `text` is `form`, each "…" standing for at least one character.
bool matches(std::string_view form, std::string_view text) {
  const auto any = form.find(kAny);
  if (any == std::string_view::npos) return form == text;
  const std::string_view head = form.substr(0, any);
  const std::string_view rest = form.substr(any + kAny.size());
  if (!text.starts_with(head)) return false;
  // The stand-in takes one character or more; try every length.
  for (std::size_t taken = 1; head.size() + taken <= text.size(); ++taken) {
    if (matches(rest, text.substr(head.size() + taken))) return true;
  }
  return false;
}

}  // namespace

std::span<const std::string_view> startup_messages() { return kStartupMessages; }

bool is_startup_message(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  for (const auto form : kStartupMessages) {
    if (matches(form, first)) return true;
  }
  return false;
}

std::string render(const StartupError& error) {
  std::string out = "Error: " + error.text + "\n";
  if (error.detail.empty()) return out;
  // One line, whatever the cause's own words hold (a database's message
  // runs over several, indented).
  std::string detail;
  bool broken = false;
  for (const char c : error.detail) {
    if (c == '\n' || c == '\r') {
      broken = true;
      continue;
    }
    if (broken && (c == ' ' || c == '\t')) continue;
    if (broken && !detail.empty()) detail += ' ';
    broken = false;
    detail += c;
  }
  out += "Detail: " + detail + "\n";
  return out;
}

}  // namespace qor::apiserver::process

#pragma once
// The command line shared by service processes, and the configuration file it
// names.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/detailed_error.hpp"
#include "json/reader.hpp"
#include "process/io_error.hpp"

namespace qor::process {

struct ServiceArgs {
  static constexpr const char* kProgramName = "qor-process";
  static constexpr const char* kDescription =
      "Common command-line arguments accepted by QOR service processes";
  static constexpr const char* kConfigHelp = "Path to the service-specific JSON configuration";

  // Path of the service configuration, byte for byte as given.
  std::string config;
};

// A command-line failure. A help request is one too: its text is the help.
struct ArgsError {
  std::string text;
  bool help = false;
  const std::string& display() const { return text; }
};

// `args[0]` is the program; the program name shown in texts is its last path
// component, or "qor-process" when there is none.
[[nodiscard]] std::expected<ServiceArgs, ArgsError> parse_service_args(
    const std::vector<std::string>& args);

// The help text of the command line for the given program name.
std::string service_args_help(const std::string& program);

// The text, and a detail that names the file ("file PATH (--config)"), with
// the reader's message for a rejected file: the operator's lead, beside a
// display text that says neither. Empty for a command-line error.
class ConfigError : public base::DetailedError {
 public:
  enum class Kind : std::uint8_t { Args, Io, Invalid };

  static ConfigError args(ArgsError e) { return ConfigError(Kind::Args, std::move(e.text), {}); }
  static ConfigError io(const IoError& e, const std::string& path = {}) {
    return ConfigError(Kind::Io, e.display(), path.empty() ? std::string() : config_file(path));
  }
  static ConfigError invalid(const std::string& path = {}, const std::string& reason = {}) {
    std::string detail = path.empty() ? std::string() : config_file(path);
    if (!detail.empty() && !reason.empty()) detail += ": " + reason;
    return ConfigError(Kind::Invalid, "invalid service configuration", std::move(detail));
  }

  Kind kind() const { return kind_; }

 private:
  ConfigError(Kind kind, std::string text, std::string detail)
      : DetailedError(std::move(text), std::move(detail)), kind_(kind) {}
  static std::string config_file(const std::string& path) { return "file " + path + " (--config)"; }
  Kind kind_;
};

// Reads the configuration named by `--config` in `args`: parse the command
// line, read the file whole, and read it as one JSON value of T (at most 128
// levels deep, only white space after it) with `read`, a record reader of the
// JSON kit (`json::Status read(json::Reader&, T&)`, e.g. a json::Struct<T>).
// The reader's message is dropped: every JSON failure reads "invalid service
// configuration".
template <class T, class Read>
[[nodiscard]] std::expected<T, ConfigError> read_config_from(const std::vector<std::string>& args,
                                                             const Read& read) {
  auto parsed = parse_service_args(args);
  if (!parsed) return std::unexpected(ConfigError::args(std::move(parsed.error())));
  auto bytes = read_file(parsed->config);
  if (!bytes) return std::unexpected(ConfigError::io(bytes.error(), parsed->config));
  auto config = json::parse<T>(*bytes, read);
  if (!config) {
    return std::unexpected(ConfigError::invalid(parsed->config, config.error().display()));
  }
  return std::move(*config);
}

}  // namespace qor::process

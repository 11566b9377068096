/*
 * Parses a command line that accepts one required config option and a help flag. A single pass
 * over the arguments stops at the first problem or help request, and a missing option is noticed
 * only after the loop. Failures and help both travel back as ArgsError, told apart by its help
 * flag, with the text ready to print.
 */
#include "process/service_args.hpp"

#include <fmt/format.h>

namespace qor::process {
namespace {

constexpr const char* kOption = "--config <FILE>";

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return ServiceArgs::kProgramName;
  const auto& p = args[0];
  const auto slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // A path ending in a slash, such as "/opt/", leaves an empty last component and falls back too.
  return name.empty() ? std::string(ServiceArgs::kProgramName) : name;
}

std::string usage(const std::string& program) {
  return fmt::format("Usage: {} {}", program, kOption);
}

ArgsError failure(const std::string& program, const std::string& first_line) {
  return ArgsError{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                               first_line, usage(program)),
                   false};
}

}  // namespace

std::string service_args_help(const std::string& program) {
  return fmt::format("{}\n\n{}\n\nOptions:\n      {}  {}\n  -h, --help           Print help\n",
                     ServiceArgs::kDescription, usage(program), kOption, ServiceArgs::kConfigHelp);
}

std::expected<ServiceArgs, ArgsError> parse_service_args(const std::vector<std::string>& args) {
  const std::string program = program_name(args);
  std::optional<std::string> config;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_ended && a == "--") {
      // After "--" no option is recognised, and since positional arguments are not accepted,
      // whatever follows is refused as unexpected.
      options_ended = true;
      continue;
    }
    // Help wins over a missing or later faulty argument, but an error earlier on the line is
    // returned first.
    if (!options_ended && (a == "-h" || a == "--help")) {
      return std::unexpected(ArgsError{service_args_help(program), true});
    }
    std::optional<std::string> value;
    if (!options_ended && a == "--config") {
      if (i + 1 >= args.size()) {
        return std::unexpected(failure(
            program, fmt::format("a value is required for '{}' but none was supplied", kOption)));
      }
      // The next argument is taken whatever it looks like, so "--config --help" names a file
      // called "--help".
      value = args[++i];
    } else if (!options_ended && a.starts_with("--config=")) {
      // 9 is the length of "--config="; with nothing after it the path is empty, which still
      // counts as given.
      value = a.substr(9);
    } else {
      return std::unexpected(failure(program, fmt::format("unexpected argument '{}' found", a)));
    }
    if (config) {
      return std::unexpected(failure(
          program, fmt::format("the argument '{}' cannot be used multiple times", kOption)));
    }
    config = std::move(*value);
  }
  if (!config) {
    return std::unexpected(
        failure(program,
                fmt::format("the following required arguments were not provided:\n  {}", kOption)));
  }
  return ServiceArgs{std::move(*config)};
}

}  // namespace qor::process

#include "ingress/files/file_access.hpp"

#include <cstdlib>

#include "base/detailed_error.hpp"
#include "base/utf8.hpp"
#include "json/schema.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::files {

namespace {

// Both records are JSON objects only: the reader kit would also take the
// positional array form, which these files do not have.
template <class T>
json::Status read_object(json::Reader& r, const json::Struct<T>& reader, std::string_view name,
                         T& out) {
  auto next = r.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if ((*next)->kind != json::TokenKind::BeginObject) {
    return std::unexpected(r.invalid_type(**next, name));
  }
  return reader.read(r, out);
}

const json::Struct<DirectoryConfig>& directory_reader() {
  static const json::Struct<DirectoryConfig> reader{
      "DirectoryConfig",
      json::UnknownKeys::Refuse,
      {json::required("url", &DirectoryConfig::url),
       json::defaulted("allow_http", &DirectoryConfig::allow_http),
       json::optional("ca_file", &DirectoryConfig::ca_file)}};
  return reader;
}

struct ReadDirectory {
  [[nodiscard]] json::Status operator()(json::Reader& r, DirectoryConfig& out) const {
    return read_object(r, directory_reader(), "struct DirectoryConfig", out);
  }
};

const json::Struct<FileAccessConfig>& config_reader() {
  static const json::Struct<FileAccessConfig> reader{
      "FileAccessConfig",
      json::UnknownKeys::Refuse,
      {json::required("port", &FileAccessConfig::port),
       json::required("token_env", &FileAccessConfig::token_env),
       json::optional("directory", &FileAccessConfig::directory, ReadDirectory{}),
       json::defaulted("api_key_envs", &FileAccessConfig::api_key_envs)}};
  return reader;
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> text_variable(const EnvironmentLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<FileAccessConfig, std::string> FileAccessConfig::parse(std::string_view text) {
  auto parsed = json::parse<FileAccessConfig>(text, [](json::Reader& r, FileAccessConfig& out) {
    return read_object(r, config_reader(), "struct FileAccessConfig", out);
  });
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

std::expected<std::shared_ptr<const ExecdAccess>, ReadError> FileAccessConfig::build(
    std::shared_ptr<const EnvironmentDirectory> service, const EnvironmentLookup& env) const {
  std::shared_ptr<const EnvironmentDirectory> chosen;
  if (service) {
    // The service answers for every tenant itself: a remote directory or
    // per-tenant keys beside it would be silently unused.
    if (directory || !api_key_envs.empty()) return std::unexpected(ReadError::Runtime);
    chosen = std::move(service);
  } else {
    std::map<std::string, transport::Secret> keys;
    for (const auto& [tenant, variable] : api_key_envs) {
      auto key = text_variable(env, variable);
      if (!key) return std::unexpected(ReadError::Runtime);
      keys.emplace(tenant, transport::Secret(std::move(*key)));
    }
    if (!directory) return std::unexpected(ReadError::Runtime);
    auto remote = HttpDirectory::make(*directory, std::move(keys));
    if (!remote) return std::unexpected(remote.error());
    chosen = std::move(*remote);
  }
  auto token = text_variable(env, token_env);
  if (!token) return std::unexpected(ReadError::Runtime);
  auto access = ExecdAccess::make(std::move(chosen), port, std::move(*token));
  if (!access) return std::unexpected(access.error());
  return std::make_shared<const ExecdAccess>(std::move(*access));
}

std::expected<std::optional<std::shared_ptr<const ExecdAccess>>, base::DetailedError>
load_file_access(std::uint16_t direct_port, std::shared_ptr<const EnvironmentDirectory> service,
                 const EnvironmentLookup& env) {
  using Loaded = std::optional<std::shared_ptr<const ExecdAccess>>;
  using Failed = std::unexpected<base::DetailedError>;
  auto path = text_variable(env, std::string(kConfigVariable));
  if (!path) return Loaded{};
  const std::string file = std::string(kConfigVariable) + ", file " + base::path_shown(*path);
  auto text = process::read_file(*path);
  if (!text) return Failed({text.error().display(), file});
  auto config = FileAccessConfig::parse(*text);
  if (!config)
    return Failed({"invalid Environment file configuration", file + ": " + config.error()});
  if (config->port != direct_port) {
    return Failed({"Environment file port must match Ingress direct port",
                   file + ": key port must equal QOR_DATA_PLANE_INGRESS_DIRECT_PORT (" +
                       std::to_string(direct_port) + ")"});
  }
  auto access = config->build(service, env);
  if (!access)
    return Failed({std::string(display(access.error())), config->refusal(service, env, file)});
  return Loaded(std::move(*access));
}

std::string FileAccessConfig::refusal(const std::shared_ptr<const EnvironmentDirectory>& service,
                                      const EnvironmentLookup& env, const std::string& file) const {
  if (service && (directory || !api_key_envs.empty())) {
    return file +
           ": keys directory and api_key_envs are refused where this process's environment "
           "service is the directory";
  }
  if (!service && !directory) {
    return file +
           ": no environment directory (key directory, or the embedded activator of "
           "QOR_AGENT_CONFIG)";
  }
  for (const auto& [tenant, variable] : api_key_envs) {
    if (!text_variable(env, variable)) {
      return file + ": variable " + base::variable_name_shown(variable) + " (api_key_envs of " +
             tenant + ") is not set";
    }
  }
  if (!text_variable(env, token_env)) {
    return file + ": variable " + base::variable_name_shown(token_env) + " (token_env) is not set";
  }
  return file;
}

}  // namespace qor::ingress::files

#pragma once
// The exec daemon access handle: the port the exec daemon listens on inside
// every environment, the token it expects in "x-auth", and the environment
// directory that decides who may reach it. Built once at start-up, never
// changed, shared by file reads and writes, direct proxying toward the exec
// daemon port and the command-watch upstream.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ingress/files/directory.hpp"
#include "ingress/files/read_error.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::files {

// The request header that carries the exec daemon token.
inline constexpr std::string_view kTokenHeader = "x-auth";
// Longest token (and remote directory API key) accepted, in bytes.
inline constexpr std::size_t kMaxTokenBytes = 4096;

// True for 1 to 4096 bytes with no byte 0x00..0x20 or 0x7F: a value that
// travels as one header value, visible and without blanks (bytes from 0x80
// on are allowed).
bool is_header_token(std::string_view value);

class ExecdAccess {
 public:
  // Runtime when the port is 0 or the token is not a header token.
  [[nodiscard]] static std::expected<ExecdAccess, ReadError> make(
      std::shared_ptr<const EnvironmentDirectory> directory, std::uint16_t port, std::string token);

  std::uint16_t port() const { return port_; }
  // Sensitive: never log it; over HTTP/2 send it as a never-indexed field.
  const transport::Secret& token() const { return token_; }
  const std::shared_ptr<const EnvironmentDirectory>& directory() const { return directory_; }

  // Authorizes (tenant, environment) through the directory and, on success,
  // sets "x-auth" to the token (replacing any value the request carried).
  // On failure the headers are left untouched and the error is returned.
  // `headers` must outlive the call.
  [[nodiscard]] boost::asio::awaitable<AuthorizeResult> apply(
      std::string tenant_id, std::string environment_id, boost::beast::http::fields& headers) const;

 private:
  ExecdAccess(std::shared_ptr<const EnvironmentDirectory> directory, std::uint16_t port,
              transport::Secret token)
      : directory_(std::move(directory)), token_(std::move(token)), port_(port) {}

  std::shared_ptr<const EnvironmentDirectory> directory_;
  transport::Secret token_;
  std::uint16_t port_;
};

}  // namespace qor::ingress::files

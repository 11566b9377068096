#pragma once
// An environment directory answered by a remote environment API over HTTP(S):
// one GET of "/api/instances?instance_id=<id>" per question, with the
// tenant's own API key as the bearer credential, no cache.
//
// The client follows no redirect, uses no proxy, connects (TLS handshake and
// request head included) within 5 seconds and finishes the whole exchange,
// answer body included, within 30 seconds. Answers above 64 KiB are refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ingress/files/directory.hpp"
#include "ingress/files/read_error.hpp"
#include "transport/secret.hpp"

namespace qor::ingress::files {

// Where the remote environment API is.
struct DirectoryConfig {
  // Origin: scheme, host and optional port, path at most "/".
  std::string url;
  // Also accept "http" in `url`.
  bool allow_http = false;
  // PEM file with one certificate trusted beside the system's roots.
  std::optional<std::string> ca_file;

  bool operator==(const DirectoryConfig&) const = default;
};

inline constexpr std::uint64_t kDirectoryAnswerLimit = 65536;

// How long one directory call may take.
struct DirectoryTimeouts {
  // Connecting, the TLS handshake and sending the request.
  std::chrono::milliseconds connect{5'000};
  // The whole call, answer body included.
  std::chrono::milliseconds request{30'000};
};

class HttpDirectory final : public EnvironmentDirectory {
 public:
  // `api_keys`: tenant id (kept as given, untrimmed) to that tenant's key.
  // Runtime for a refused URL, a blank tenant id, a key that is not a header
  // token, or an unreadable or unparsable CA file; the reason is dropped.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpDirectory>, ReadError> make(
      DirectoryConfig config, std::map<std::string, transport::Secret> api_keys,
      DirectoryTimeouts timeouts = {});
  ~HttpDirectory() override;
  HttpDirectory(const HttpDirectory&) = delete;
  HttpDirectory& operator=(const HttpDirectory&) = delete;

  boost::asio::awaitable<AuthorizeResult> authorize(std::string tenant_id,
                                                    std::string environment_id) const override;

  struct State;

 private:
  explicit HttpDirectory(std::shared_ptr<const State> state);
  // Closes the client's idle connections.
  void close_idle_connections() const;
  std::shared_ptr<const State> state_;

  friend class HttpDirectoryPeer;  // tests/ingress/files/http_directory_peer.hpp
};

}  // namespace qor::ingress::files

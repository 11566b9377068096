#pragma once
// What the outbound clients of the business accounts share: the settings of
// their HTTP clients, one request helper, the reading of JSON answers, and
// the interface of the firm account login.
// Includes Asio and Beast through the HTTP client: include it only where
// requests are made.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/web_url.hpp"
#include "ingress/accounts/error.hpp"
#include "net/http1/client.hpp"

namespace qor::observability {
class Outage;
}  // namespace qor::observability

namespace qor::ingress::accounts::providers {

// The HTTP client settings of every provider: redirects are never followed
// (a 3xx is judged like any other status outside 2xx), 3 s to connect, 10 s
// for the whole exchange until the answer body has been read.
inline constexpr std::chrono::seconds kConnectTimeout{3};
inline constexpr std::chrono::seconds kRequestTimeout{10};
// The largest answer body any provider reads.
inline constexpr std::uint64_t kMaxAnswerBody = 262144;

// A client with those settings and the process's default trust roots (so
// SSL_CERT_FILE and SSL_CERT_DIR apply); Configuration when it cannot be built.
[[nodiscard]] Result<std::shared_ptr<net::http1::Client>> make_client();

// Statuses whose answer no provider reads (401, 429, 5xx): `send` returns
// them as soon as the head has come, without their body.
[[nodiscard]] bool judged_from_head(unsigned status);

// Whether a caller reads the answer's body at all: an answer judged by its
// status alone (a creation's) is returned on its head, like those of
// judged_from_head.
enum class AnswerBody : std::uint8_t { Read, Skip };

// One request, sent once (never repeated, whatever happens to it), and its
// answer: the status and, unless judged_from_head or skipped, the body; or
// the transport error (connection failure, timeout). Runs on a strand of its
// own, so it may be awaited from any executor.
struct Answer {
  unsigned status = 0;
  std::string body;  // read up to kMaxAnswerBody; see body_ok
  bool body_ok = false;
};
// One provider peer's outages for the log: `service` is what the peer is to
// the operator ("identity provider", "account service", "OKW"), `setting` the
// variable or key that names it; both go on every event of it.
[[nodiscard]] std::shared_ptr<observability::Outage> peer_outage(std::string_view service,
                                                                 std::string_view setting);

// A transport failure is logged (WARN) on the peer's `outage` with its
// address and the cause in fixed words (`transport_cause`): once when an
// outage begins or its cause changes, not for every request that meets it;
// the next 2xx answer of the peer ends the outage (logged at INFO).
[[nodiscard]] boost::asio::awaitable<net::stream::StreamResult<Answer>> send(
    std::shared_ptr<net::http1::Client> client, net::http1::Origin origin,
    net::http1::ClientRequest request, std::shared_ptr<observability::Outage> outage,
    AnswerBody body = AnswerBody::Read);

// Why a request got no answer: a TLS cause of net/stream/tls_verify.hpp
// ("certificate not trusted by the configured CA": the process's trust
// roots, SSL_CERT_FILE or SSL_CERT_DIR, do not sign the peer's certificate;
// "certificate does not match the server name": it names another host;
// expired, not yet valid, "TLS handshake failed"), "peer unreachable", "timed
// out" or "connection failed".
[[nodiscard]] std::string_view transport_cause(const net::stream::StreamError& error);

// Logs (WARN) on the peer's `outage` that it answered `status` at `origin`
// where the operator has to act: `cause` says why in fixed words. Once per
// outage, as for a transport failure.
void log_refusal(observability::Outage& outage, const net::http1::Origin& origin, unsigned status,
                 std::string_view cause);

// The answer body as one JSON value (whitespace around it allowed, nesting
// bounded at 128); a body that could not be read, exceeded kMaxAnswerBody or
// is not JSON is Unavailable. Neither status nor content type is examined.
[[nodiscard]] Result<nlohmann::json> json_response(const Answer& answer);

// The origin of an http or https web URL, for the HTTP client.
[[nodiscard]] net::http1::Origin origin_of(const base::WebUrl& url);

// The user that a login identified at the firm.
struct AccountIdentity {
  std::string subject;                      // never empty
  std::optional<std::string> display_name;  // cleaned; absent when unusable
};

// The firm account login. Shared; callable from any thread.
class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  // Exchanges an authorization code and verifies the ID token it yields.
  virtual boost::asio::awaitable<Result<AccountIdentity>> exchange(std::string code) = 0;
};

}  // namespace qor::ingress::accounts::providers

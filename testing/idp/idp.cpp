#include "testing/idp/idp.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "base/base64.hpp"
#include "base/web_url.hpp"
#include "testing/certs/certs.hpp"
#include "testing/http1/blocking_server.hpp"

namespace qor::testing::idp {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr const char* kKeyId = "qor-idp-1";
// Outstanding codes and model-proxy records are bounded: a run that goes past
// these is answered 503 rather than growing without end.
constexpr std::size_t kMaxCodes = 1024;
constexpr std::size_t kMaxRecords = 10000;
constexpr std::size_t kMaxBody = 16 * 1024;
constexpr std::size_t kMaxState = 512;
constexpr std::size_t kMaxUser = 128;

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::random_device device;
    for (auto& c : raw) c = static_cast<char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  (void)EVP_Digest(text.data(), text.size(), hash, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[hash[i] >> 4]);
    out.push_back(kHex[hash[i] & 0x0F]);
  }
  return out;
}

// Query and form values: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Everything but the unreserved characters as "%XX".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// name=value pairs; a repeated name keeps its first value.
std::map<std::string, std::string> form_fields(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace(form_decode(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// A user id or login hint: 1 to 128 visible ASCII characters.
bool usable_user(const std::string& user) {
  if (user.empty() || user.size() > kMaxUser) return false;
  for (const char c : user) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Codes go only to loopback pages: an http(s) URL on 127/8, localhost or
// ::1, without user information or fragment.
bool loopback_redirect(const std::string& uri) {
  auto url = base::parse_web_url(uri);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host ||
      !url->username.empty() || url->password || url->fragment) {
    return false;
  }
  if (*url->host == "localhost" || *url->host == "[::1]") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(*url->host, ec);
  return !ec && (address.to_uint() >> 24) == 127;
}

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string location;
  std::string content_type = "application/json";
};

Reply json_reply(unsigned status, const json& body) {
  return Reply{status, body.dump(), {}, "application/json"};
}

struct EvpKey {
  EVP_PKEY* key = nullptr;
  ~EvpKey() { EVP_PKEY_free(key); }
};

}  // namespace

struct IdentityProvider::State {
  Options options;
  std::unique_ptr<TestPki> pki;
  EvpKey signing;
  std::string modulus;  // base64url
  std::string address;
  std::string oauth_certificate;

  mutable std::mutex mutex;
  struct Code {
    std::string user;
    Clock::time_point expires;
  };
  std::map<std::string, Code> codes;
  int codes_issued = 0;
  int tokens_issued = 0;
  std::map<std::string, json> users;  // model proxy, by user id
  std::map<std::string, json> keys;   // model proxy, by key digest

  // Last members: they stop (and join their threads) first.
  std::unique_ptr<BlockingServer> oauth;
  std::unique_ptr<BlockingServer> proxy;

  std::string base_url() const { return "https://" + address; }

  std::expected<void, std::string> make_key() {
    signing.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (signing.key == nullptr) return std::unexpected(std::string("RSA key generation failed"));
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(signing.key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
      return std::unexpected(std::string("RSA modulus unavailable"));
    }
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(n);
    modulus = base::base64url_encode(bytes);
    return {};
  }

  std::string sign(const json& payload) const {
    const json header{{"alg", "RS256"}, {"kid", kKeyId}, {"typ", "JWT"}};
    const std::string input =
        base::base64url_encode(header.dump()) + "." + base::base64url_encode(payload.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string signature(512, '\0');
    std::size_t size = signature.size();
    const bool ok =
        ctx != nullptr &&
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signing.key) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    signature.resize(ok ? size : 0);
    return input + "." + base::base64url_encode(signature);
  }

  Reply authorize(const std::map<std::string, std::string>& query) {
    auto field = [&](const char* name) -> std::string {
      auto it = query.find(name);
      return it == query.end() ? std::string() : it->second;
    };
    if (field("client_id") != options.client_id) {
      return json_reply(400, json{{"error", "unauthorized_client"}});
    }
    const std::string redirect = field("redirect_uri");
    const std::string state = field("state");
    std::string user = field("login_hint");
    if (user.empty()) user = options.default_user;
    if ((!redirect.empty() && !loopback_redirect(redirect)) || state.size() > kMaxState ||
        !usable_user(user)) {
      return json_reply(400, json{{"error", "invalid_request"}});
    }
    std::string code = random_hex(24);
    {
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      std::erase_if(codes, [&](const auto& entry) { return entry.second.expires <= now; });
      if (codes.size() >= kMaxCodes) {
        return json_reply(503, json{{"error", "temporarily_unavailable"}});
      }
      codes[code] = Code{user, now + options.code_lifetime};
      ++codes_issued;
    }
    if (redirect.empty()) return json_reply(200, json{{"code", code}, {"state", state}});
    Reply reply{302, {}, redirect, "text/plain"};
    reply.location += (redirect.find('?') == std::string::npos ? "?" : "&");
    reply.location += "code=" + code;
    if (!state.empty()) reply.location += "&state=" + form_encode(state);
    return reply;
  }

  Reply token(const std::string& body) {
    auto form = form_fields(body);
    const std::string& secret = form["client_secret"];
    const bool client_ok =
        form["client_id"] == options.client_id && secret.size() == options.client_secret.size() &&
        CRYPTO_memcmp(secret.data(), options.client_secret.data(), secret.size()) == 0;
    if (!client_ok) return json_reply(401, json{{"error", "invalid_client"}});
    if (form["grant_type"] != "authorization_code") {
      return json_reply(400, json{{"error", "unsupported_grant_type"}});
    }
    std::string user;
    {
      std::lock_guard lock(mutex);
      auto it = codes.find(form["code"]);
      // A code works once, and only until it expires.
      if (it == codes.end() || it->second.expires <= Clock::now()) {
        if (it != codes.end()) codes.erase(it);
        return json_reply(400, json{{"error", "invalid_grant"}});
      }
      user = it->second.user;
      codes.erase(it);
      ++tokens_issued;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    json claims{{"iss", options.issuer},
                {"aud", options.client_id},
                {"sub", user},
                {"iat", now},
                {"exp", now + options.token_lifetime.count()}};
    claims["display_name"] = user == options.default_user ? options.display_name : user;
    return json_reply(200, json{{"id_token", sign(claims)},
                                {"access_token", random_hex(16)},
                                {"token_type", "Bearer"},
                                {"expires_in", options.token_lifetime.count()}});
  }

  Reply oauth_request(const http::request<http::string_body>& request) {
    const std::string target(request.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    if (path == "/oauth2/v3/authorize" && request.method() == http::verb::get) {
      return authorize(form_fields(query));
    }
    if (path == "/oauth2/v3/token" && request.method() == http::verb::post) {
      return token(request.body());
    }
    if (path == "/.well-known/openid-configuration" && request.method() == http::verb::get) {
      return json_reply(200, json{{"issuer", options.issuer},
                                  {"authorization_endpoint", base_url() + "/oauth2/v3/authorize"},
                                  {"token_endpoint", base_url() + "/oauth2/v3/token"},
                                  {"jwks_uri", base_url() + "/keys"}});
    }
    if (path == "/keys" && request.method() == http::verb::get) {
      return json_reply(200, json{{"keys", json::array({json{{"kty", "RSA"},
                                                             {"kid", kKeyId},
                                                             {"use", "sig"},
                                                             {"alg", "RS256"},
                                                             {"n", modulus},
                                                             {"e", "AQAB"}}})}});
    }
    return json_reply(404, json{{"error", "not_found"}});
  }

  // The model proxy's management calls that the account service makes.
  Reply proxy_request(const http::request<http::string_body>& request) {
    const std::string expected = "Bearer " + options.model_admin_key;
    const std::string given(request[http::field::authorization]);
    if (given.size() != expected.size() ||
        CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
      return json_reply(401, json{{"detail", "unauthorized"}});
    }
    const std::string target(request.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    auto query = form_fields(q == std::string::npos ? std::string_view()
                                                    : std::string_view(target).substr(q + 1));
    json body = json::object();
    if (!request.body().empty()) {
      body = json::parse(request.body(), nullptr, false);
      if (!body.is_object()) return json_reply(400, json{{"detail", "invalid body"}});
    }
    std::lock_guard lock(mutex);
    if (request.method() == http::verb::get && path == "/user/info") {
      auto user = users.find(query["user_id"]);
      if (user == users.end()) return json_reply(404, json{{"detail", "not found"}});
      return json_reply(200, json{{"user_id", user->first}, {"user_info", user->second}});
    }
    if (request.method() == http::verb::get && path == "/key/info") {
      auto key = keys.find(query["key"]);
      if (key == keys.end()) return json_reply(404, json{{"detail", "not found"}});
      return json_reply(200, json{{"key", key->first}, {"info", key->second}});
    }
    if (request.method() != http::verb::post) return json_reply(404, json{{"detail", "not found"}});
    if (users.size() + keys.size() >= kMaxRecords) {
      return json_reply(503, json{{"detail", "too many records"}});
    }
    if (path == "/user/new") {
      const auto id = body.value("user_id", std::string());
      if (id.empty()) return json_reply(400, json{{"detail", "user_id required"}});
      if (users.contains(id)) return json_reply(409, json{{"detail", "user exists"}});
      json user = body;
      user["spend"] = 0.0;
      users[id] = user;
      return json_reply(200, user);
    }
    if (path == "/key/generate") {
      const auto key = body.value("key", std::string());
      if (key.empty()) return json_reply(400, json{{"detail", "key required"}});
      json info = body;
      info.erase("key");
      info["spend"] = 0.0;
      keys[sha256_hex(key)] = info;
      return json_reply(200, json{{"key", key}});
    }
    if (path == "/key/update") {
      auto key = keys.find(body.value("key", std::string()));
      if (key == keys.end()) return json_reply(404, json{{"detail", "not found"}});
      for (auto& [name, value] : body.items()) {
        if (name != "key") key->second[name] = value;
      }
      return json_reply(200, json::object());
    }
    return json_reply(404, json{{"detail", "not found"}});
  }

  template <class Stream, class Handler>
  static void serve(Stream& stream, Handler handler) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(kMaxBody);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& request = parser.get();
      const Reply reply = handler(request);
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, reply.content_type);
      response.set(http::field::cache_control, "no-store");
      if (!reply.location.empty()) response.set(http::field::location, reply.location);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec || !response.keep_alive()) return;
    }
  }
};

IdentityProvider::IdentityProvider(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

IdentityProvider::~IdentityProvider() {
  if (!state_) return;
  state_->oauth.reset();
  state_->proxy.reset();
}

std::expected<void, std::string> IdentityProvider::start() {
  auto& s = *state_;
  if (s.options.client_id.empty() || s.options.client_secret.empty() ||
      s.options.model_admin_key.empty()) {
    return std::unexpected(
        std::string("the client id, client secret and model admin key are required"));
  }
  if (!usable_user(s.options.default_user))
    return std::unexpected(std::string("invalid default user"));
  auto issuer = base::parse_web_url(s.options.issuer);
  if (!issuer || issuer->scheme != "https")
    return std::unexpected(std::string("the issuer must be an https URL"));
  if (auto made = s.make_key(); !made) return made;
  s.pki = std::make_unique<TestPki>();

  std::vector<std::string> candidates;
  if (!s.options.address.empty()) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(s.options.address, ec);
    if (ec || (address.to_uint() >> 24) != 127) {
      return std::unexpected(
          std::string("the OAuth address must be an IPv4 address in 127.0.0.0/8"));
    }
    candidates.push_back(s.options.address);
  } else {
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 20; ++i) {
      candidates.push_back("127." + std::to_string(1 + random() % 250) + "." +
                           std::to_string(random() % 250) + "." +
                           std::to_string(2 + random() % 250));
    }
  }
  std::string last_error;
  for (const auto& address : candidates) {
    auto cert = s.pki->issue_with_names("oauth-" + address, "IP:" + address);
    auto tls = tls_server_context(cert.certificate, cert.private_key);
    try {
      s.oauth = std::make_unique<BlockingServer>(
          tls,
          [state = &s](auto& stream) {
            State::serve(stream,
                         [state](const auto& request) { return state->oauth_request(request); });
          },
          asio::ip::tcp::endpoint(asio::ip::make_address(address), 443));
      s.address = address;
      s.oauth_certificate = cert.certificate;
      break;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
  }
  if (!s.oauth) {
    return std::unexpected("cannot listen on port 443 of a 127/8 address (" + last_error +
                           "): the OAuth key set must be served on port 443, which needs root or "
                           "CAP_NET_BIND_SERVICE");
  }
  auto cert = s.pki->issue("model-proxy");
  try {
    s.proxy = std::make_unique<BlockingServer>(
        tls_server_context(cert.certificate, cert.private_key), [state = &s](auto& stream) {
          State::serve(stream,
                       [state](const auto& request) { return state->proxy_request(request); });
        });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("model proxy: ") + e.what());
  }
  return {};
}

const Options& IdentityProvider::options() const { return state_->options; }
std::string IdentityProvider::oauth_base_url() const { return state_->base_url(); }
const std::string& IdentityProvider::issuer() const { return state_->options.issuer; }
std::string IdentityProvider::model_proxy_url() const {
  return state_->proxy ? "https://127.0.0.1:" + std::to_string(state_->proxy->port())
                       : std::string();
}
std::string IdentityProvider::ca_certificate() const {
  return state_->pki ? state_->pki->ca_certificate() : std::string();
}
std::string IdentityProvider::oauth_certificate() const { return state_->oauth_certificate; }
int IdentityProvider::codes_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->codes_issued;
}
int IdentityProvider::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens_issued;
}

}  // namespace qor::testing::idp

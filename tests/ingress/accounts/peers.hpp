/*
 * Gives a test real TLS servers to point the account providers at, plus the keys and tokens those
 * providers verify. A Signer runs openssl and yields the key set entry and signed tokens that a
 * test's handler serves through FirmPeer. Each peer class runs one blocking server whose serve
 * loop reads a request, records it and picks the reply under the peer's mutex, then writes the
 * reply unlocked. Tests share that state from their own thread: FirmPeer locks inside its methods,
 * while users of the other peers' public fields take the mutex themselves. Callbacks run under it
 * and must not lock it again.
 */
#pragma once
// Stand-ins for the account service's outbound peers, each on loopback HTTPS
// with a certificate of the test PKI: the firm's OAuth service (token
// endpoint, discovery document and signing keys, on port 443 of a random
// 127/8 address), the app-developer platform's token and verify-token
// services, and a LiteLLM management API that keeps users and keys in memory.
// Every peer answers from a blocking server thread and records what it saw.

#include <poll.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "ingress/accounts/providers.hpp"
#include "ingress/accounts/token.hpp"
#include "testing/certs/certs.hpp"
#include "testing/command/run_command.hpp"
#include "testing/http1/blocking_server.hpp"

namespace qor::ingress::accounts::providers::peers {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// Turns standard base64 into the URL alphabet by swapping two characters. JWT segments carry no
// '=' padding and the loop does not strip any, so the encoder call has to leave it out.
inline std::string b64url(std::string_view bytes) {
  std::string out = base::base64_encode(bytes, false);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Reads two digits at a time, so "01ff" gives the bytes 0x01 and 0xff. A last unpaired digit is
// ignored, and std::stoi throws on a pair that does not start with a hex digit.
inline std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RSA signing keys made with the openssl tool, and tokens signed by it.
struct Signer {
  std::string dir;
  // The private key stays on disk in the PKI's directory, because each signature is made by an
  // openssl process that reads it from there.
  std::string key_path;
  std::string n;  // base64url modulus
  // The public exponent in base64url. It is fixed because genpkey runs without an exponent option
  // and so uses its default; setting another one there means changing this too.
  std::string e = "AQAB";

  explicit Signer(const testing::TestPki& pki, const std::string& name) : dir(pki.dir()) {
    key_path = dir + "/" + name + ".pem";
    auto made =
        testing::run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                             key_path + " 2>/dev/null");
    // EXPECT and not ASSERT: the fatal macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(made.exit_code, 0);
    auto modulus = testing::run_command("openssl rsa -in " + key_path + " -noout -modulus");
    EXPECT_EQ(modulus.exit_code, 0);
    // openssl prints "Modulus=" and then the hex digits, so everything after the '=' is kept. The
    // line end has to go as well, or it would be counted among the digits. A 2048-bit modulus is
    // 512 digits, 256 bytes and 342 base64url characters.
    std::string hex = modulus.output.substr(modulus.output.find('=') + 1);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    n = b64url(hex_to_bytes(hex));
  }

  // The public half as a JSON Web Key. The kid has to equal the one in a token's header for a
  // verifier to find this key.
  json jwk(const std::string& kid) const {
    return json{{"kty", "RSA"}, {"kid", kid}, {"use", "sig"}, {"n", n}, {"e", e}};
  }

  // header.payload.signature, signed with openssl dgst.
  std::string sign(const json& header, const json& payload) const {
    // The signature covers exactly these encoded bytes, so the same string is both signed and
    // sent; encoding the JSON a second time for the result could break the match.
    const std::string input = b64url(header.dump()) + "." + b64url(payload.dump());
    return input + "." + signature(input, header.value("alg", "RS256"));
  }

  // Signs through files and returns the encoded signature. Only "PS256" changes the padding; with
  // other values of alg, openssl's default RSA padding is used, so a header may name one algorithm
  // while the signature is made as RS256.
  std::string signature(const std::string& input, const std::string& alg) const {
    // Shared by all signers of the process, so that two signers in one directory, or two threads,
    // never write the same jwt file.
    static std::atomic<int> counter{0};
    const std::string base = dir + "/jwt" + std::to_string(counter++);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(base + ".in", std::ios::binary) << input;
    std::string options;
    // PS256 is RSA-PSS with a salt as long as the SHA-256 digest, 32 bytes, so the salt length is
    // given rather than left to openssl.
    if (alg == "PS256") options = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 ";
    auto signed_ = testing::run_command("openssl dgst -sha256 " + options + "-sign " + key_path +
                                        " -out " + base + ".sig " + base + ".in");
    EXPECT_EQ(signed_.exit_code, 0);
    return b64url(testing::TestPki::read(base + ".sig"));
  }
};

// What a peer answers: the status and a body that goes out as JSON text without being checked.
struct Reply {
  unsigned status = 200;
  std::string body;
};

// The firm's OAuth service on an HTTPS port of a random 127/8 address. The
// key set must be served on port 443 of the OAuth host, so the one peer
// listens there and serves every path.
class FirmPeer {
 public:
  using Handler = std::function<Reply(const std::string& target, const std::string& body)>;

  // The port is fixed, so test processes running side by side can only avoid each other by
  // address. Up to 20 addresses are tried, each with its own certificate, because a client that
  // connects by IP address checks that address against the certificate's names.
  explicit FirmPeer(testing::TestPki& pki) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      address_ = "127." + std::to_string(1 + random() % 250) + "." +
                 std::to_string(random() % 250) + "." + std::to_string(2 + random() % 250);
      auto cert = pki.issue_with_names("firm" + std::to_string(attempt), "IP:" + address_);
      auto tls = testing::tls_server_context(cert.certificate, cert.private_key);
      try {
        server_ = std::make_unique<testing::BlockingServer>(
            tls, [this](auto& stream) { serve(stream); },
            asio::ip::tcp::endpoint(asio::ip::make_address(address_), 443));
      } catch (const std::exception&) {
        // A failed bind throws; leaving server_ empty is what makes the loop try the next address.
        server_.reset();
      }
    }
    if (!server_) ADD_FAILURE() << "no loopback address with a free port 443";
  }

  // Stops the server while the handler, the maps and the mutex its threads use still exist.
  ~FirmPeer() { server_.reset(); }

  const std::string& address() const { return address_; }
  std::string base_url() const { return "https://" + address_; }

  // Replaces the answer to all paths at once. The handler runs on a server thread with mutex_
  // held, so it must not call hits() or the last_ methods, which lock the same mutex; base_url()
  // takes no lock and can be used.
  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Counts by the exact target, query string included. An unseen target gives 0, since the map
  // lookup creates a zero entry.
  int hits(const std::string& target) {
    std::lock_guard lock(mutex_);
    return hits_[target];
  }
  std::string last_body(const std::string& target) {
    std::lock_guard lock(mutex_);
    return bodies_[target];
  }
  std::string last_content_type(const std::string& target) {
    std::lock_guard lock(mutex_);
    return content_types_[target];
  }

 private:
  template <class Stream>
  void serve(Stream& stream) {
    // Outlives the single request on purpose: a read may take in bytes of the next request on the
    // connection, and they wait here for the next turn of the loop.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(stream, buffer, request, ec);
      // The usual end of a connection: the client closed it, or the server is stopping.
      if (ec) return;
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        const std::string target(request.target());
        ++hits_[target];
        bodies_[target] = request.body();
        content_types_[target] = std::string(request[http::field::content_type]);
        // Without a handler the default Reply stands, a 200 with an empty body.
        if (handler_) reply = handler_(target, request.body());
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, "application/json");
      // Redirects get a target, so that a client which follows them shows up as a hit on
      // "/elsewhere".
      if (reply.status / 100 == 3) response.set(http::field::location, "/elsewhere");
      response.body() = reply.body;
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  }

  std::string address_;
  std::mutex mutex_;
  Handler handler_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> content_types_;
  std::unique_ptr<testing::BlockingServer> server_;
};

// Both paths already contain the "/connect/" with which PlatformPeer::url() ends; the provider
// appends the rest to that base.
inline constexpr const char* kTokenPath = "/connect/api/oauth2/v1/token";
inline constexpr const char* kVerifyPath = "/connect/api/oauth2/third/v1/verify-token";
inline constexpr const char* kPrefix = "https://developer.platform.test/";
inline constexpr const char* kSecret = "api-secret-value";

class PlatformPeer {
 public:
  // This server picks its own port, so the plain certificate issue and the fixed address in url()
  // are enough here.
  explicit PlatformPeer(testing::TestPki& pki) {
    auto cert = pki.issue("platform");
    auto tls = testing::tls_server_context(cert.certificate, cert.private_key);
    server_ = std::make_unique<testing::BlockingServer>(tls, [this](auto& s) { serve(s); });
  }
  ~PlatformPeer() { server_.reset(); }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + "/connect/";
  }

  std::mutex mutex;
  // The default replies describe a successful login of user "u-42" for product "p1". A test
  // replaces them under the mutex to make either service answer differently.
  Reply token{200, R"({"access_token":"svc-1","expires_in":3600})"};
  Reply verify{200, R"({"ret":{"code":0},"productId":"p1","uid":"u-42"})"};
  int token_calls = 0;
  int verify_calls = 0;
  std::map<std::string, std::string> token_headers;
  std::string token_body;
  std::map<std::string, std::string> verify_headers;
  std::string verify_target;

 private:
  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      // Stays in force when the path or the method does not match, so a wrong call is refused and
      // leaves the counters alone.
      Reply reply{404, "{}"};
      {
        std::lock_guard lock(mutex);
        const std::string target(request.target());
        std::map<std::string, std::string> headers;
        // Keyed by the name as the client spelled it; when a header is repeated, the last value
        // wins.
        for (const auto& f : request)
          headers[std::string(f.name_string())] = std::string(f.value());
        if (target == kTokenPath && request.method() == http::verb::post) {
          ++token_calls;
          token_headers = headers;
          token_body = request.body();
          reply = token;
        } else if (target.starts_with(kVerifyPath) && request.method() == http::verb::get) {
          ++verify_calls;
          verify_headers = headers;
          verify_target = target;
          reply = verify;
        }
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, "application/json");
      response.body() = reply.body;
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  }
  std::unique_ptr<testing::BlockingServer> server_;
};

// One request as ProxyPeer received it; body is a null JSON value when the request had none.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
  json body;
};

// A LiteLLM management API on a loopback HTTPS port: users and keys (by
// digest) in memory, with statuses that a test can force per path.
class ProxyPeer {
 public:
  explicit ProxyPeer(testing::TestPki& pki) {
    auto cert = pki.issue("litellm");
    auto tls = testing::tls_server_context(cert.certificate, cert.private_key);
    server_ = std::make_unique<testing::BlockingServer>(tls, [this](auto& s) { serve(s); });
  }
  ~ProxyPeer() { server_.reset(); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

  std::mutex mutex;
  std::map<std::string, json> users;       // by user id
  std::map<std::string, json> keys;        // by digest
  // The full path is compared, without the query, so a prefix in the management URL has to be part
  // of the key.
  std::map<std::string, unsigned> forced;  // path -> status
  std::vector<Seen> seen;
  // Chooses between the two shapes of the user lookup: the record under "user_info", or the bare
  // record.
  bool wrap_user_info = true;
  // Called with each request's target before it is answered (under the lock).
  std::function<void(const std::string& target)> on_request;
  // Makes the next user creation lose a race: it answers 409, yet the user exists afterwards.
  bool create_on_conflict = false;
  // Zero leaves the key lookup's answer at its natural size; otherwise it must be at least the
  // size of the answer with an empty pad.
  std::size_t key_info_size = 0;
  // The answers of the creations and the repair send their head at once and
  // hold their body back for up to half the request timeout, until the
  // client closes the connection; each records (target, closed before the
  // body) in `held_bodies`.
  bool hold_creation_bodies = false;
  std::vector<std::pair<std::string, bool>> held_bodies;

  // Returns a copy in order of arrival, with entries such as "POST /key/generate", so the caller
  // can go through it unlocked.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.method + " " + s.target);
    return out;
  }

 private:
  // Takes the text up to the next '&' as it was sent, without percent decoding; a missing name
  // gives an empty string.
  static std::string query_value(const std::string& target, const std::string& name) {
    const auto at = target.find(name + "=");
    if (at == std::string::npos) return {};
    auto value = target.substr(at + name.size() + 1);
    return value.substr(0, value.find('&'));
  }

  // Runs under the lock. The order matters: the staged conflict comes before the forced statuses,
  // and those before the normal behaviour, so a forced path changes nothing in memory.
  std::pair<unsigned, json> answer(const Seen& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    // Keeps the last two segments, so "/v1/user/new" and "/user/new" both give "/user/new" and the
    // peer works below any base path.
    const std::string tail = path.substr(path.rfind('/', path.rfind('/') - 1));
    if (tail == "/user/new" && create_on_conflict) {
      // Another ensure made the user a moment ago.
      users[r.body.value("user_id", "")] = json{{"user_id", r.body.value("user_id", "")}};
      return {409, json::object()};
    }
    if (auto f = forced.find(path); f != forced.end()) return {f->second, json::object()};
    if (tail == "/user/info") {
      auto id = query_value(r.target, "user_id");
      auto u = users.find(id);
      if (u == users.end()) return {404, json{{"detail", "not found"}}};
      if (wrap_user_info) return {200, json{{"user_id", id}, {"user_info", u->second}}};
      return {200, u->second};
    }
    if (tail == "/key/info") {
      auto k = keys.find(query_value(r.target, "key"));
      if (k == keys.end()) return {404, json::object()};
      json answer{{"key", "digest"}, {"info", k->second}};
      if (key_info_size > 0) {
        // Padded to exactly key_info_size bytes.
        answer["pad"] = "";
        // Measured with the empty pad in place, so its quotes and name are counted. Each 'p' then
        // adds one byte: a bare answer of 100 bytes and a wanted size of 4096 give 3996 of them.
        const std::size_t bare = answer.dump().size();
        answer["pad"] = std::string(key_info_size - bare, 'p');
      }
      return {200, answer};
    }
    if (tail == "/user/new") {
      const std::string id = r.body.value("user_id", "");
      if (users.count(id)) return {409, json::object()};
      users[id] = json{{"user_id", id}, {"user_role", r.body["user_role"]}};
      return {200, json::object()};
    }
    if (tail == "/key/generate") {
      const std::string key = r.body.value("key", "");
      json info = r.body;
      info.erase("key");
      info["spend"] = 0.0;
      // Generation receives the key itself, but lookups and updates name it by digest, so it is
      // filed under the digest and the key is left out of the record.
      keys[digest(key)] = info;
      return {200, json{{"key", key}}};
    }
    if (tail == "/key/update") {
      auto k = keys.find(r.body.value("key", ""));
      if (k == keys.end()) return {404, json::object()};
      // Merges the fields sent and keeps the others; "key" only says which record is meant.
      for (auto& [name, value] : r.body.items()) {
        if (name != "key") k->second[name] = value;
      }
      return {200, json::object()};
    }
    return {404, json::object()};
  }

  template <class Stream>
  void serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> response;
      {
        std::lock_guard lock(mutex);
        Seen r{std::string(request.method_string()), std::string(request.target()),
               std::string(request[http::field::authorization]),
               request.body().empty() ? json() : json::parse(request.body())};
        // Recorded before the callback and the answer, so a request that is refused or forced to
        // fail is seen too.
        seen.push_back(r);
        if (on_request) on_request(r.target);
        auto [status, body] = answer(r);
        response = http::response<http::string_body>{static_cast<http::status>(status), 11};
        response.body() = body.dump();
      }
      response.set(http::field::content_type, "application/json");
      response.prepare_payload();
      const std::string path = std::string(request.target().substr(0, request.target().find('?')));
      const bool creation = path.ends_with("/user/new") || path.ends_with("/key/generate") ||
                            path.ends_with("/key/update");
      if (hold_creation_bodies && creation) {
        // Written by hand because the head has to leave alone; its Content-Length must match the
        // body that follows later on the same connection.
        const std::string head = "HTTP/1.1 " + std::to_string(response.result_int()) +
                                 " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(response.body().size()) + "\r\n\r\n";
        asio::write(stream, asio::buffer(head), ec);
        if (ec) return;
        // Nothing may come from a client that waits for the body: readable
        // means closed (a TLS close alert, or the end of the stream).
        pollfd watched{.fd = stream.lowest_layer().native_handle(), .events = POLLIN, .revents = 0};
        // Half the client's own limit, so a client that does wait still receives the body in time.
        const auto half_timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count() / 2);
        const bool closed = ::poll(&watched, 1, half_timeout) == 1;
        {
          std::lock_guard lock(mutex);
          held_bodies.emplace_back(path, closed);
        }
        if (closed) return;
        asio::write(stream, asio::buffer(response.body()), ec);
        if (ec) return;
        // Head and body are already out; falling through would send the answer twice.
        continue;
      }
      http::write(stream, response, ec);
      if (ec) return;
    }
  }

  std::unique_ptr<testing::BlockingServer> server_;
};

}  // namespace qor::ingress::accounts::providers::peers

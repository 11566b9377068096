// The remote environment directory against real HTTP and HTTPS peers on
// loopback: what it refuses at start-up, the request it sends, and how each
// answer is judged.

#include "ingress/files/http_directory.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ingress/files/execd_access.hpp"
#include "testing/certs/certs.hpp"
#include "testing/h2server/io_runner.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/files/directory_peer.hpp"
#include "tests/ingress/files/http_directory_peer.hpp"

namespace qor::ingress::files {
namespace {

using test::Answer;
using test::DirectoryPeer;

// TheKeyNeverReachesAnErrorText searches error texts for exactly this string, so it must not occur
// in any text that display or debug_name can give.
const std::string kKey = "tenant-key-0123456789";

// Wraps plain keys in transport::Secret, the form make takes. Tenant names pass through untouched,
// which matters for names such as "t2 " whose trailing blank is part of the name.
std::map<std::string, transport::Secret> keys(std::map<std::string, std::string> plain) {
  std::map<std::string, transport::Secret> out;
  for (auto& [tenant, key] : plain) out.emplace(tenant, transport::Secret(key));
  return out;
}

// Builds a directory that trusts no extra CA and may use plain HTTP. A refusal is recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and gives a null
// pointer.
std::shared_ptr<HttpDirectory> directory_for(const DirectoryPeer& peer,
                                             std::map<std::string, std::string> plain = {
                                                 {"t1", kKey}}) {
  // The second field allows http URLs. Without it make would refuse the address of a peer that has
  // no TLS context.
  auto made = HttpDirectory::make(DirectoryConfig{peer.url(), true, std::nullopt}, keys(plain));
  EXPECT_TRUE(made);
  return made ? *made : nullptr;
}

// One directory entry as JSON. Nothing is escaped, so id and status must not hold quotes or
// backslashes.
std::string instance(const std::string& id, const std::string& status) {
  return R"({"id":")" + id + R"(","status":")" + status + R"("})";
}

// Pins the exact wording of display. The table is written by hand, so a variant added to ReadError
// goes unchecked until it gets a row here.
TEST(ReadErrorTexts, EveryVariant) {
  const std::pair<ReadError, std::string_view> cases[] = {
      {ReadError::Identity, "a verified tenant and Environment identity are required"},
      {ReadError::InvalidPath, "invalid Environment file path"},
      {ReadError::InvalidRange, "invalid Environment byte range"},
      {ReadError::InvalidLimit, "invalid bounded read limit"},
      {ReadError::NotFound, "Environment or file not found in the authorized scope"},
      {ReadError::Runtime, "Environment runtime unavailable"},
      {ReadError::Route, "Environment runtime route unavailable"},
      {ReadError::Revoked, "Environment route revoked"},
      {ReadError::Clock, "system clock unavailable"},
      {ReadError::Timeout, "Environment read deadline exceeded"},
      {ReadError::Protocol, "invalid or unsuccessful Execd response"},
      {ReadError::TooLarge, "Environment file exceeds the read limit"},
  };
  for (const auto& [error, text] : cases) {
    // The debug name is added to a failure so that it shows which variant broke.
    EXPECT_EQ(display(error), text) << debug_name(error);
  }
  EXPECT_EQ(debug_name(ReadError::TooLarge), "TooLarge");
}

// An accepted URL has a scheme, a host, an optional port and at most the path "/". A lone "?" is
// refused although its query is empty, and user information is refused with or without a password.
// allow_http admits http and nothing else: ftp stays refused with the flag set.
TEST(HttpDirectoryMake, AcceptsOnlyAnOriginUrl) {
  struct Case {
    const char* url;
    bool allow_http;
    bool accepted;
  };
  const Case cases[] = {
      {"https://env.test:8443", false, true},  // no path reads as "/"
      {"https://env.test:8443/", false, true},
      {"https://ENV.test", false, true},
      {"https://[::1]:9000", false, true},
      {"https://env.test:8443/api", false, false},
      {"https://env.test/?q=1", false, false},
      {"https://env.test/?", false, false},
      {"https://env.test/#top", false, false},
      {"https://user@env.test", false, false},
      {"https://user:pw@env.test", false, false},
      {"http://env.test", false, false},
      {"http://env.test", true, true},
      {"ftp://env.test", true, false},
      {"env.test:8443", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // With no keys and no CA file, the URL and the flag alone decide the result.
    auto made = HttpDirectory::make(DirectoryConfig{c.url, c.allow_http, std::nullopt}, {});
    EXPECT_EQ(made.has_value(), c.accepted);
    // error() is read only after a refusal. A rejected URL gives the same Runtime error whatever
    // was wrong with it.
    if (!made) {
      EXPECT_EQ(made.error(), ReadError::Runtime);
    }
  }
}

// A tenant name needs at least one character that is not blank, with Unicode blanks counted as
// blank, but it is not trimmed. A key must be 1 to 4096 bytes long; 4096 passes and 4097 fails.
// Blanks and line feeds in a key are refused, and the key later becomes part of an Authorization
// header, where a line feed would end the field.
TEST(HttpDirectoryMake, ChecksTenantsAndKeys) {
  struct Case {
    const char* name;
    std::string tenant;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", "t1", kKey, true},
      {"tenant with a trailing blank", "t1 ", kKey, true},
      {"blank tenant", " \t", kKey, false},
      {"empty tenant", "", kKey, false},
      {"unicode blank tenant", "\xE3\x80\x80", kKey, false},  // U+3000
      {"4096-byte key", "t1", std::string(4096, 'k'), true},
      {"4097-byte key", "t1", std::string(4097, 'k'), false},
      {"empty key", "t1", "", false},
      {"key with a space", "t1", "key one", false},
      {"key with a line feed", "t1", "key\none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = HttpDirectory::make(DirectoryConfig{"https://env.test", false, std::nullopt},
                                    keys({{c.tenant, c.key}}));
    EXPECT_EQ(made.has_value(), c.accepted);
  }
}

// A CA file is judged when the directory is made, not at the first connection. It must exist and
// hold a certificate that parses. A private key is a readable file of the wrong kind, and
// broken.pem has the right markers around a body that is no certificate.
TEST(HttpDirectoryMake, CaFileMustHoldACertificate) {
  qor::testing::TestPki pki;
  // Only the path of the private key is used from this pair; the certificate beside it is left out
  // so that the file holds none.
  const auto key_only = pki.issue("server");
  const std::pair<std::string, bool> cases[] = {
      {pki.ca_certificate(), true},
      {pki.dir() + "/absent.pem", false},
      {pki.write("garbage.pem", "not a certificate\n"), false},
      {key_only.private_key, false},
      {pki.write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       false},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    auto made = HttpDirectory::make(DirectoryConfig{"https://env.test", false, path}, {});
    EXPECT_EQ(made.has_value(), accepted);
  }
}

// One peer and one directory for each test. directory_ is initialised from peer_'s address, so it
// must stay declared after peer_.
class HttpDirectoryTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished on the runner and gives its result. Both strings
  // therefore outlive the coroutine, even if it refers to them.
  AuthorizeResult authorize(const std::string& tenant, const std::string& environment) {
    return io_.run(directory_->authorize(tenant, environment));
  }
  // Runs before the members are destroyed, so idle connections are closed while io_ still exists.
  // The pointer is null when directory_for could not make the directory.
  void TearDown() override {
    if (directory_) HttpDirectoryPeer::close_idle(*directory_);
  }

  DirectoryPeer peer_;
  qor::testing::IoRunner io_{2};
  // The second tenant's name ends in a blank, so "t2" without it is an unknown tenant. Both
  // tenants share one key, so the key cannot tell them apart.
  std::shared_ptr<HttpDirectory> directory_ = directory_for(peer_, {{"t1", kKey}, {"t2 ", kKey}});
};

// The id is encoded for the query but compared unencoded: the peer answers with the plain "env/1
// x&y", and that matches the id asked for.
TEST_F(HttpDirectoryTest, SendsOneGetWithTheTenantsKey) {
  peer_.answer({200, "[" + instance("env/1 x&y", "running") + "]"});
  EXPECT_TRUE(authorize("t1", "env/1 x&y"));
  auto seen = peer_.seen();
  // ASSERT, because the checks below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Form encoding turns "/" into %2F, the blank into "+" and "&" into %26. An unencoded "&" would
  // end the instance_id parameter early.
  EXPECT_EQ(seen[0].target, "/api/instances?instance_id=env%2F1+x%26y");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer " + kKey);
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(peer_.port()));

  // No cache: the same question asks again.
  EXPECT_TRUE(authorize("t1", "env/1 x&y"));
  // The peer's answer stays in force until it is replaced, so the second call needs no new one.
  EXPECT_EQ(peer_.seen().size(), 2u);
}

// A blank tenant or environment gives Identity, and a tenant without a key gives NotFound. The
// lookup is exact: neither " t1" nor "t2" is trimmed or padded into a match.
TEST_F(HttpDirectoryTest, RefusesWithoutAskingForBlankIdsAndUnknownTenants) {
  struct Case {
    const char* tenant;
    const char* environment;
    ReadError expected;
  };
  const Case cases[] = {
      {"   ", "env-1", ReadError::Identity}, {"", "env-1", ReadError::Identity},
      {"t1", " \t ", ReadError::Identity},   {"t3", "env-1", ReadError::NotFound},
      {"t2", "env-1", ReadError::NotFound},  // only "t2 " has a key
      {" t1", "env-1", ReadError::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tenant) + "/" + c.environment);
    auto got = authorize(c.tenant, c.environment);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
  }
  // Checked once after the loop, so it covers every row: these refusals are decided before
  // anything is sent.
  EXPECT_TRUE(peer_.seen().empty());

  peer_.answer({200, "[" + instance("env-1", "running") + "]"});
  EXPECT_TRUE(authorize("t2 ", "env-1"));  // the tenant with a trailing blank, exactly
  ASSERT_EQ(peer_.seen().size(), 1u);
}

// The HTTP status outranks the body: a 404, 500 or 201 carrying an entry that would authorize is
// still refused. With status 200, a body over the limit is TooLarge, one that is not a JSON array
// is Protocol, and an array without exactly one usable match is Runtime. 403 and 404 both read as
// NotFound, while 401 is Runtime.
TEST_F(HttpDirectoryTest, JudgesEachAnswer) {
  const std::string id = "env-1";
  struct Case {
    const char* name;
    Answer answer;
    std::optional<ReadError> expected;  // nothing: authorized
  };
  // A valid answer filled up with blanks, which JSON allows after the value. The entry with its
  // brackets takes 34 bytes, so 65502 blanks bring it to 65536. The body parses at that size, so
  // one more byte can fail only because of the limit.
  const std::string padded = [&] {
    std::string body = "[" + instance(id, "paused") + "]";
    body.append(kDirectoryAnswerLimit - body.size(), ' ');
    return body;
  }();
  const std::string too_long = padded + " ";
  // An Answer lists status, body, whether it is chunked, and extra headers. The size rows come in
  // both forms because a chunked body announces no total length, so the limit has to hold while
  // the body is being read.
  const Case cases[] = {
      {"running", {200, "[" + instance(id, "running") + "]"}, std::nullopt},
      {"paused", {200, "[" + instance(id, "paused") + "]"}, std::nullopt},
      {"pausing", {200, "[" + instance(id, "pausing") + "]"}, std::nullopt},
      {"resuming", {200, "[" + instance(id, "resuming") + "]"}, std::nullopt},
      {"extra members", {200, R"([{"id":"env-1","status":"running","tenant":"x"}])"}, std::nullopt},
      {"starting", {200, "[" + instance(id, "starting") + "]"}, ReadError::Runtime},
      {"status in another case", {200, "[" + instance(id, "Running") + "]"}, ReadError::Runtime},
      {"another id", {200, "[" + instance("env-10", "running") + "]"}, ReadError::Runtime},
      {"id as a number", {200, R"([{"id":1,"status":"running"}])"}, ReadError::Runtime},
      {"no status", {200, R"([{"id":"env-1"}])"}, ReadError::Runtime},
      {"element not an object", {200, R"(["env-1"])"}, ReadError::Runtime},
      {"empty array", {200, "[]"}, ReadError::Runtime},
      {"two matching elements",
       {200, "[" + instance(id, "running") + "," + instance(id, "running") + "]"},
       ReadError::Runtime},
      {"object instead of array", {200, instance(id, "running")}, ReadError::Protocol},
      {"not JSON", {200, "running"}, ReadError::Protocol},
      {"empty body", {200, ""}, ReadError::Protocol},
      {"404", {404, "[" + instance(id, "running") + "]"}, ReadError::NotFound},
      {"403", {403, "{}"}, ReadError::NotFound},
      {"401", {401, "{}"}, ReadError::Runtime},
      {"500", {500, "[" + instance(id, "running") + "]"}, ReadError::Runtime},
      {"302 is not followed",
       {302, "", false, {{"location", "/api/instances?instance_id=env-1&again=1"}}},
       ReadError::Runtime},
      {"201", {201, "[" + instance(id, "running") + "]"}, ReadError::Runtime},
      {"exactly 65536 bytes", {200, padded}, std::nullopt},
      {"exactly 65536 bytes, chunked", {200, padded, true}, std::nullopt},
      {"65537 bytes", {200, too_long}, ReadError::TooLarge},
      {"65537 bytes, chunked", {200, too_long, true}, ReadError::TooLarge},
  };
  // padded grows with the constant, so without this check a changed limit would still pass under
  // row names that say 65536.
  ASSERT_EQ(padded.size(), 65536u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of earlier rows so that the count at the end of the loop belongs to this
    // row alone.
    peer_.clear();
    peer_.answer(c.answer);
    auto got = authorize("t1", id);
    if (!c.expected) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got) << debug_name(got.error());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.expected) << debug_name(got.error());
    }
    // Following the 302 row's location would reach this same peer and show up as a second request.
    EXPECT_EQ(peer_.seen().size(), 1u) << "exactly one request, no redirect followed";
  }
}

// Eight coroutines make 20 calls each, one after another, so 8 * 20 = 160 requests must arrive. A
// smaller count would mean that callers had shared an answer.
TEST_F(HttpDirectoryTest, ManyConcurrentCallersShareTheClient) {
  peer_.answer({200, "[" + instance("env-1", "running") + "]"});
  // The directory is passed by value, so each coroutine frame holds its own reference. The lambda
  // captures nothing, so its coroutines do not depend on the lambda object staying alive.
  auto many = [](std::shared_ptr<HttpDirectory> d) -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = co_await d->authorize("t1", "env-1");
      if (r) ++ok;
    }
    co_return ok;
  };
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 8; ++i) {
    // use_future hands each result, or an exception, back to the test thread.
    runs.push_back(
        boost::asio::co_spawn(io_.executor(), many(directory_), boost::asio::use_future));
  }
  // Waiting for every future first makes the request count below final.
  for (auto& r : runs) EXPECT_EQ(r.get(), 20);
  EXPECT_EQ(peer_.seen().size(), 160u);
}

// A peer that accepts the request and then falls silent must not hold the caller forever. The
// result is Runtime, not ReadError::Timeout.
TEST(HttpDirectoryTransport, AStalledAnswerEndsAtTheRequestLimit) {
  DirectoryPeer peer;
  // The request limit is long enough for the last call, on a fresh
  // connection, to be answered within it on a loaded machine.
  auto made =
      HttpDirectory::make(DirectoryConfig{peer.url(), true, std::nullopt}, keys({{"t1", kKey}}),
                          DirectoryTimeouts{qor::testing::scaled(std::chrono::seconds(5)),
                                            qor::testing::scaled(std::chrono::seconds(2))});
  ASSERT_TRUE(made);
  qor::testing::IoRunner io(2);
  const std::string ok = "[" + instance("env-1", "running") + "]";
  // Covers silence before the response head and silence in the middle of the body. The body would
  // authorize if it arrived whole, so the stall alone causes the refusal.
  for (auto stall : {test::Stall::BeforeHead, test::Stall::MidBody}) {
    peer.answer({200, ok, false, {}, stall});
    auto got = io.run((*made)->authorize("t1", "env-1"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ReadError::Runtime);
  }
  // The stalled connections are not reused: the next call gets its answer.
  peer.answer({200, ok});
  EXPECT_TRUE(io.run((*made)->authorize("t1", "env-1")));
  // io is declared after made and so is destroyed before it. The connection left idle by the last
  // call has to be closed while io's context still exists.
  HttpDirectoryPeer::close_idle(**made);
}

// A refused connection is reported with the same error as an unusable answer, so callers need no
// separate case for it.
TEST(HttpDirectoryTransport, AnUnreachableDirectoryIsRuntime) {
  unsigned short closed = 0;
  {
    // Binding to port 0 lets the system choose a free port. Its number is kept and the acceptor
    // closes at the end of the scope, which leaves a port with no listener.
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint().port();
  }
  auto made = HttpDirectory::make(
      DirectoryConfig{"http://127.0.0.1:" + std::to_string(closed), true, std::nullopt},
      keys({{"t1", kKey}}));
  ASSERT_TRUE(made);
  qor::testing::IoRunner io(1);
  auto got = io.run((*made)->authorize("t1", "env-1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ReadError::Runtime);
}

// The certificate is loaded first because OpenSSL checks a private key against the certificate
// already in the context. Both calls throw on failure, so a bad pair stops the test here.
std::shared_ptr<boost::asio::ssl::context> server_tls(const qor::testing::IssuedCert& cert) {
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert.certificate);
  tls->use_private_key_file(cert.private_key, boost::asio::ssl::context::pem);
  return tls;
}

// Three directories ask the same peer and differ only in their CA file. Plain HTTP is not allowed
// for them, so the peer's address has to be https.
TEST(HttpDirectoryTls, TrustsTheCaFileBesideTheSystemRoots) {
  qor::testing::TestPki pki;
  DirectoryPeer peer(server_tls(pki.issue("server")));
  // This answer would authorize each caller, so the two refusals below can come only from the
  // connection and not from the reply.
  peer.answer({200, "[" + instance("env-1", "resuming") + "]"});
  qor::testing::IoRunner io(1);

  auto trusting = HttpDirectory::make(DirectoryConfig{peer.url(), false, pki.ca_certificate()},
                                      keys({{"t1", kKey}}));
  ASSERT_TRUE(trusting);
  EXPECT_TRUE(io.run((*trusting)->authorize("t1", "env-1")));
  ASSERT_EQ(peer.seen().size(), 1u);
  EXPECT_EQ(peer.seen()[0].headers["authorization"], "Bearer " + kKey);

  // Without the CA file the test authority is unknown: no request gets through.
  auto plain =
      HttpDirectory::make(DirectoryConfig{peer.url(), false, std::nullopt}, keys({{"t1", kKey}}));
  ASSERT_TRUE(plain);
  auto refused = io.run((*plain)->authorize("t1", "env-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ReadError::Runtime);

  // Another authority's CA file does not help either.
  qor::testing::TestPki other;
  // Making this directory succeeds, because make checks that the file holds a certificate and not
  // whether it fits the peer. The mismatch appears at the first connection.
  auto wrong = HttpDirectory::make(DirectoryConfig{peer.url(), false, other.ca_certificate()},
                                   keys({{"t1", kKey}}));
  ASSERT_TRUE(wrong);
  auto also_refused = io.run((*wrong)->authorize("t1", "env-1"));
  ASSERT_FALSE(also_refused);
  EXPECT_EQ(also_refused.error(), ReadError::Runtime);
  // Still the one request from the trusting directory: the other two stopped before sending a
  // request, and so before sending the key.
  EXPECT_EQ(peer.seen().size(), 1u);
  HttpDirectoryPeer::close_idle(**trusting);
}

TEST_F(HttpDirectoryTest, TheKeyNeverReachesAnErrorText) {
  // The first three bodies send the key back, the way a peer might echo a request header. The
  // others fail through an empty array and through 70000 bytes, above the limit of 65536.
  const Answer failures[] = {
      {404, kKey}, {500, kKey}, {200, kKey}, {200, "[]"}, {200, std::string(70000, 'k')}};
  for (const auto& a : failures) {
    peer_.answer(a);
    auto got = authorize("t1", "env-1");
    ASSERT_FALSE(got);
    EXPECT_EQ(std::string(display(got.error())).find(kKey), std::string::npos);
    EXPECT_EQ(std::string(debug_name(got.error())).find(kKey), std::string::npos);
  }
}

// Joins ExecdAccess to the real client: apply asks the directory first and sets x-auth only after
// it agrees. A refusal passes the directory's own error on and adds no such header.
TEST_F(HttpDirectoryTest, ExecdAccessOverTheRemoteDirectory) {
  auto access = ExecdAccess::make(directory_, 50090, "execd-secret");
  ASSERT_TRUE(access);
  peer_.answer({200, "[" + instance("env-1", "running") + "]"});
  boost::beast::http::fields headers;
  EXPECT_TRUE(io_.run(access->apply("t1", "env-1", headers)));
  EXPECT_EQ(headers["x-auth"], "execd-secret");

  peer_.answer({404, "{}"});
  // A fresh set of fields, so that the header from the first call cannot be mistaken for one set
  // by the refused call.
  boost::beast::http::fields untouched;
  auto refused = io_.run(access->apply("t1", "env-1", untouched));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ReadError::NotFound);
  EXPECT_EQ(untouched.find("x-auth"), untouched.end());
}

}  // namespace
}  // namespace qor::ingress::files

/*
 * Covers TLS setup from configuration text to a working connection. The first tests parse TlsFiles
 * from JSON, and the next load the named files into client settings, server settings and a table
 * of peer identities, pinning which error wins when several inputs are bad. The later tests build
 * acceptors with http_server_acceptor and pass them to handshake(), which runs a client and a
 * server over loopback in one io_context and reports what the server saw. The fixture's
 * certificates must exist before any TlsTest case runs, and those cases share them.
 */
#include "transport/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream/socket.hpp"
#include "testing/certs/certs.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/transport/peers_peer.hpp"
#include "transport/rpc.hpp"
#include "transport/tls_acceptor.hpp"

namespace qor::transport {
namespace {

namespace asio = boost::asio;
using qor::testing::IssuedCert;
using qor::testing::KeyFormat;
using qor::testing::TestPki;

// Expected whenever a named file is absent, whichever file it is. The same text therefore can't
// show which path failed, so the case names in the tables carry that information.
constexpr const char* kNoSuchFile = "No such file or directory (os error 2)";

// One authority and its certificates for the whole suite: key generation is
// the slow part.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once before the first TlsTest case. The server key is PKCS#8 and the client key is SEC1,
  // so tests that use both identities also cover two key encodings.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    server_ = new IssuedCert(pki_->issue("server", KeyFormat::Pkcs8));
    client_ = new IssuedCert(pki_->issue("client", KeyFormat::Sec1));
  }
  // Releases in reverse order of creation, so the authority outlives the certificates it issued.
  static void TearDownTestSuite() {
    delete client_;
    delete server_;
    delete pki_;
  }
  static TestPki* pki_;
  static IssuedCert* server_;
  static IssuedCert* client_;
};
// Static members need a definition outside the class. They stay null until SetUpTestSuite runs, so
// only TEST_F cases of this fixture may use them.
TestPki* TlsTest::pki_ = nullptr;
IssuedCert* TlsTest::server_ = nullptr;
IssuedCert* TlsTest::client_ = nullptr;

json::Result<TlsFiles> tls_files(const std::string& text) { return TlsFiles::parse(text); }

TEST(TlsFilesJson, DefaultsAndForms) {
  auto empty = tls_files("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, TlsFiles{});
  // Leaving the mode out selects mutual TLS, so plain network mode has to be asked for explicitly.
  EXPECT_EQ(empty->mode, SecurityMode::Mtls);

  auto full = tls_files(R"({"mode":"network","ca":"a","certificate":"c","private_key":"k",
                            "server_name":"s","peers":{"node:n1":"p2","apiserver":"p1"}})");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->mode, SecurityMode::Network);
  EXPECT_EQ(full->server_name, "s");
  ASSERT_EQ(full->peers.size(), 2u);
  // The JSON lists node:n1 first, yet iteration starts at apiserver: peers are ordered by role
  // name, not by input position. The load order checks further down depend on this.
  EXPECT_EQ(full->peers.begin()->first, "apiserver");

  // A struct may also be given as an array, filled by position: mode, ca, certificate and so on.
  // Fields past the end of a short array keep their defaults. The mode may be written as an object
  // whose single key is the variant and whose value is null.
  auto array = tls_files(R"([{"network":null},"a","c"])");
  ASSERT_TRUE(array.has_value()) << array.error().display();
  EXPECT_EQ(array->mode, SecurityMode::Network);
  EXPECT_EQ(array->certificate, "c");
  EXPECT_TRUE(array->private_key.empty());
}

TEST(TlsFilesJson, RejectedInputs) {
  // Mode names are case sensitive, null does not stand for a default, and unknown or repeated keys
  // are errors. A repeated key is refused even though the later value could simply have replaced
  // the first.
  const char* cases[] = {
      R"({"mode":"MTLS"})",
      R"({"mode":"tls"})",
      R"({"peers":["a"]})",
      R"({"peers":{"apiserver":1}})",
      R"({"ca":null})",
      R"({"mode":null})",
      R"({"server_name":5})",
      R"({"extra":"x"})",
      R"({"ca":"a","ca":"b"})",
      R"(["mtls","","","","","",{},"x"])",
      R"("mtls")",
      "5",
  };
  for (const char* text : cases) EXPECT_FALSE(tls_files(text).has_value()) << text;
  // The full texts are compared, so adding, renaming or reordering a field of TlsFiles changes
  // this expectation too.
  EXPECT_EQ(tls_files(R"({"extra":"x"})").error().message(),
            "unknown field `extra`, expected one of `mode`, `ca`, `certificate`, `private_key`, "
            "`server_name`, `peers`");
  EXPECT_EQ(tls_files(R"({"ca":"a","ca":"b"})").error().message(), "duplicate field `ca`");
  EXPECT_EQ(tls_files("5").error().message(), "invalid type: integer, expected struct TlsFiles");
  EXPECT_EQ(tls_files(R"({"mode":"MTLS"})").error().message(),
            "unknown variant, expected `mtls` or `network`");
}

// Each row fails in a chosen place, and some rows hold a second fault that must not be the one
// reported. Moving a check inside load() can therefore break a row even when the same inputs are
// still refused.
TEST_F(TlsTest, LoadFailuresInCheckOrder) {
  const std::string missing = pki_->dir() + "/missing.pem";
  const std::string ca = pki_->ca_certificate();
  struct Case {
    const char* name;
    TlsFiles files;
    std::string expected;
  };
  // The blank-name rows also name missing files, so the server name must be checked before any
  // file is read. Blankness includes non-ASCII white space. Peers are taken in byte order, with
  // each role checked and its file read before the next: apiserver sorts before zeta, so its
  // missing file is reported first, while Node:x sorts before node:y because uppercase N is below
  // lowercase n, so the bad role wins there.
  const Case cases[] = {
      {"empty object touches no file", TlsFiles{}, "TLS server_name required"},
      {"blank server name", TlsFiles{SecurityMode::Mtls, missing, missing, missing, " \t", {}},
       "TLS server_name required"},
      {"Unicode blank server name",
       TlsFiles{SecurityMode::Mtls, missing, missing, missing, "\xc2\xa0\xe2\x80\x83", {}},
       "TLS server_name required"},
      {"certificate read", TlsFiles{SecurityMode::Mtls, ca, missing, server_->private_key, "s", {}},
       kNoSuchFile},
      {"key read", TlsFiles{SecurityMode::Mtls, ca, server_->certificate, missing, "s", {}},
       kNoSuchFile},
      {"no peers",
       TlsFiles{SecurityMode::Mtls, ca, server_->certificate, server_->private_key, "s", {}},
       "TLS peer identities required"},
      {"bare node role",
       TlsFiles{SecurityMode::Mtls,
                ca,
                server_->certificate,
                server_->private_key,
                "s",
                {{"node:", client_->certificate}}},
       "invalid TLS peer role"},
      {"roles in byte order: missing apiserver file before the bad role",
       TlsFiles{SecurityMode::Mtls,
                ca,
                server_->certificate,
                server_->private_key,
                "s",
                {{"zeta", client_->certificate}, {"apiserver", missing}}},
       kNoSuchFile},
      {"bad role before a later missing file",
       TlsFiles{SecurityMode::Mtls,
                ca,
                server_->certificate,
                server_->private_key,
                "s",
                {{"Node:x", client_->certificate}, {"node:y", missing}}},
       "invalid TLS peer role"},
      {"ca read after the peers",
       TlsFiles{SecurityMode::Mtls,
                missing,
                server_->certificate,
                server_->private_key,
                "s",
                {{"apiserver", client_->certificate}}},
       kNoSuchFile},
  };
  for (const auto& c : cases) {
    auto r = c.files.load();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.expected) << c.name;
  }
}

TEST_F(TlsTest, LoadBuildsBothSidesAndThePeerTable) {
  // Same bytes under a second path, to show that peers are identified by file contents and not by
  // file name.
  const std::string copy = pki_->write("client-copy.pem", TestPki::read(client_->certificate));
  TlsFiles files{SecurityMode::Mtls,
                 pki_->ca_certificate(),
                 server_->certificate,
                 server_->private_key,
                 "qor.internal",
                 {{"apiserver", client_->certificate},
                  {"node:w1", copy},
                  {"coordinator", server_->certificate}}};
  auto r = files.load();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Binds references into r, which has to stay alive for the checks below.
  const auto& [client, server, peers] = *r;
  EXPECT_EQ(client.ca, TestPki::read(pki_->ca_certificate()));
  EXPECT_EQ(client.certificate, TestPki::read(server_->certificate));
  EXPECT_EQ(client.private_key.expose(), TestPki::read(server_->private_key));
  EXPECT_EQ(client.server_name, "qor.internal");
  EXPECT_EQ(server.client_ca, TestPki::read(pki_->ca_certificate()));
  EXPECT_EQ(server.certificate, client.certificate);
  // apiserver and node:w1 share file contents: one entry, the later role.
  EXPECT_FALSE(transport::PeersPeer::is_network(peers));
  // Three roles go in. In byte order they are apiserver, coordinator and node:w1, so node:w1
  // replaces apiserver under their shared digest, and coordinator, with the server certificate,
  // makes the second entry.
  ASSERT_EQ(peers.identities().size(), 2u);
  // The key is the digest of the PEM text as read from the file.
  EXPECT_EQ(peers.identities().at(Peers::digest(TestPki::read(client_->certificate))),
            Principal::node("w1"));
  // expose() returned the real key above, while formatting the same object must hide it, so that a
  // log line cannot print the key.
  EXPECT_EQ(fmt::format("{}", client.private_key), "[redacted]");
}

TEST_F(TlsTest, LoadRpcByMode) {
  TlsFiles network;
  network.mode = SecurityMode::Network;
  // The path does not exist, so a successful load shows that network mode ignores the certificate
  // files.
  network.certificate = "/nonexistent/cert.pem";
  auto n = network.load_rpc(Principal::ingress());
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // The tuple holds the client, the optional server settings and the peer table. In network mode
  // the client carries the principal given to load_rpc, and there are no server settings.
  EXPECT_EQ(std::get<0>(*n).caller(), Principal::ingress());
  EXPECT_FALSE(std::get<0>(*n).tls().has_value());
  EXPECT_FALSE(std::get<1>(*n).has_value());
  EXPECT_TRUE(transport::PeersPeer::is_network(std::get<2>(*n)));

  TlsFiles mtls{SecurityMode::Mtls,
                pki_->ca_certificate(),
                server_->certificate,
                server_->private_key,
                "s",
                {{"coordinator", client_->certificate}}};
  auto m = mtls.load_rpc(Principal::ingress());
  ASSERT_TRUE(m.has_value()) << m.error().display();
  // With mTLS the principal passed in is not kept on the client, which holds TLS settings instead.
  EXPECT_FALSE(std::get<0>(*m).caller().has_value());
  EXPECT_TRUE(std::get<0>(*m).tls().has_value());
  EXPECT_TRUE(std::get<1>(*m).has_value());
  EXPECT_EQ(std::get<2>(*m).identities().size(), 1u);
}

TEST_F(TlsTest, GrpcClientConfig) {
  // All three paths are missing too, so getting the name error shows that the name is checked
  // before the files are read.
  auto blank = grpc_client_config("/missing", "/missing", "/missing", "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(), "TLS server_name required");
  auto missing_ca = grpc_client_config("/missing", server_->certificate, server_->private_key, "s");
  ASSERT_FALSE(missing_ca.has_value());
  EXPECT_EQ(missing_ca.error().display(), kNoSuchFile);
  auto ok =
      grpc_client_config(pki_->ca_certificate(), server_->certificate, server_->private_key, " s ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->server_name, " s ");  // kept exactly as given
}

// Pins the order in which http_server_acceptor reads and checks its inputs, mostly by giving a row
// two faults and expecting the earlier one.
TEST_F(TlsTest, AcceptorCheckOrder) {
  const std::string missing = pki_->dir() + "/missing.pem";
  // Valid PEM of the wrong kind: the file parses, but holds no certificate. only-cert.pem is the
  // counterpart for the key check.
  const std::string only_key = pki_->write("only-key.pem", TestPki::read(server_->private_key));
  const std::string only_cert = pki_->write("only-cert.pem", TestPki::read(server_->certificate));
  const std::string empty = pki_->write("empty.pem", "");
  const std::string garbled = pki_->write(
      "garbled.pem", "-----BEGIN CERTIFICATE-----\n@@@not base64@@@\n-----END CERTIFICATE-----\n");
  struct Case {
    const char* name;
    std::string cert, key;
    std::optional<std::string> ca;
    std::string expected;  // empty: any library error other than the fixed texts
  };
  // Reading and parsing the certificate comes before opening the key: the second row has a missing
  // key file, yet reports the certificate file as empty. The client CA comes before the key match:
  // the same mismatched pair gives the CA error when only_key is passed as the CA, and a library
  // error when no CA is given.
  const Case cases[] = {
      {"missing certificate file first", missing, missing, missing, kNoSuchFile},
      {"certificate file holding only a key", only_key, missing, std::nullopt,
       "TLS certificate file is empty"},
      {"empty certificate file", empty, server_->private_key, std::nullopt,
       "TLS certificate file is empty"},
      {"malformed certificate block", garbled, server_->private_key, std::nullopt, ""},
      {"missing key file", server_->certificate, missing, std::nullopt, kNoSuchFile},
      {"key file holding only certificates", server_->certificate, only_cert, std::nullopt,
       "TLS private key is empty"},
      {"missing client CA", server_->certificate, server_->private_key, missing, kNoSuchFile},
      {"client CA before a mismatched key", server_->certificate, client_->private_key, only_key,
       "TLS client CA file is empty"},
      {"mismatched key", server_->certificate, client_->private_key, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = http_server_acceptor(c.cert, c.key, c.ca, {"http/1.1"});
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.expected.empty()) {
      EXPECT_FALSE(r.error().display().empty()) << c.name;
      // The fixed texts for empty files in this table start with "TLS ", so finding that prefix
      // would mean that a file check had answered instead of the library.
      EXPECT_EQ(r.error().display().find("TLS "), std::string::npos)
          << c.name << ": " << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.expected) << c.name;
    }
  }
}

// Holds the server's view of one handshake. The defaults describe failure, so a handshake that
// breaks off or runs out of time needs no extra handling. An empty alpn is ambiguous: it means
// failure, or success with no protocol agreed, and server_ok tells the two apart.
struct HandshakeResult {
  bool server_ok = false;
  std::string alpn;
  bool server_saw_client_cert = false;
};

// Connects a client on loopback and runs both sides of the handshake.
HandshakeResult handshake(const TlsAcceptor& acceptor, const std::string& ca,
                          const std::vector<std::string>& offer, const IssuedCert* client_cert) {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, so parallel test runs don't collide. The listener is
  // already listening once constructed, so the client may connect before async_accept has started.
  asio::ip::tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  HandshakeResult result;

  // Nothing runs until ioc.run_for below. The coroutine uses the locals by reference, which works
  // because this function drives the io_context itself before returning.
  asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                   auto socket = co_await listener.async_accept(asio::use_awaitable);
                   auto stream = co_await accept_tls(acceptor, std::move(socket));
                   // Leaves result at its failing defaults.
                   if (!stream) co_return;
                   result.server_ok = true;
                   result.alpn = net::stream::negotiated_alpn(*stream);
                   // The get1 call returns an owned reference, hence the X509_free, which accepts
                   // null when the client sent no certificate.
                   X509* peer = SSL_get1_peer_certificate(stream->native_handle());
                   result.server_saw_client_cert = peer != nullptr;
                   X509_free(peer);
                   // Let the client finish reading the handshake before closing.
                   char byte;
                   boost::system::error_code ec;
                   // Either the client's byte or its close ends this wait. The outcome goes into
                   // ec and is ignored, since the result is already recorded.
                   co_await stream->async_read_some(asio::buffer(&byte, 1),
                                                    asio::redirect_error(asio::use_awaitable, ec));
                 }),
                 asio::detached);

  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.load_verify_file(ca);
  // Makes the client check the server's chain against ca, so a server certificate from another
  // authority fails the handshake.
  client_ctx.set_verify_mode(asio::ssl::verify_peer);
  if (client_cert != nullptr) {
    client_ctx.use_certificate_chain_file(client_cert->certificate);
    client_ctx.use_private_key_file(client_cert->private_key, asio::ssl::context::pem);
  }
  asio::ssl::stream<asio::ip::tcp::socket> client(ioc, client_ctx);
  std::string wire;
  // ALPN wants each name prefixed by its length in one byte, so h2 and http/1.1 become 2, "h2", 8,
  // "http/1.1", 12 bytes in all. A name must be 1 to 255 bytes long to fit.
  for (const auto& p : offer) wire += static_cast<char>(p.size()) + p;
  // With no names to offer, the client sends no ALPN extension at all, which the server treats
  // differently from an offer it cannot match.
  if (!wire.empty()) {
    SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  asio::co_spawn(ioc, qor::testing::framed([&]() -> asio::awaitable<void> {
                   boost::system::error_code ec;
                   co_await client.next_layer().async_connect(
                       {asio::ip::make_address("127.0.0.1"), port},
                       asio::redirect_error(asio::use_awaitable, ec));
                   if (ec) co_return;
                   co_await client.async_handshake(asio::ssl::stream_base::client,
                                                   asio::redirect_error(asio::use_awaitable, ec));
                   // Success here is not proof that the server agreed: in TLS 1.3 a client can
                   // finish before the server has judged its certificate. That is why the result
                   // is taken from the server's coroutine. The byte written releases the server's
                   // pending read.
                   if (!ec) {
                     co_await asio::async_write(client, asio::buffer("x", 1),
                                                asio::redirect_error(asio::use_awaitable, ec));
                   }
                   // Closing on both outcomes also ends a server that is still waiting for data.
                   client.next_layer().close(ec);
                 }),
                 asio::detached);
  // Returns as soon as both coroutines are done. The time limit only matters when one side hangs,
  // and the test then fails on the default result instead of blocking.
  ioc.run_for(qor::testing::scaled(std::chrono::seconds(30)));
  return result;
}

TEST_F(TlsTest, EveryKeyFormatServes) {
  for (auto format : {KeyFormat::Pkcs1, KeyFormat::Pkcs8, KeyFormat::Sec1}) {
    // The format number goes into the name, so each format gets a certificate name of its own.
    const auto cert = pki_->issue("srv-" + std::to_string(static_cast<int>(format)), format);
    auto acceptor =
        http_server_acceptor(cert.certificate, cert.private_key, std::nullopt, {"http/1.1"});
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().display();
    const auto r = handshake(*acceptor, pki_->ca_certificate(), {"http/1.1"}, nullptr);
    EXPECT_TRUE(r.server_ok);
    EXPECT_EQ(r.alpn, "http/1.1");
  }
}

TEST_F(TlsTest, AlpnSelection) {
  auto acceptor =
      http_server_acceptor(server_->certificate, server_->private_key, std::nullopt, {"http/1.1"});
  ASSERT_TRUE(acceptor.has_value());
  struct Case {
    std::vector<std::string> offer;
    bool ok;
    std::string alpn;
  };
  // The server accepts only http/1.1. It picks that from a mixed offer even when h2 is listed
  // first, and refuses a client that offers h2 alone. A client that offers nothing is still
  // served, with an empty protocol.
  const Case cases[] = {
      {{"h2", "http/1.1"}, true, "http/1.1"},
      {{"http/1.1"}, true, "http/1.1"},
      {{"h2"}, false, ""},
      {{}, true, ""},
  };
  for (const auto& c : cases) {
    const auto r = handshake(*acceptor, pki_->ca_certificate(), c.offer, nullptr);
    EXPECT_EQ(r.server_ok, c.ok) << c.offer.size();
    EXPECT_EQ(r.alpn, c.alpn);
  }
}

TEST_F(TlsTest, ClientCertificates) {
  // Passing a client CA makes a client certificate mandatory, not merely requested, as the next
  // check without one shows.
  auto requiring = http_server_acceptor(server_->certificate, server_->private_key,
                                        pki_->ca_certificate(), {"http/1.1"});
  ASSERT_TRUE(requiring.has_value()) << requiring.error().display();
  EXPECT_FALSE(handshake(*requiring, pki_->ca_certificate(), {"http/1.1"}, nullptr).server_ok);
  // Self-signed, so it does not chain to the authority the acceptor was given. Presenting some
  // certificate is not enough.
  const auto stranger = pki_->self_signed("stranger");
  EXPECT_FALSE(handshake(*requiring, pki_->ca_certificate(), {"http/1.1"}, &stranger).server_ok);
  const auto with_cert = handshake(*requiring, pki_->ca_certificate(), {"http/1.1"}, client_);
  EXPECT_TRUE(with_cert.server_ok);
  EXPECT_TRUE(with_cert.server_saw_client_cert);

  // Without a client CA the server never asks for a certificate, so the client has one configured
  // but does not send it.
  auto open =
      http_server_acceptor(server_->certificate, server_->private_key, std::nullopt, {"http/1.1"});
  ASSERT_TRUE(open.has_value());
  const auto no_request = handshake(*open, pki_->ca_certificate(), {"http/1.1"}, client_);
  EXPECT_TRUE(no_request.server_ok);
  EXPECT_FALSE(no_request.server_saw_client_cert);  // none was requested
}

}  // namespace
}  // namespace qor::transport

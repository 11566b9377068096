// The request frame fills a resuming answer with the request's identifiers
// by replacing it; the binding headers of a managed request must survive
// that, or a client that named a template never learns its new binding.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/message.hpp>

#include "ingress/agent/access.hpp"
#include "ingress/agent/install.hpp"
#include "ingress/server/ingress.hpp"
#include "testing/h2server/io_runner.hpp"
#include "tests/ingress/common/no_credentials.hpp"

namespace qor::ingress::agent {
namespace {

namespace asio = boost::asio;

// Stands in for the managed gate's last step: the environment is resuming.
class ResumingGate final : public services::FamilyHandler {
 public:
  asio::awaitable<pipeline::Reply> handle(services::RequestCall&) const override {
    pipeline::Reply answer = pipeline::resuming_response("", "");
    auto notice = BindingNotice::make(qor::agent::Scope{"t1", "coder", "1", "b-new"});
    if (notice) notice->apply(answer);
    co_return answer;
  }
};

TEST(FrameNoticeTest, AResumingAnswerKeepsTheBindingHeaders) {
  auto store = std::make_shared<routing::RouteStore>();
  auto ingress = std::make_shared<server::Ingress>(
      routing::IngressRouteResolver(store), store,
      auth::IngressAuthenticator::with_verifier(std::make_shared<test_support::NoCredentials>()),
      50090, 8765, "127.0.0.1:1", std::vector<config::StaticRoute>{});
  ingress->families().with_handler(pipeline::Family::ManagedGate, std::make_shared<ResumingGate>());
  install(ingress->setup(), std::make_shared<const AgentApi>(nullptr, std::chrono::seconds(5)));

  pipeline::RequestHead head;
  head.method(boost::beast::http::verb::get);
  head.target("/agent/http/?target=urn:qor:template:coder:1");
  head.version(11);
  head.set("x-request-id", "req-1");
  qor::testing::IoRunner runner{1};
  auto answer = asio::co_spawn(runner.executor(), ingress->handle_http(head, "127.0.0.1:9", true),
                               asio::use_future)
                    .get();
  EXPECT_EQ(answer.status, 503U);
  EXPECT_NE(answer.body.find("\"requestId\":\"req-1\""), std::string::npos) << answer.body;
  EXPECT_EQ(answer.header("x-qor-binding-id"), "b-new");
  EXPECT_EQ(answer.header("x-qor-binding-urn"), "urn:qor:binding:coder:1:b-new");
}

}  // namespace
}  // namespace qor::ingress::agent

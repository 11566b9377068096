// The agent server must acknowledge the connection before anything else: a
// well-formed response that comes first ends the bridge as a protocol
// fault of the agent server, closing the browser's side with 1011.

#include <gtest/gtest.h>

#include <string>

#include "tests/ingress/bridge/bridge_fixture.hpp"

namespace qor::ingress::bridge::test {
namespace {

TEST(BridgeAckOrderTest, ResponseBeforeTheAckEndsTheBridge) {
  World world;
  auto client = world.connect();
  ASSERT_TRUE(world.agent.send(
      R"({"protocol_version":"1.0","request_id":"r-1","sequence":0,"is_final":true,)"
      R"("status":"succeeded","response_kind":"e2a.complete","body":{}})"));
  EXPECT_EQ(client->read_until_closed(), 1011);
  const json exit = world.exit_event();
  ASSERT_NE(field(exit, "winner"), nullptr) << exit.dump();
  EXPECT_EQ(*field(exit, "winner"), "backend");
  ASSERT_NE(field(exit, "error_kind"), nullptr) << exit.dump();
  EXPECT_EQ(*field(exit, "error_kind"), "backend_protocol");
  ASSERT_NE(field(exit, "protocol_error"), nullptr) << exit.dump();
  EXPECT_EQ(*field(exit, "protocol_error"), "AgentServer connection ACK required");
  EXPECT_EQ(*field(world.close_event(), "close_code"), 1011);
}

}  // namespace
}  // namespace qor::ingress::bridge::test

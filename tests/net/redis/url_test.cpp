#include <gtest/gtest.h>

#include "net/redis/types.hpp"

namespace qor::net::redis {
namespace {

TEST(ConnectionInfo, UrlForms) {
  auto plain = ConnectionInfo::parse("redis://127.0.0.1:6380");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->transport, ConnectionInfo::Transport::Tcp);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 6380);
  EXPECT_EQ(plain->db, 0);
  EXPECT_FALSE(plain->password.has_value());

  auto full = ConnectionInfo::parse("redis://app:p%40ss@redis.internal/3");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->port, 6379);
  EXPECT_EQ(full->username, "app");
  ASSERT_TRUE(full->password.has_value());
  EXPECT_EQ(full->password->expose(), "p@ss");
  EXPECT_EQ(full->db, 3);
  EXPECT_EQ(full->address(), "redis.internal:6379");

  auto password_only = ConnectionInfo::parse("redis://:secret@h:1/");
  ASSERT_TRUE(password_only.has_value());
  EXPECT_FALSE(password_only->username.has_value());
  EXPECT_EQ(password_only->password->expose(), "secret");

  auto v6 = ConnectionInfo::parse("redis://[::1]:7000");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->address(), "[::1]:7000");

  auto tls = ConnectionInfo::parse("rediss://h:6379");
  ASSERT_TRUE(tls.has_value());
  EXPECT_TRUE(tls->tls);

  for (const char* u : {"redis+unix:///run/redis.sock?db=2", "unix:///run/redis.sock?db=2"}) {
    auto unix_socket = ConnectionInfo::parse(u);
    ASSERT_TRUE(unix_socket.has_value()) << u;
    EXPECT_EQ(unix_socket->transport, ConnectionInfo::Transport::Unix);
    EXPECT_EQ(unix_socket->path, "/run/redis.sock");
    EXPECT_EQ(unix_socket->db, 2);
  }
}

TEST(ConnectionInfo, RejectedUrls) {
  for (const char* u :
       {"", "127.0.0.1:6379", "http://h:6379", "redis://", "redis://h:0", "redis://h:70000",
        "redis://h:port", "redis://h/x", "redis://h/-1", "redis://h/1/2", "redis://h?db=1",
        "redis+unix://", "unix:///s?bogus=1", "not a url"}) {
    EXPECT_FALSE(ConnectionInfo::parse(u).has_value()) << u;
  }
}

}  // namespace
}  // namespace qor::net::redis

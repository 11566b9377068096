#pragma once
// One multiplexed Redis connection: any number of coroutines send commands at
// once; commands are pipelined on the one socket and replies matched to them
// first in, first out.
//
// A connection belongs to the io_context it was opened on: destroy it (and
// every object holding one) before that context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/redis/types.hpp"

namespace qor::net::redis {

class Connection {
 public:
  // Connects (TCP or Unix socket), then sends AUTH when the URL carries a
  // password and SELECT when it names a database other than 0, all within
  // `options.connect_timeout`. The connection's background reader and writer
  // run on a strand of `executor`.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(
      boost::asio::any_io_executor executor, const ConnectionInfo& info,
      ConnectionOptions options = {});
  // The same on the calling coroutine's executor.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(
      const ConnectionInfo& info, ConnectionOptions options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command (name and arguments as byte strings) and waits for its
  // reply for at most `timeout`. An error reply of the server comes back as
  // RedisError::Kind::Server carrying the server's text. A command that times out
  // keeps its place in the pipeline; its late reply is discarded. Safe to call
  // from many coroutines and threads at once.
  [[nodiscard]] boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args,
                                                              std::chrono::nanoseconds timeout);
  // With the connection's default response timeout.
  [[nodiscard]] boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args);

  // Closes the socket; pending and later commands fail with Kind::Closed.
  void close();
  bool is_open() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::net::redis

#pragma once
// A gRPC++ server on 127.0.0.1 (port 0) with a generic service:
//   /test.v1.Echo/Call   unary: replies with the request bytes
//   /test.v1.Echo/Watch  server stream: replies "w1:" + request, "w2", "w3"
//   /test.v1.Echo/Fail   fails with NOT_FOUND "no such thing" and trailer
//                        metadata x-reason = "missing"
// Requests and replies are raw bytes, so no generated code is needed.

#include <cstdint>
#include <memory>

namespace qor::testing {

class GrpcEchoServer {
 public:
  GrpcEchoServer();
  ~GrpcEchoServer();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace qor::testing

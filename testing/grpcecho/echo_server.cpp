/*
 * Answers each call by its method path through a generic callback service, with one reactor per
 * call. The reactor reads a single message, turns it into a list of replies and writes them one at
 * a time, each finished write starting the next, until the list runs out and the call ends with
 * OK. Failed reads or writes, the Fail method and unknown paths end the call with an error status
 * instead.
 */
#include "testing/grpcecho/echo_server.hpp"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

namespace qor::testing {

namespace {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped reads as an empty string, the same as an empty message.
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

class EchoReactor : public grpc::ServerGenericBidiReactor {
 public:
  explicit EchoReactor(grpc::GenericCallbackServerContext* ctx) : ctx_(ctx) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    std::string request = to_string(in_);
    const std::string& method = ctx_->method();
    if (method == "/test.v1.Echo/Call") {
      replies_ = {request};
    } else if (method == "/test.v1.Echo/Watch") {
      replies_ = {"w1:" + request, "w2", "w3"};
    } else if (method == "/test.v1.Echo/Fail") {
      ctx_->AddTrailingMetadata("x-reason", "missing");
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing"));
      return;
    } else {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
      return;
    }
    Next();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    Next();
  }

  // gRPC calls this last, after Finish and all other callbacks, so the reactor can free itself
  // here.
  void OnDone() override { delete this; }

 private:
  // For a Watch request "a", three calls write "w1:a", "w2" and "w3"; the fourth finds next_ == 3
  // and finishes.
  void Next() {
    if (next_ == replies_.size()) {
      Finish(grpc::Status::OK);
      return;
    }
    out_ = to_buffer(replies_[next_++]);
    StartWrite(&out_);
  }

  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_;
  // A member because the buffer must outlive StartWrite, until OnWriteDone.
  grpc::ByteBuffer out_;
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
};

class EchoService : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new EchoReactor(ctx);
  }
};

}  // namespace

struct GrpcEchoServer::Impl {
  EchoService service;
  // Declared after `service`, so it is destroyed first.
  std::unique_ptr<grpc::Server> server;
};

GrpcEchoServer::GrpcEchoServer() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&impl_->service);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.SetMaxSendMessageSize(64 * 1024 * 1024);
  // Starting the server fills `port` with the port picked for ":0", so it is copied only
  // afterwards.
  impl_->server = builder.BuildAndStart();
  port_ = static_cast<std::uint16_t>(port);
}

GrpcEchoServer::~GrpcEchoServer() {
  impl_->server->Shutdown();
  impl_->server->Wait();
}

}  // namespace qor::testing

#pragma once
// A byte stream over another one: every wrapper of a stream derives from it,
// so what the wrapped stream says beside its bytes (its home executor,
// whether it may carry another exchange, its route cancellation) reaches
// whoever holds the wrapper. A wrapper overrides only what it changes.
//
//   class Counting final : public ForwardingStream {
//     using ForwardingStream::ForwardingStream;
//     awaitable<StreamResult<std::size_t>> read_some(std::span<char> b) override;
//   };

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "net/stream/byte_stream.hpp"

namespace qor::net::stream {

class ForwardingStream : public ByteStream {
 public:
  explicit ForwardingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    return inner_->read_some(buffer);
  }
  boost::asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    return inner_->write_all(data);
  }
  std::optional<StreamResult<std::size_t>> try_read_some(std::span<char> buffer) override {
    return inner_->try_read_some(buffer);
  }
  std::optional<StreamResult<std::size_t>> try_write_some(std::span<const char> data) override {
    return inner_->try_write_some(data);
  }
  bool notify_readable(std::move_only_function<void()> fn) override {
    return inner_->notify_readable(std::move(fn));
  }
  boost::asio::awaitable<StreamResult<void>> shutdown_write() override {
    return inner_->shutdown_write();
  }
  void close() override { inner_->close(); }
  std::optional<boost::asio::any_io_executor> home() const override { return inner_->home(); }
  bool can_carry_more() const override { return inner_->can_carry_more(); }
  std::shared_ptr<async::Event> route_cancelled() const override {
    return inner_->route_cancelled();
  }

 protected:
  ByteStream& inner() const { return *inner_; }
  // Hands the wrapped stream on; the wrapper is unusable after.
  std::unique_ptr<ByteStream> release_inner() { return std::move(inner_); }

 private:
  std::unique_ptr<ByteStream> inner_;
};

}  // namespace qor::net::stream

#pragma once
// Why a byte-stream operation failed: an I/O error whose kind carries the
// meaning, a text, and possibly the error of whoever opened the stream (kept
// whole, so whoever answers for the stream can answer for its cause).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qor::net::stream {

// The error that caused a stream failure, of any type with a `display()`.
class ErrorCause {
 public:
  ErrorCause() = default;
  ErrorCause(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  ErrorCause(std::shared_ptr<T> cause)  // NOLINT(google-explicit-constructor)
      : cause_(std::move(cause)),
        display_(
            [](const void* p) { return static_cast<const std::remove_const_t<T>*>(p)->display(); }),
        type_(&typeid(std::remove_const_t<T>)) {}

  explicit operator bool() const { return cause_ != nullptr; }
  // The cause when it is a T, else null.
  template <class T>
  const T* get() const {
    return cause_ && *type_ == typeid(T) ? static_cast<const T*>(cause_.get()) : nullptr;
  }
  std::string display() const { return cause_ ? display_(cause_.get()) : std::string(); }

 private:
  std::shared_ptr<const void> cause_;
  std::string (*display_)(const void*) = nullptr;
  const std::type_info* type_ = nullptr;
};

struct StreamError {
  enum class Kind : std::uint8_t {
    NotConnected,       // a replacement route is worth waiting for
    InvalidData,        // likewise
    PermissionDenied,   // authorization refused
    WouldBlock,         // relay rate refusal
    TimedOut,           // relay time-out
    ConnectionRefused,  // relay refused the connection
    ConnectionAborted,  // route cancelled, or the stream was closed
    InvalidInput,
    BrokenPipe,     // writing after the write side ended or was reset
    UnexpectedEof,  // the peer ended the connection before it was usable,
                    // or a message before it was whole
    TooLarge,       // a read went past the reader's limit
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;
  ErrorCause inner;

  // The cause's text when there is one, else the message.
  std::string display() const { return inner ? inner.display() : message; }
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

}  // namespace qor::net::stream

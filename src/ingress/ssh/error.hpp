#pragma once
// The error of the whole SSH terminal ingress: configuration and grants,
// targets, the listener socket, the SSH library on either side, and the
// environment target. Its display text is what the operator or the SSH user
// reads; `Protocol` and `Io` keep their cause's text.

#include <string>
#include <string_view>
#include <variant>

namespace qor::ingress::ssh {

// The log target of every event of the SSH listener and its connections.
inline constexpr std::string_view kLogTarget = "qor_ingress_ssh";

class Error {
 public:
  enum class Kind { Invalid, Forbidden, Timeout, Protocol, Io, Target };

  static Error invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
  static Error forbidden() { return Error(Kind::Forbidden, {}); }
  static Error timeout() { return Error(Kind::Timeout, {}); }
  // The SSH library's error text (server or backend client side).
  static Error protocol(std::string library_text) {
    return Error(Kind::Protocol, std::move(library_text));
  }
  // The system error's text.
  static Error io(std::string system_text) { return Error(Kind::Io, std::move(system_text)); }
  static Error target(std::string text) { return Error(Kind::Target, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload: the message of Invalid and Target, the cause's text of
  // Protocol and Io, empty for Forbidden and Timeout.
  const std::string& text() const { return text_; }
  // "invalid SSH configuration or target: ...", "SSH access denied", ...
  std::string display() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace qor::ingress::ssh

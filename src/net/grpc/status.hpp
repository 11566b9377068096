#pragma once
// gRPC status values and request/response metadata, independent of any
// transport: the one status type of the system (code, message, details,
// metadata, cause chain) and the one metadata type. Statuses travel as values
// (std::expected<T, Status>); conversions and readers of typed failures build
// and inspect them without the call layer.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "net/grpc/status_code.hpp"

namespace qor::net::grpc {

// The gRPC status codes; the value is the wire number.
using Code = ::qor::net::grpc::StatusCode;

// "CANCELLED", "OUT_OF_RANGE", ...
inline const char* code_name(Code code) { return ::qor::net::grpc::to_string(code).data(); }

// Whether `key` names a binary entry (ends in "-bin").
constexpr bool is_binary_key(std::string_view key) { return key.ends_with("-bin"); }

// An ordered multimap of metadata entries, in the order they were added. Keys
// are lower-case; a key ending in "-bin" holds raw bytes (Base64 on the wire),
// every other key ASCII text.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  Metadata() = default;
  Metadata(std::initializer_list<Entry> entries) : entries_(entries) {}

  static bool is_binary_key(std::string_view key) { return ::qor::net::grpc::is_binary_key(key); }

  // Adds an entry after the existing ones, keeping other entries of the key.
  void append(std::string key, std::string value);
  // Replaces every entry of `key` with this one value, placed last.
  void insert(std::string key, std::string value);
  // Sets `key` to exactly this one value: its first entry is overwritten in
  // place and the others removed; appended when the key is new.
  void replace(std::string_view key, std::string value);
  // Removes every entry of `key`; returns how many were removed.
  std::size_t remove(std::string_view key);
  // The first value of `key`, or null.
  const std::string* get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // For every key present in `other`, all entries of that key here are
  // replaced by all of `other`'s entries of that key.
  void merge_replacing(const Metadata& other);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  bool operator==(const Metadata&) const = default;

 private:
  std::vector<Entry> entries_;
};

// One link of the chain of failures below the gRPC layer that a status was
// made from, outermost first. Error normalising reads the kinds.
struct Cause {
  enum class Kind : std::uint8_t {
    RequestTimeout,  // the channel's enforcement of a request's grpc-timeout
    Transport,       // connection and HTTP/2 failures
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
  bool operator==(const Cause&) const = default;
};

struct Status {
  Code code = Code::Ok;
  std::string message;
  std::string details;  // raw bytes of grpc-status-details-bin; empty when none
  Metadata metadata;
  std::vector<Cause> causes;

  Status() = default;
  Status(Code c, std::string m, std::string d = {}, Metadata md = {})
      : code(c), message(std::move(m)), details(std::move(d)), metadata(std::move(md)) {}

  bool ok() const { return code == Code::Ok; }
  // The first value of a text (non "-bin") key, or nullopt when the key is
  // absent or binary.
  std::optional<std::string_view> text_value(std::string_view key) const;
  // "status: NOT_FOUND, message: \"...\"" style text for logs and tests.
  std::string display() const;
  bool operator==(const Status&) const = default;
};

template <class T>
using Result = std::expected<T, Status>;

// "operation deadline exceeded" (DEADLINE_EXCEEDED), "operation deadline
// overflow" (INVALID_ARGUMENT), "system clock before epoch" (INTERNAL).
[[nodiscard]] Status to_status(base::DeadlineError error);

}  // namespace qor::net::grpc
